/*
 * Builds the babel interface and router configurations from live parameters in the configuration
 * store. Each watcher holds one receiver per parameter; its wait completes when one of them
 * changes, and its getter then reads them all into a fresh configuration. A long-running task uses
 * the routing watcher to push new settings into a babel node for as long as that node exists.
 */
#include "peer/network/babel/config.h"

#include <chrono>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "runtime/select.h"

namespace zelto::peer::network::babel::config {

namespace {

constexpr std::string_view kTarget = "zelto_peer::network::babel::config";


template <class T>
T take(runtime::watch::Receiver<T>& rx) {
  // Reading also marks the value as seen, so the next wait on this receiver completes only for a
  // newer one.
  return *rx.borrow_and_update();
}

babel_proto::Duration take_seconds(runtime::watch::Receiver<configuration::Seconds>& rx) {
  const std::uint64_t count = take(rx).count;
  // Whole seconds; a count beyond the duration's range is held at its largest value.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(babel_proto::Duration::max().count() / 1'000'000'000);
  return std::chrono::seconds(static_cast<std::int64_t>(count > kMax ? kMax : count));
}

// The first of the waits to complete; the others are cancelled. Reading every value afterwards
// makes up for a change that a cancelled wait had already taken.
runtime::Task<Changed> first_of(std::vector<runtime::Task<Changed>> waits) {
  // A single wait ends the recursion. The list must not be empty, for an empty one would be split
  // without end.
  if (waits.size() == 1) co_return co_await std::move(waits.front());
  std::vector<runtime::Task<Changed>> rest;
  // Select takes two tasks, so the list is halved until single waits remain: eight become 4 + 4,
  // then 2 + 2, then 1 + 1.
  const std::size_t half = waits.size() / 2;
  for (std::size_t i = half; i < waits.size(); ++i) rest.push_back(std::move(waits[i]));
  waits.resize(half);
  auto raced = co_await runtime::select(first_of(std::move(waits)), first_of(std::move(rest)));
  // A wait that ended in an error wins the race like a change does, so one closed parameter
  // channel is reported to the caller.
  if (raced.index == 0 && raced.first) co_return std::move(*raced.first);
  if (raced.index == 1 && raced.second) co_return std::move(*raced.second);
  co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

IfaceParamWatcher::IfaceParamWatcher(const configuration::ParameterStore& store)
    : full_update_interval_(store.watch<configuration::Seconds>("babel_full_update_interval_sec")),
      hello_interval_(store.watch<configuration::Seconds>("babel_hello_interval_sec")),
      ihu_interval_(store.watch<configuration::Seconds>("babel_ihu_interval_sec")),
      ihu_expiry_factor_(store.watch<double>("babel_ihu_expiry_factor")) {}

// The result is dereferenced at once, so the parameter store must be registered before a watcher
// is built this way.
IfaceParamWatcher::IfaceParamWatcher(const service_registry::ServiceRegistry& registry)
    : IfaceParamWatcher(*registry.get<configuration::ParameterStore>()) {}

babel_proto::InterfaceConfig IfaceParamWatcher::get_iface_config(std::optional<babel_proto::Address> destination) {
  babel_proto::InterfaceConfig c;
  c.full_update_interval = take_seconds(full_update_interval_);
  c.hello_interval = take_seconds(hello_interval_);
  c.ihu_interval = take_seconds(ihu_interval_);
  c.ihu_expiry_factor = take(ihu_expiry_factor_);
  // The receive cost is fixed at 1 and does not come from the store.
  c.rxcost = 1;
  c.multicast_address = std::move(destination);
  return c;
}

// After this completes, call the getter before waiting again: it marks all four values as seen.
// The waits use this object's receivers, so the watcher must outlive the task.
runtime::Task<Changed> IfaceParamWatcher::changed() {
  std::vector<runtime::Task<Changed>> waits;
  waits.push_back(full_update_interval_.changed());
  waits.push_back(hello_interval_.changed());
  waits.push_back(ihu_interval_.changed());
  waits.push_back(ihu_expiry_factor_.changed());
  co_return co_await first_of(std::move(waits));
}

RoutingParamWatcher::RoutingParamWatcher(const configuration::ParameterStore& store)
    : route_expiry_factor_(store.watch<double>("babel_route_expiry_factor")),
      route_request_factor_(store.watch<double>("babel_route_request_factor")),
      ensured_message_interval_(store.watch<configuration::Seconds>("babel_ensured_message_interval_sec")),
      ensured_message_count_(store.watch<std::uint8_t>("babel_ensured_message_count")),
      source_keepalive_(store.watch<configuration::Seconds>("babel_source_keepalive_sec")),
      seqno_resend_interval_(store.watch<configuration::Seconds>("babel_seqno_resend_interval_sec")),
      seqno_request_start_hop_count_(store.watch<std::uint8_t>("babel_seqno_request_start_hop_count")),
      seqno_request_send_count_(store.watch<std::uint8_t>("babel_seqno_request_send_count")) {}

RoutingParamWatcher::RoutingParamWatcher(const service_registry::ServiceRegistry& registry)
    : RoutingParamWatcher(*registry.get<configuration::ParameterStore>()) {}

// Reads all eight receivers, whichever one woke the caller; a parameter added to the class needs a
// line here and in the wait below.
babel_proto::RouterConfig RoutingParamWatcher::get_routing_config() {
  babel_proto::RouterConfig c;
  c.route_expiry_factor = take(route_expiry_factor_);
  c.route_request_factor = take(route_request_factor_);
  c.ensured_message_interval = take_seconds(ensured_message_interval_);
  c.ensured_message_count = take(ensured_message_count_);
  c.source_keepalive = take_seconds(source_keepalive_);
  c.seqno_resend_interval = take_seconds(seqno_resend_interval_);
  c.seqno_request_start_hop_count = take(seqno_request_start_hop_count_);
  c.seqno_request_send_count = take(seqno_request_send_count_);
  return c;
}

runtime::Task<Changed> RoutingParamWatcher::changed() {
  std::vector<runtime::Task<Changed>> waits;
  waits.push_back(route_expiry_factor_.changed());
  waits.push_back(route_request_factor_.changed());
  waits.push_back(ensured_message_interval_.changed());
  waits.push_back(ensured_message_count_.changed());
  waits.push_back(source_keepalive_.changed());
  waits.push_back(seqno_resend_interval_.changed());
  waits.push_back(seqno_request_start_hop_count_.changed());
  waits.push_back(seqno_request_send_count_.changed());
  co_return co_await first_of(std::move(waits));
}

// The weak pointer lets the node be destroyed while this task waits. The task notices that only
// when the next wait completes, and until a first one does it pushes nothing.
runtime::Task<void> routing_parameters_task(RoutingParamWatcher watcher, std::weak_ptr<LockedBabelNode> node) {
  for (;;) {
    auto changed = co_await watcher.changed();
    if (!changed) {
      ZLOG_DEBUG(kTarget, "babel routing parameter watcher channel closed");
      co_return;
    }
    auto shared = node.lock();
    if (!shared) {
      ZLOG_DEBUG(kTarget, "babel node dropped");
      co_return;
    }
    // The values are read before the mutex is taken, so it is held just for the update. Lock and
    // shared pointer both end with this pass of the loop, in that order: the mutex is released
    // before the node can be destroyed, and neither is held during the next wait.
    const auto config = watcher.get_routing_config();
    std::lock_guard lock(shared->mutex);
    shared->node.set_router_config(config);
  }
}

}  // namespace zelto::peer::network::babel::config
