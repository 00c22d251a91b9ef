// What the transport subsystem's tests share: a virtual clock, a registry with what the subsystem
// takes from it (parameter store, task executor, id counter, an offline-playground identity, the
// sync-state flag), a started subsystem whose manager builder records what it built, and captured
// log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/client/client.h"
#include "channels/repo.h"
#include "channels/virt_protocol.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/phy_builder.h"
#include "multiplexer/virt/repo.h"
#include "peer/subsystems/mesh/mesh_test_support.h"
#include "peer/subsystems/transport/transport_subsystem.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/sync_scope.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"
#include "time/virtual_io.h"
#include "transport_tcp/services.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/connect/test_support.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::peer::subsystems::transport::testing {

class TransportBed {
 public:
  // With `connections`, every manager the subsystem gets has the production physical-connection
  // builder over a virtual connection repository of the bed's own, so its connections are
  // secured and authenticated as in an instance. Beds that connect to each other share `clock`.
  // `configure` sets parameters before anything reads them.
  explicit TransportBed(time::VirtualTime* clock = nullptr, bool connections = false,
                        const std::function<void(const configuration::ParameterStore&)>& configure = nullptr)
      : own_vt_(clock ? nullptr : std::make_unique<time::VirtualTime>()),
        vt(clock ? *clock : *own_vt_),
        sink(std::make_shared<logging::CaptureSink>()),
        sinks_(logging::installed_sinks_and(sink)) {
    utils::TaskExecutor executor(vt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(dir.file("overrides.json"),
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry.register_service(configuration::ParameterStore::create(executor, {file}, file)).has_value());
    if (configure) configure(*registry.get<configuration::ParameterStore>());
    EXPECT_TRUE(registry.register_service(executor).has_value());
    EXPECT_TRUE(registry.register_service(store::sync_scope::SyncStateService()).has_value());
    auto client = run(auth::client::AuthClient::create(
        auth::identity_config::OfflinePlaygroundIdentityConfig{"transport.example", std::nullopt}, registry,
        std::nullopt, dir.path(), std::nullopt));
    EXPECT_TRUE(client.has_value());
    auth = *client;
    EXPECT_TRUE(registry.register_service(auth::identity_source::IdentitySource(auth)).has_value());
    if (connections) make_repository(executor);
    keep_alive_ = completion_.new_weak_keepalive();
    cell = TransportSubsystem::start(registry, new_auth_server_slot(), keep_alive_.lock());
    announce_ = subsystem().local_announce();
    (*cell->try_write())->set_transport_connection_manager_builder(
        [this](transports::TransportId id, transports::LegacyTransport kind, const transports::LocalAnnounceData&) {
          return build(id, kind);
        });
  }

  ~TransportBed() {
    if (!shut_down) shutdown();
    for (auto& m : managers_) {
      if (auto held = m.upgrade()) {
        auto guard = held->locked->try_write();
        if (!guard) continue;
        held->manager->set_phy_conn_builder(nullptr);
        held->manager->shutdown_tasks();
      }
    }
    if (repo_) (void)run(repo_->shutdown());
    if (channels_) (void)run(channels_->shutdown());
    (void)run(auth->shutdown());
  }

  void shutdown() {
    shut_down = true;
    (void)run(cell->shutdown());
    settle();
  }

  // Drives the runtime until `condition` holds, giving real sockets a moment between turns.
  template <class Condition>
  bool pump_until(Condition condition, int turns = 2000) {
    for (int i = 0; i < turns; ++i) {
      vt.run_until_idle();
      if (condition()) return true;
      time::wait_for_io(vt, std::chrono::milliseconds(1));
    }
    return false;
  }
  // Runs `task` until it ends, driving time only through `advance`: real sockets and the
  // blocking pool get their moments between turns.
  template <class T>
  T run(runtime::Task<T> task) {
    auto h = vt.spawn("transport_bed_run", std::move(task));
    EXPECT_TRUE(pump_until([&] { return h.is_finished(); }));
    auto r = h.blocking_join();
    if (!r) zelto::panic("a transport bed task ended without its value");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // A few turns for sockets and the tasks they wake.
  void settle() {
    for (int i = 0; i < 20; ++i) time::wait_for_io(vt, std::chrono::milliseconds(1));
  }
  // Moves the clock on in steps of `step`, settling after each.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
    for (auto done = std::chrono::milliseconds(0); done < total; done += step) {
      vt.advance(step);
      settle();
    }
  }

  // The peer's forwarding operation: the write lock around the subsystem's call.
  TransportResult<boost::asio::ip::tcp::endpoint> start_tcp(std::optional<std::string> bind) {
    auto guard = cell->try_write();
    EXPECT_TRUE(guard.has_value());
    auto op = (*guard)->start_tcp_server(cell, std::move(bind), transports::LegacyTransport::Tcp);
    return run(std::move(op));
  }

  TransportSubsystem& subsystem() {
    // Tests reach in between operations, when nothing holds the lock.
    auto guard = cell->try_write();
    if (!guard) zelto::panic("the test's subsystem to be free");
    return **guard;
  }

  // What the host's condition callback would have received since `record_conditions`, as
  // (source, condition) pairs in order.
  struct Conditions {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, transports::TransportCondition>> seen;
    std::vector<std::pair<std::uint32_t, transports::TransportCondition>> all() {
      std::lock_guard lock(mutex);
      return seen;
    }
  };
  std::shared_ptr<Conditions> record_conditions() {
    auto conditions = std::make_shared<Conditions>();
    HandlerChange change;
    change.handler = ConditionHandler([conditions](std::uint32_t source, std::uint32_t condition) {
      std::lock_guard lock(conditions->mutex);
      conditions->seen.emplace_back(source, static_cast<transports::TransportCondition>(condition));
    });
    EXPECT_TRUE(subsystem().get_condition_sender().try_send(ConditionMessage{std::move(change)}).has_value());
    settle();
    return conditions;
  }

  // Log lines at `level` with exactly `message`.
  std::size_t logged(logging::Level level, std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : sink->events()) n += e.level == level && e.message == message ? 1 : 0;
    return n;
  }

