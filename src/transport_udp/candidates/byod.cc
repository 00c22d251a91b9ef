/*
 * Turns a peer URL into a candidate event on one network interface's channel and keeps trying
 * until that works. The retry loop first rejects a URL that does not parse as a peer; each attempt
 * then resolves the address, looks up the outbound interface and asks the notifier to deliver
 * there. A successful attempt yields the address and interface index, which the loop stores with
 * the connection id under the URL's text. Delays come from the back-off, and a failed sleep ends
 * the task.
 */
#include "transport_udp/candidates/byod.h"

#include "logging/log.h"
#include "time/backend.h"

namespace zelto::transport_udp::byod {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::byod";
using transports::ConnectError;

// The text doubles as the key in ByodPeerMap, which compares it character by character, so a later
// get or remove has to use the spelling that was inserted.
std::string url_text(const boost::urls::url& url) { return std::string(url.buffer()); }
}  // namespace

runtime::Task<std::expected<NotifiedPeer, ConnectError>> resolve_peer_to_interface(const boost::urls::url& url,
                                                                                    const UdpCandidateNotifier& notifier) {
  auto address = co_await url_to_socket_addr(url);
  if (!address) {
    ZLOG_DEBUG(kTarget, "Failed to lookup address: " + url_text(url) + ".",
               logging::field("error", address.error().message()));
    co_return std::unexpected(address.error());
  }
  auto found = notifier.outbound_interface(*address);
  if (!found) {
    ZLOG_DEBUG(kTarget, "No available interface for peer", logging::field("error", found.error().message),
               logging::field("peer_address", url_text(url)));
    co_return std::unexpected(ConnectError::of(ConnectError::Kind::NotifyCandidate));
  }
  co_return NotifiedPeer{*address, found->index};
}

// The URL, announcement and notifier are held by reference across suspensions, so the caller has
// to keep them alive until the task completes.
runtime::Task<std::expected<NotifiedPeer, ConnectError>> try_notify_peer(
    const boost::urls::url& url, const std::optional<transports::RemoteDiscoveryAnnounce>& announce,
    types::DiscoveredPeerType peer_type, transports::ConnectionId connection_id, const UdpCandidateNotifier& notifier) {
  auto resolved = co_await resolve_peer_to_interface(url, notifier);
  if (!resolved) {
    // resolve_peer_to_interface only logs, so its failure is counted here. Past this point the
    // notifier does its own counting; another count at the later return would enter one attempt
    // twice.
    notifier.count(UdpCounter::CandidateNotificationFailures);
    co_return std::unexpected(ConnectError::of(ConnectError::Kind::NotifyCandidate));
  }
  Candidate candidate;
  candidate.announce = announce;
  candidate.neighbour_id = resolved->neighbour_id;
  candidate.connection_id = connection_id;
  candidate.skip_announce_index = true;
  candidate.candidate_kind = static_cast<std::uint8_t>(peer_type);
  // The notifier routes again and refuses the candidate if the route moved meanwhile.
  auto target = co_await notifier.notify_candidate(std::move(candidate), resolved->interface_index);
  if (!target) co_return std::unexpected(ConnectError::of(ConnectError::Kind::NotifyCandidate));
  co_return *resolved;
}

runtime::Task<void> notify_peer_until_success(boost::urls::url url,
                                              std::optional<transports::RemoteDiscoveryAnnounce> announce,
                                              types::DiscoveredPeerType peer_type,
                                              transports::ConnectionId connection_id,
                                              SharedInterfaceSenders interface_senders, SharedByodPeerMap byod_peers,
                                              std::shared_ptr<UdpTransportSliState> sli_state) {
  return notify_peer_until_success(std::move(url), std::move(announce), peer_type, connection_id,
                                   UdpCandidateNotifier(std::move(interface_senders), std::move(sli_state)),
                                   std::move(byod_peers), Backoff());
}

// The parameters are taken by value so that they live in the coroutine frame: the loop lends them
// to each attempt by reference, long after the caller's own objects may be gone.
runtime::Task<void> notify_peer_until_success(boost::urls::url url,
                                              std::optional<transports::RemoteDiscoveryAnnounce> announce,
                                              types::DiscoveredPeerType peer_type,
                                              transports::ConnectionId connection_id, UdpCandidateNotifier notifier,
                                              SharedByodPeerMap byod_peers, Backoff backoff) {
  // A URL without a host or a port stays unusable whatever the network does: retrying it would
  // only repeat a warning about once a minute for as long as the setting names it. It is said
  // once and counted; changing the setting starts a new task.
  if (auto parsed = parse_peer_url(url); !parsed) {
    ZLOG_WARN(kTarget, "UDP peer URL cannot be used, not retrying", logging::field("error", parsed.error().message()),
              logging::field("peer_address", url_text(url)));
    notifier.count(UdpCounter::CandidateNotificationFailures);
    co_return;
  }
  for (;;) {
    auto done = co_await try_notify_peer(url, announce, peer_type, connection_id, notifier);
    if (done) {
      byod_peers->insert(url_text(url), ByodPeer{done->neighbour_id, connection_id, done->interface_index});
      ZLOG_DEBUG(kTarget, "Successfully notified UDP candidate", logging::field("peer_address", url_text(url)),
                 logging::field("connection_id", connection_id.debug()));
      co_return;
    }
    // Counted before the sleep, so a task stopped while it waits has already counted that retry.
    // Three failed attempts followed by a success give 3.
    notifier.count(UdpCounter::ByodNotificationRetries);
    const auto delay = backoff.next_delay();
    // The cast to seconds drops the fraction: a delay of 2.7 s is logged as 2, though the sleep
    // uses the full value.
    ZLOG_WARN(kTarget, "Failed to notify UDP candidate, will retry", logging::field("error", done.error().message()),
              logging::field("peer_address", url_text(url)),
              logging::field("retry_delay_secs",
                             static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count())));
    // A clock that is going away ends the retries with it.
    bool slept = false;
    {
      auto waited = co_await time::delay_for(delay).wait();
      slept = waited.has_value();
    }
    // Ends without a record. The task returns nothing, so a caller tells this from success by the
    // map, not by the result.
    if (!slept) co_return;
  }
}

}  // namespace zelto::transport_udp::byod
