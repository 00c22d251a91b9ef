// The task that hands one peer named by URL to the interface that reaches it, retrying with
// back-off until it succeeds, and the record of where each such peer went so that it can be
// withdrawn when the application drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/url/url.hpp>

#include "runtime/task.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transport_udp/candidates/url_peers.h"
#include "types/ids/discovered_peer.h"

namespace zelto::transport_udp::byod {

struct ByodPeer {
  SocketAddr neighbour_id;
  transports::ConnectionId connection_id;
  std::uint32_t interface_index = 0;
};

// URL text -> where its candidate went. The lock is held for one map operation only.
class ByodPeerMap {
 public:
  void insert(const std::string& url, ByodPeer peer) {
    std::lock_guard lk(mu_);
    map_.insert_or_assign(url, std::move(peer));
  }
  std::optional<ByodPeer> remove(const std::string& url) {
    std::lock_guard lk(mu_);
    auto it = map_.find(url);
    if (it == map_.end()) return std::nullopt;
    auto out = std::move(it->second);
    map_.erase(it);
    return out;
  }
  std::optional<ByodPeer> get(const std::string& url) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(url);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, ByodPeer> map_;
};
using SharedByodPeerMap = std::shared_ptr<ByodPeerMap>;

struct NotifiedPeer {
  SocketAddr neighbour_id;
  std::uint32_t interface_index = 0;
};

// The peer's address and the index of the interface that reaches it.
runtime::Task<std::expected<NotifiedPeer, transports::ConnectError>> resolve_peer_to_interface(
    const boost::urls::url& url, const UdpCandidateNotifier& notifier);

// One attempt; every failure is NotifyCandidate, its cause only in the log.
runtime::Task<std::expected<NotifiedPeer, transports::ConnectError>> try_notify_peer(
    const boost::urls::url& url, const std::optional<transports::RemoteDiscoveryAnnounce>& announce,
    types::DiscoveredPeerType peer_type, transports::ConnectionId connection_id, const UdpCandidateNotifier& notifier);

// Attempts until one succeeds, then records the peer. A URL that names no host or no usable port
// can never succeed, so it is refused at once instead of being retried for as long as it stays
// listed.
runtime::Task<void> notify_peer_until_success(boost::urls::url url,
                                              std::optional<transports::RemoteDiscoveryAnnounce> announce,
                                              types::DiscoveredPeerType peer_type,
                                              transports::ConnectionId connection_id,
                                              SharedInterfaceSenders interface_senders, SharedByodPeerMap byod_peers,
                                              std::shared_ptr<UdpTransportSliState> sli_state);
// The same through a notifier and back-off the caller made.
runtime::Task<void> notify_peer_until_success(boost::urls::url url,
                                              std::optional<transports::RemoteDiscoveryAnnounce> announce,
                                              types::DiscoveredPeerType peer_type,
                                              transports::ConnectionId connection_id, UdpCandidateNotifier notifier,
                                              SharedByodPeerMap byod_peers, Backoff backoff);

}  // namespace zelto::transport_udp::byod