  // Only the completion handle's own keep-alive is left.
  bool keep_alives_released() const { return keep_alive_.use_count() == 1; }

  std::size_t built() const { return managers_.size(); }
  // The managers the builder made, in order, while their transports hold them.
  std::optional<ManagedConnections> manager(std::size_t i) const { return managers_.at(i).upgrade(); }
  const std::shared_ptr<multiplexer::VirtualConnRepo>& repo() const { return repo_; }
  const std::vector<transports::LegacyTransport>& built_kinds() const { return kinds_; }

  std::unique_ptr<time::VirtualTime> own_vt_;
  time::VirtualTime& vt;
  test_support::TempDir dir{"zelto-transport"};
  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> auth;
  std::shared_ptr<logging::CaptureSink> sink;
  SharedTransportCell cell;
  bool shut_down = false;

 private:
  void make_repository(const utils::TaskExecutor& executor) {
    EXPECT_TRUE(registry
                    .register_service(transports::ProtocolVersionChooser(
                        std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 5})))
                    .has_value());
    channels_ = channels::ChannelRepo::create(executor);
    auto o = multiplexer::testing::test_repo_options(vt.handle(), *registry.get<transports::ProtocolVersionChooser>(),
                                                     std::make_unique<channels::ChannelVirtAcceptor>(channels_, registry),
                                                     auth);
    repo_ = std::make_shared<multiplexer::VirtualConnRepo>(std::move(o));
  }

  ManagedConnections build(transports::TransportId id, transports::LegacyTransport kind) {
    auto owned = std::make_unique<mesh_topology::manager::TransportConnectionManager>(id, kind, announce_, registry,
                                                                                      [] {});
    if (repo_) {
      mesh_topology::manager::PhyBuilderDeps deps{
          .registry = registry,
          .repo = repo_,
          .transport = kind,
          .peer_events = std::nullopt,
          .on_connecting = nullptr,
          .duplicate_keeper = nullptr,
          .make_setup = nullptr,
      };
      owned->set_phy_conn_builder(std::make_shared<const mesh_topology::manager::PhyConnBuilder>(
          mesh_topology::manager::make_phy_conn_builder(deps)));
    }
    ManagedConnections m;
    m.manager = owned.get();
    m.locked = std::make_shared<transport_tcp::LockedTransportManager>(std::move(owned));
    managers_.push_back(WeakManagedConnections{m.locked, m.manager});
    kinds_.push_back(kind);
    return m;
  }

  logging::ScopedSinks sinks_;
  shutdown::ShutdownCompletionHandle completion_;
  shutdown::WeakKeepAlive keep_alive_;
  transports::LocalAnnounceData announce_;
  std::shared_ptr<channels::ChannelRepo> channels_;
  std::shared_ptr<multiplexer::VirtualConnRepo> repo_;
  std::vector<WeakManagedConnections> managers_;
  std::vector<transports::LegacyTransport> kinds_;
};

}  // namespace zelto::peer::subsystems::transport::testing
