#include "peer/subsystems/transport/watchdog.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "time/backend.h"
#include "time/generic.h"

namespace zelto::peer::subsystems::transport {

namespace {

constexpr std::chrono::seconds kCheckPeriod{1};

struct StepTexts {
  std::string_view waiting;
  std::string_view timed_out;
  std::string_view failed;
};
constexpr StepTexts kTcpTexts{"waiting for previous TCP server to end",
                              "timed out waiting for previous TCP server to end",
                              "Unable to restart TCP server in ideal state"};
constexpr StepTexts kHttpTexts{"waiting for previous HTTP server to end",
                               "timed out waiting for previous HTTP server to end",
                               "Unable to restart HTTP server in ideal state"};

// The wait only bounds how long the previous listener may take to let its port go: when the limit
// passes, the restart is tried anyway.
runtime::Task<void> wait_for_previous(std::optional<runtime::Notify> previous, time::Duration limit,
                                      const StepTexts& texts) {
  if (!previous) co_return;
  ZLOG_DEBUG(kTransportSubsystemTarget, texts.waiting);
  auto ended = co_await time::timeout(limit, previous->wait());
  if (!ended) ZLOG_DEBUG(kTransportSubsystemTarget, texts.timed_out);
}

runtime::Task<void> restart_tcp(SharedTransportCell cell, std::optional<runtime::Notify> previous,
                                time::Duration limit) {
  co_await wait_for_previous(std::move(previous), limit, kTcpTexts);
  auto guard = co_await cell->write();
  auto restarted = co_await guard->restart_ideal_tcp_server(cell);
  if (!restarted) ZLOG_WARN(kTransportSubsystemTarget, kTcpTexts.failed, logging::field("error", restarted.error().message()));
}

runtime::Task<void> restart_http(SharedTransportCell cell, std::optional<runtime::Notify> previous,
                                 time::Duration limit, AuthServerSlot slot) {
  co_await wait_for_previous(std::move(previous), limit, kHttpTexts);
  std::optional<AuthServerHandle> auth_server;
  {
    auto held = co_await slot->lock();
    auth_server = *held;
  }
  auto guard = co_await cell->write();
  auto restarted = co_await guard->restart_ideal_http_server(std::move(auth_server));
  if (!restarted) ZLOG_WARN(kTransportSubsystemTarget, kHttpTexts.failed, logging::field("error", restarted.error().message()));
}

}  // namespace

runtime::Task<void> supervise_tcp_server(runtime::oneshot::Receiver<transport_tcp::TcpServer::Outcome> finished,
                                         WeakTransportCell subsystem, runtime::Notify stopped,
                                         shutdown::KeepAlive keep_alive, std::uint64_t generation) {
  // A value or a dropped sender: either way the accept loop is over.
  (void)co_await finished.recv();
  if (auto cell = subsystem.lock()) {
    auto guard = co_await cell->write();
    guard->tcp_listener_ended(generation);
  }
  // After the lock is released: a watchdog woken here finds the cell as this task left it.
  stopped.notify();
  keep_alive.reset();
}

runtime::Task<void> run_transport_watchdog(WeakTransportCell subsystem) {
  for (;;) {
    auto tick = time::delay_for(kCheckPeriod);
    (void)co_await tick.wait();
    auto cell = subsystem.lock();
    if (!cell) co_return;
    RestartNeed tcp;
    RestartNeed http;
    time::Duration limit{};
    AuthServerSlot slot;
    {
      auto guard = co_await cell->read();
      tcp = guard->tcp_restart_need();
      http = guard->http_restart_need();
      if (!tcp.needed && !http.needed) continue;
      auto params = guard->registry().get<configuration::ParameterStore>();
      limit = configuration::to_duration(
          params->get<configuration::Seconds>("transport_watchdog_server_shutdown_timeout_secs"));
      slot = guard->auth_server_slot();
    }
    if (tcp.needed && http.needed) {
      // Side by side, so a long wait for the old TCP listener does not hold the HTTP one back.
      runtime::TaskSet<void> steps(runtime::Handle::current(), "transport_watchdog_restart");
      steps.spawn(restart_tcp(cell, std::move(tcp.previous_stopped), limit));
      steps.spawn(restart_http(cell, std::move(http.previous_stopped), limit, slot));
      for (int left = 2; left > 0; --left) (void)co_await steps.join_next();
    } else if (tcp.needed) {
      co_await restart_tcp(cell, std::move(tcp.previous_stopped), limit);
    } else {
      co_await restart_http(cell, std::move(http.previous_stopped), limit, slot);
    }
  }
}

}  // namespace zelto::peer::subsystems::transport
