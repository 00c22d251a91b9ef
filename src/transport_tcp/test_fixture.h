// What the TCP transport's tests share: a transport manager that records what it is handed, and
// a bed with a virtual clock, a registry (parameter store, task executor, id counter) and a
// metrics exporter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "service_registry/service_registry.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"
#include "transport_tcp/manager.h"
#include "transport_tcp/services.h"
#include "utils/task_executor.h"

namespace zelto::transport_tcp::testing {

class FakeManager final : public TransportManager {
 public:
  explicit FakeManager(std::uint64_t id = 9) : id_{id} {}
  transports::TransportId transport_id() const override { return id_; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Tcp; }
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    std::lock_guard lk(mu);
    events.push_back("appeared " + std::to_string(peer->id().value));
    peers.push_back(std::move(peer));
  }
  void peer_refreshed(transports::BoxedRemotePeer peer) override {
    std::lock_guard lk(mu);
    events.push_back("refreshed " + std::to_string(peer->id().value));
  }
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  void peer_disappeared(transports::ConnectionId id) override {
    std::lock_guard lk(mu);
    events.push_back("disappeared " + std::to_string(id.value));
  }
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override {
    return {};
  }
  void on_connection_ready(transports::PeerConnection connection) override {
    std::lock_guard lk(mu);
    connections.push_back(std::move(connection));
  }
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(
      transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId) const override { return false; }

  std::size_t connection_count() {
    std::lock_guard lk(mu);
    return connections.size();
  }

  std::mutex mu;
  std::vector<transports::PeerConnection> connections;
  std::vector<transports::BoxedRemotePeer> peers;
  std::vector<std::string> events;

 private:
  transports::TransportId id_;
};

class TcpBed {
 public:
  TcpBed() : exporter(std::make_shared<zelto::metrics::testing::RecordingExporter>()) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter);
    utils::TaskExecutor executor(vt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(utils::TransportIdCounter()).has_value());
    auto owned = std::make_unique<FakeManager>();
    fake = owned.get();
    manager = std::make_shared<LockedTransportManager>(std::move(owned));
  }
  ~TcpBed() { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }

  // Drives the runtime until `condition` holds, waiting for real sockets between turns, for at
  // most `turns` turns; false when it never did. Virtual time stands: the tests move it.
  template <class Condition>
  bool pump_until(Condition condition, int turns = 2000) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::Stands;
    o.turns = static_cast<std::size_t>(turns);
    o.wait = std::chrono::milliseconds(1);
    return time::testing::pump_until(vt, condition, o);
  }

  // Runs `task` on the bed's runtime until it ends, driving time only while nothing is ready and
  // real sockets had their moment.
  template <class T>
  T run(runtime::Task<T> task) {
    auto h = vt.spawn("bed_run", std::move(task));
    EXPECT_TRUE(pump_until([&] { return h.is_finished(); }));
    auto r = h.blocking_join();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // The calls the exporter saw of one metric (by its key text), e.g. "counter_increment NAME 1".
  std::size_t count_calls(const std::string& call) const {
    std::size_t n = 0;
    for (const auto& c : exporter->calls()) n += c == call ? 1 : 0;
    return n;
  }

  // The calls that start with `prefix` and contain every one of `parts`.
  std::size_t count_matching(const std::string& prefix, std::initializer_list<std::string_view> parts = {}) const {
    std::size_t n = 0;
    for (const auto& c : exporter->calls()) {
      if (!c.starts_with(prefix)) continue;
      bool all = true;
      for (auto p : parts) all = all && c.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter;
  FakeManager* fake = nullptr;
  SharedTransportManager manager;

 private:
  zelto::metrics::ExporterRegistration registration_;
};

}  // namespace zelto::transport_tcp::testing
