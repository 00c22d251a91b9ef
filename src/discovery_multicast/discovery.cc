/*
 * Runs one session per loop turn. Each turn waits for a listen address, starts the search and the
 * supervisor joined by a new channel, and sleeps until the address changes. Leaving the loop body
 * then destroys both task handles, which stops the tasks before the next turn starts. The metrics
 * accounting outlives the turns and is shared by all sessions.
 */
#include "discovery_multicast/discovery.h"

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "discovery_multicast/interface.h"
#include "discovery_multicast/metrics.h"
#include "logging/log.h"
#include "utils/task_executor.h"

namespace zelto::discovery_multicast {

runtime::Task<void> run_multicast_discovery(DiscoveryConfig c) {
  multicast_metrics::initialize_registry();
  auto executor = c.registry.try_get<utils::TaskExecutor>();
  // Without a registered executor, the tasks go to the one this coroutine runs on.
  const utils::TaskExecutor spawner = executor ? *executor : utils::TaskExecutor::current();
  auto params = c.registry.get<configuration::ParameterStore>();
  transports::TransportId transport_id;
  {
    // The scope releases the read lock before the long-running loop begins.
    auto guard = co_await c.manager->read();
    transport_id = (*guard)->transport_id();
  }
  auto accounting = std::make_shared<multicast_metrics::SessionState>();
  for (;;) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<protocol::IncomingMessage>();
    ZLOG_DEBUG(kTarget, "multicast standing by, waiting for proper TCP server listen address");
    auto ready = co_await c.listen_address.wait_for([](const ListenAddress& a) { return a.has_value(); });
    if (!ready) {
      ZLOG_ERROR(kTarget, "Error watching for TCP server address changes", logging::field("error", ready.error().message()));
      co_return;
    }
    // Copies the endpoint, so the borrow of the watched value ends with this statement.
    const auto listen = **c.listen_address.borrow();
    // Declared before the tasks, so the tasks stop before the session's shares are withdrawn.
    auto owner = multicast_metrics::SessionMetricsOwner::begin(accounting);
    auto search_task = spawner.spawn_scoped(
        utils::TaskSpan::named("multicast_discovery"),
        search::run_multicast_search(search::SearchConfig{c.app_id, c.sync_group, c.local_announce, c.manager,
                                                          transport_id, owner.record(), c.registry, c.limits},
                                     std::move(rx)));
    const std::string announce = c.local_announce.display();
    ZLOG_DEBUG(kTarget, "multicast start advertising", logging::field("announce_str", announce),
               logging::field("port", static_cast<std::uint64_t>(listen.port())));
    // Read once per session: the message keeps this interval until the session restarts.
    const auto adv_ms = params->get<configuration::Milliseconds>("multicast_discovery_interval_secs");
    // An interval too large for 32 bits is sent as the largest value. A plain cast would keep the
    // low bits only and turn 4294967296 into 0.
    protocol::MulticastMessage message{protocol::ActiveMessage{
        c.app_id, c.sync_group, announce, listen.port(),
        static_cast<std::uint32_t>(std::min<std::uint64_t>(configuration::to_duration(adv_ms).count(), UINT32_MAX))}};
    // Serialized once and shared by pointer, so each send reuses the same bytes.
    auto encoded = std::make_shared<const std::vector<std::uint8_t>>(message.serialize());
    interface::SupervisorConfig supervision{encoded, std::move(tx), listen.address().is_v6(), c.registry,
                                            owner.record()};
    auto supervisor_task =
        spawner.spawn_scoped(utils::TaskSpan::named("multicast_transmit"), interface::supervisor(std::move(supervision)));
    // A change to no address also ends the session; the next turn then waits for a new one.
    auto changed = co_await c.listen_address.changed();
    if (!changed) {
      ZLOG_TRACE(kTarget, "TCP server listen address sender stopped, exiting");
      co_return;
    }
  }
}

}  // namespace zelto::discovery_multicast
