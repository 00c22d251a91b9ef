// The inbound admission of a transport with a connection limit, by its at-capacity action, and
// the order in which established connections are evicted to make room.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "mesh_topology/manager/manager.h"
#include "mesh_topology/manager/metrics.h"

namespace zelto::mesh_topology::manager {

using transports::ConnectionId;
using zelto::metrics::Label;

namespace {
constexpr std::string_view kLogTarget = "zelto_mesh_topology::connection_manager";

std::string transport_label(transports::LegacyTransport t) { return std::string(transports::legacy_transport_label(t)); }
}  // namespace

// Sorts the candidates in place so that the first to evict stands first; it removes none, and the
// caller takes as many as it needs from the front.
void TransportConnectionManager::pick_eviction_victims(configuration::AtCapacityAction action,
                                                       std::vector<EvictionCandidate>& candidates) {
  // The connection id breaks ties between equal times, so the result does not depend on the order
  // in which the connection table is walked.
  auto key = [](const EvictionCandidate& c) {
    return std::tuple(c.established_at, static_cast<std::int64_t>(c.connection_id.value));
  };
  switch (action) {
    case configuration::AtCapacityAction::DropOldest:
      std::ranges::stable_sort(candidates, [&](const auto& a, const auto& b) { return key(a) < key(b); });
      return;
    case configuration::AtCapacityAction::DropNewest:
      std::ranges::stable_sort(candidates, [&](const auto& a, const auto& b) { return key(b) < key(a); });
      return;
    // The caller must have dealt with Reject and Accept already; any action but the two drops ends
    // in this panic.
    default: zelto::panic("internal error: entered unreachable code: guarded above");
  }
}

// Gives back a check only for Reject. An empty result admits the connection without one, and
// on_finalized then counts its slot itself if it arrives without a token. For the drop actions the
// room is made here, before the newcomer is set up.
std::optional<transports::CapacityCheck> TransportConnectionManager::resolve_inbound_capacity_check() {
  if (!connection_limit_) return std::nullopt;
  const std::uint64_t limit = *connection_limit_;
  const auto action = params_->get<configuration::AtCapacityAction>("mesh_chooser_at_capacity_action");
  // A snapshot that reserves nothing: the tasks of ending connections can lower the count while
  // this runs.
  const std::uint64_t current = live_connections_->load(std::memory_order_relaxed);
  const std::string type = transport_label(transport_type_);
  switch (action) {
    case configuration::AtCapacityAction::Reject:
      // Decided after TLS, where a full transport answers with the at-capacity rejection.
      return transports::CapacityCheck(live_connections_, limit);
    case configuration::AtCapacityAction::Accept:
      if (current < limit) {
        ZLOG_DEBUG(kLogTarget, "admitting inbound: mode=Accept (no hard cap)", logging::field("transport", type));
      } else {
        ZLOG_WARN(kLogTarget, "admitting inbound over capacity: mode=Accept (no hard cap)",
                  logging::field("transport", type), logging::field("current", current),
                  logging::field("limit", limit));
        manager_metrics::ADMITTED_OVER_CAPACITY_COUNTER
            .with_labels({Label("transport_type", type), Label("reason", "accept")})
            .increment(1);
      }
      return std::nullopt;
    case configuration::AtCapacityAction::DropOldest:
    case configuration::AtCapacityAction::DropNewest: break;
  }
  if (current < limit) return std::nullopt;
  // Only established connections are evicted: the others hold their slots until they settle.
  std::vector<EvictionCandidate> inbound;
  std::vector<EvictionCandidate> outbound;
  for (const auto& [id, state] : connections_) {
    const auto* entry = std::get_if<EstablishedEntry>(&state);
    if (entry == nullptr) continue;
    // A non-null peer is what marks an established connection as outbound, here as in the
    // completion code.
    EvictionCandidate c{id, entry->peer != nullptr, entry->established_at};
    (c.is_outbound ? outbound : inbound).push_back(c);
  }
  pick_eviction_victims(action, inbound);
  pick_eviction_victims(action, outbound);
  // The extra one is the newcomer's own slot: with a limit of 10 and 12 live, 3 must go, which
  // leaves 9 and makes the newcomer the tenth. The return above guarantees current >= limit, so
  // the unsigned subtraction does not wrap.
  const std::uint64_t wanted = current - limit + 1;
  std::vector<ConnectionId> victims;
  // Inbound connections go before outbound ones, whatever their age. With 3 wanted, two inbound
  // and five outbound, both inbound and the first outbound are taken. Fewer than wanted may be
  // found, and the newcomer is admitted all the same.
  for (const auto* list : {&inbound, &outbound}) {
    for (const auto& c : *list) {
      if (victims.size() >= wanted) break;
      victims.push_back(c.connection_id);
    }
  }
  if (victims.empty()) {
    ZLOG_WARN(kLogTarget, "admitting inbound with no evictable candidates (all slots in finalizing/disconnecting)",
              logging::field("transport", type), logging::field("current", current), logging::field("limit", limit));
    return std::nullopt;
  }
  const std::string_view reason = action == configuration::AtCapacityAction::DropOldest ? "drop_oldest" : "drop_newest";
  ZLOG_WARN(kLogTarget, "evicting connections to admit new inbound", logging::field("transport", type),
            logging::field("current", current), logging::field("limit", limit),
            logging::field("evicting", victims.size()), logging::field("action", reason));
  manager_metrics::EVICTED_COUNTER.with_labels({Label("transport_type", type), Label("reason", std::string(reason))})
      .increment(victims.size());
  totals_->note_evicted(victims.size());
  // The ids were collected first, so ending a connection cannot disturb a walk over the table. The
  // announce is taken before terminate_connection touches the record.
  for (const ConnectionId victim : victims) {
    const auto& entry = std::get<EstablishedEntry>(connections_.at(victim));
    if (entry.peer) {
      // Inbound victims have no peer and queue nothing. hand_outcomes_to later passes these
      // announces to the chooser's record_evicted.
      if (auto announce = entry.peer->remote_announce()) outcomes_.evicted.push_back(std::move(*announce));
    }
    (void)terminate_connection(victim);
  }
  return std::nullopt;
}

}  // namespace zelto::mesh_topology::manager
