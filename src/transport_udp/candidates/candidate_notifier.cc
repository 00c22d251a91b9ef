/*
 * Routes a candidate to the event channel of the interface that reaches its neighbour, and sends
 * withdrawals back over the same channel. Resolution looks up the outbound interface, compares it
 * with the preferred one and fetches the channel; delivery then queues the candidate and hands the
 * target to the caller, who needs it for a later withdrawal. Resolution reports its reason as a
 * value, and the notifying method turns that into a log line, a counter and one uniform error.
 */
#include "transport_udp/candidates/candidate_notifier.h"

#include "logging/log.h"

namespace zelto::transport_udp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::candidate_notifier";
using transports::ConnectError;

ConnectError refused() { return ConnectError::of(ConnectError::Kind::NotifyCandidate); }

std::string optional_addr(const std::optional<boost::asio::ip::address_v6>& a) {
  return a ? a->to_string() : std::string("None");
}
}  // namespace

// Uses the stored index and channel without a new route lookup, so the withdrawal follows the
// candidate even after the route has moved. The sending function is static, so no notifier has to
// be alive.
std::expected<void, ConnectError> UdpCandidateTarget::remove_mdns_candidate(
    transports::RemoteDiscoveryAnnounce announce, transports::ConnectionId connection_id,
    SocketAddr neighbour_id) const {
  return UdpCandidateNotifier::send_candidate_removed_event(
      interface_index_, sender_, RemoveMdns{std::move(announce), neighbour_id, connection_id});
}

// The checks run in a fixed order: route, preference, channel. A route through a non-preferred
// interface is therefore reported as such even when that interface has no channel either.
runtime::Task<std::expected<UdpCandidateTarget, CandidateTargetError>>
UdpCandidateNotifier::resolve_candidate_target_inner(SocketAddr neighbour_id, std::uint32_t preferred_interface) const {
  auto found = lookup_(neighbour_id);
  if (!found) {
    co_return std::unexpected(
        CandidateTargetError{CandidateTargetError::Kind::NoAvailableInterface, 0, preferred_interface, found.error().message});
  }
  const std::uint32_t index = found->index;
  // With the route on 7, a preference of 7 or 0 passes and a preference of 4 is refused.
  if (preferred_interface != 0 && index != preferred_interface) {
    co_return std::unexpected(
        CandidateTargetError{CandidateTargetError::Kind::NonPreferredInterface, index, preferred_interface, {}});
  }
  auto sender = interface_senders_->get(index);
  if (!sender) {
    co_return std::unexpected(
        CandidateTargetError{CandidateTargetError::Kind::NoTransportInterface, index, preferred_interface, {}});
  }
  co_return UdpCandidateTarget(std::move(*sender), index);
}

runtime::Task<std::expected<UdpCandidateTarget, ConnectError>> UdpCandidateNotifier::notify_candidate_with_target(
    Candidate candidate, std::uint32_t preferred_interface) const {
  auto target = co_await resolve_candidate_target_inner(candidate.neighbour_id, preferred_interface);
  if (target) {
    // The candidate is moved only on this branch, which returns either way; the refusal logs below
    // still read its fields.
    auto sent = notify_candidate_on_target(*target, std::move(candidate));
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::move(*target);
  }
  const auto& e = target.error();
  switch (e.kind) {
    case CandidateTargetError::Kind::NonPreferredInterface:
      ZLOG_DEBUG(kTarget, "Ignoring UDP candidate on non-preferred interface",
                 logging::field("interface_index", e.interface_index),
                 logging::field("preferred_interface", e.preferred_interface));
      // Counted as filtered, not failed: a route exists, but it leads through another interface
      // than the one asked for.
      sli_state_->count(UdpCounter::CandidateNotificationsFiltered);
      break;
    case CandidateTargetError::Kind::NoAvailableInterface:
      // URL peers retry on their own schedule and say so themselves; DNS-SD candidates do not.
      if (candidate.skip_announce_index) {
        ZLOG_DEBUG(kTarget, "No available interface for candidate", logging::field("error", e.error),
                   logging::field("peer_address", socket_addr_text(candidate.neighbour_id)));
      } else {
        ZLOG_WARN(kTarget, "No available interface for candidate", logging::field("error", e.error),
                  logging::field("peer_address", socket_addr_text(candidate.neighbour_id)));
      }
      sli_state_->count(UdpCounter::CandidateNotificationFailures);
      break;
    case CandidateTargetError::Kind::NoTransportInterface:
      ZLOG_WARN(kTarget, "No UDP transport interface for index", logging::field("interface_index", e.interface_index),
                logging::field("neighbour_id", socket_addr_text(candidate.neighbour_id)),
                logging::field("remote_addr", optional_addr(candidate.remote_addr)));
      sli_state_->count(UdpCounter::CandidateNotificationFailures);
      break;
  }
  // Each refusal gives the caller the same error kind, so the reason can be told only from the log
  // and the counters.
  co_return std::unexpected(refused());
}

std::expected<void, ConnectError> UdpCandidateNotifier::notify_candidate_on_target(const UdpCandidateTarget& target,
                                                                                   Candidate candidate) const {
  // Copied before the send, because the candidate is moved into the event and the error log still
  // needs both addresses.
  const auto neighbour = candidate.neighbour_id;
  const auto remote = candidate.remote_addr;
  auto sent = target.sender().send(UdpTransportEvent(std::move(candidate)));
  if (sent) {
    // Success means that the channel accepted the event; it says nothing about what the worker
    // later does with it.
    sli_state_->count(UdpCounter::CandidateNotificationsSucceeded);
    return {};
  }
  ZLOG_ERROR(kTarget, "Failed to send UDP candidate event", logging::field("interface_index", target.interface_index()),
             logging::field("neighbour_id", socket_addr_text(neighbour)), logging::field("remote_addr", optional_addr(remote)),
             logging::field("error", std::string(sent.error().message())));
  sli_state_->count(UdpCounter::CandidateNotificationFailures);
  return std::unexpected(refused());
}

// Being static, it has no counters to reach. The key says what to withdraw and is wrapped in a
// CandidateRemoved event, so it travels on the same channel as the candidates.
std::expected<void, ConnectError> UdpCandidateNotifier::send_candidate_removed_event(std::uint32_t interface_index,
                                                                                     UdpEventSender sender,
                                                                                     CandidateRemovalKey key) {
  auto sent = sender.send(UdpTransportEvent(CandidateRemoved{std::move(key)}));
  if (!sent) {
    ZLOG_DEBUG(kTarget, "Failed to send UDP candidate removed event", logging::field("interface_index", interface_index),
               logging::field("error", std::string(sent.error().message())));
    return std::unexpected(refused());
  }
  return {};
}

}  // namespace zelto::transport_udp
