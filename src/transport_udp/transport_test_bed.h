// What the transport's, monitor's, notifier's and URL peers' tests share: a virtual clock, a
// registry (parameter store, task executor, id counter), a metrics exporter and a log sink.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "service_registry/service_registry.h"
#include "time/test_pump.h"
#include "time/virtual_time.h"
#include "transport_udp/sli/sli.h"
#include "transport_udp/transport.h"
#include "utils/task_executor.h"
#include "transports/transport/services.h"
#include "utils/transport_id_counter.h"

namespace zelto::transport_udp::testing {

// A manager that keeps the peers the interfaces report.
class RecordingManager final : public transports::TransportManager {
 public:
  // The same id and kind for every instance, so the three managers of recording_managers() can be
  // told apart only by pointer.
  transports::TransportId transport_id() const override { return transports::TransportId{11}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Udp; }
  // Appends without looking for duplicates: a peer reported twice is stored twice.
  void peer_appeared(transports::BoxedRemotePeer peer) override {
    std::lock_guard lk(mu);
    peers.push_back(std::move(peer));
  }
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  // Stays false even for a peer held in `peers`; nothing here feeds back into what the interfaces
  // ask.
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  // Leaves `peers` untouched, so that list is a history of appearances and not the set of peers
  // present now.
  void peer_disappeared(transports::ConnectionId id) override {
    std::lock_guard lk(mu);
    disappeared.push_back(id);
  }
  // Reports success without connecting anything.
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override { return {}; }
  void on_connection_ready(transports::PeerConnection) override {}
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId) const override { return false; }

  // Guards both vectors below; a reader takes it too if interface tasks may still be reporting.
  std::mutex mu;
  std::vector<transports::BoxedRemotePeer> peers;
  std::vector<transports::ConnectionId> disappeared;
};

// Three managers, one of each kind, all recording.
inline UdpTransportManagers recording_managers() {
  auto make = [] { return std::make_shared<LockedDiscoveryManager>(std::make_unique<RecordingManager>()); };
  // The watch holds an empty weak manager and its sender is dropped with the temporary, so the
  // value never changes and `wifi_aware` is never replaced.
  return UdpTransportManagers{make(), make(),
                              runtime::watch::channel<WeakDiscoveryManager>(WeakDiscoveryManager()).second, make()};
}

// Each bed has its own clock, registry and parameter store, so two can live in one test, with a
// port set in one unseen by the other. The metrics recorder is global, which is why the exporter
// must be registered and removed again.
class UdpBed {
 public:
  UdpBed()
      : exporter(std::make_shared<zelto::metrics::testing::RecordingExporter>()),
        sink(std::make_shared<logging::CaptureSink>(logging::Level::Debug)),
        sinks_(logging::installed_sinks_and(sink)) {
    registration_ = *zelto::metrics::global_metrics_recorder().register_exporter(exporter);
    zelto::utils::TaskExecutor executor(vt.handle());
    file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    // The store has to be registered before a transport is created, as does the executor below:
    // create_udp_transport panics when either is absent.
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(zelto::utils::TransportIdCounter()).has_value());
  }
  // Runs before the members are destroyed, so the global recorder lets go of the exporter while
  // the bed still holds it.
  ~UdpBed() { zelto::metrics::global_metrics_recorder().unregister_exporter(registration_); }

  const configuration::ParameterStore& params() { return *registry.get<configuration::ParameterStore>(); }
  zelto::utils::TaskExecutor executor() { return *registry.get<zelto::utils::TaskExecutor>(); }

  // Turns until `condition` holds; virtual time goes to the next timer whenever nothing else is
  // ready, within `limit` of virtual time.
  template <class Condition>
  bool pump_until(Condition condition, time::Duration limit = std::chrono::minutes(10)) {
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::NextTimer;
    o.wait = std::chrono::milliseconds(1);
    o.limit = limit;
    // Bounds wall time separately from `limit`, so a condition that waits on a real socket cannot
    // hang the test.
    o.real_limit = std::chrono::seconds(30);
    return time::testing::pump_until(vt, condition, o);
  }
  // Turns while virtual time stands.
  template <class Condition>
  bool pump_standing(Condition condition, int turns = 3000) {
    // Timers do not come due here, so use this for work driven by sockets or by other tasks. A
    // condition that is always false simply runs the tasks for a while, as the tests do with 20 or
    // 50 turns.
    time::testing::PumpOptions o;
    o.clock = time::testing::Clock::Stands;
    o.turns = static_cast<std::size_t>(turns);
    o.wait = std::chrono::milliseconds(1);
    o.real_limit = std::chrono::seconds(30);
    return time::testing::pump_until(vt, condition, o);
  }

  template <class T>
  T run(runtime::Task<T> task) {
    // The task must be able to finish without a timer, since virtual time stands while it runs.
    auto h = vt.spawn("bed_run", std::move(task));
    EXPECT_TRUE(pump_standing([&] { return h.is_finished(); }));
    auto r = h.blocking_join();
    // A void task has no value to move out, so this return is compiled only for the other types.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Log events of `level` with this message.
  std::size_t logged(logging::Level level, std::string_view message) const {
    std::size_t n = 0;
    // The whole message must be equal; fields logged beside it, such as the error text, are not
    // part of the comparison.
    for (const auto& m : sink->messages(level)) n += m == message ? 1 : 0;
    return n;
  }

  // Declared first and so destroyed last: the executor in the registry was made from this clock's
  // handle.
  time::VirtualTime vt;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<configuration::PersistableFileLayer> file;
  std::shared_ptr<zelto::metrics::testing::RecordingExporter> exporter;
  std::shared_ptr<logging::CaptureSink> sink;
  // For tests that call receive_loop directly. A transport from create_udp_transport counts in the
  // state it gets from instance_sli_state(registry) instead.
  std::shared_ptr<UdpTransportSliState> sli = std::make_shared<UdpTransportSliState>();

 private:
  // Must stay below `sink`, because members are initialised in declaration order and this one is
  // built from it. It adds to the sinks already installed rather than replacing them.
  logging::ScopedSinks sinks_;
  zelto::metrics::ExporterRegistration registration_;
};

}  // namespace zelto::transport_udp::testing
