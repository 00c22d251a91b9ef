// An L2 link's "__babel_l2" stream ready to be opened, as the session that waits for it gets it:
// the remote peer, the two link-local interface addresses and what the remote said it supports.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "babel_proto/node/types.h"
#include "link2/quic/quic.h"
#include "peer/network/l2/exchange_map.h"
#include "peer/network/service/datastreams.h"
#include "peer/network/service/network_service.h"
#include "sync_docs/protocol/sync_negotiation.h"
#include "transports/model/ids.h"

namespace zelto::peer::network::l2 {

// The overlay capability that lets replication run over the overlay.
inline constexpr std::uint64_t kOverlayReplicationCapability = 4;

// What the link layer's stream candidate of an L2 link tells besides the remote peer.
class L2StreamCandidate : public service::StreamCandidate {
 public:
  virtual link2::quic::SocketAddress local_address() const = 0;
  virtual link2::quic::SocketAddress remote_address() const = 0;
  // The remote's sync negotiation, when its metadata carries a readable one.
  virtual std::optional<sync_docs::protocol::SyncNegotiation> sync_negotiation() const = 0;
};

struct L2Candidate {
  base::PeerPubkey remote;
  std::unique_ptr<service::StreamCandidate> stream;
  link2::quic::SocketAddress local;
  link2::quic::SocketAddress remote_address;
  std::optional<sync_docs::protocol::SyncNegotiation> negotiation;
};

// Refuses a candidate whose remote or local address is outside fe80::/64, logging which.
std::expected<L2Candidate, std::monostate> make_l2_candidate(std::unique_ptr<L2StreamCandidate> stream);

// Replication may run over the overlay to this peer: it offers the capability and the parameter
// is on.
bool allows_overlay_replication(const std::optional<sync_docs::protocol::SyncNegotiation>& negotiation,
                                bool replication_over_ovl) noexcept;

struct AddressPairHash {
  std::size_t operator()(const transports::InterfaceAddressPair& p) const noexcept {
    return std::hash<transports::InterfaceAddressPair>{}(p);
  }
};
using CandidateExchange = ExchangeMap<transports::InterfaceAddressPair, std::shared_ptr<L2Candidate>, AddressPairHash>;

// The acceptor of "__babel_l2": a stream on a local address that no registered interface has is
// logged and handed to nobody; otherwise its candidate goes to the session waiting for its pair.
// Gives the pair it was handed over under, so that a session can be started for it.
std::optional<transports::InterfaceAddressPair> accept_l2_stream(std::unique_ptr<L2StreamCandidate> stream,
                                                                 const service::InterfaceTable& interfaces,
                                                                 CandidateExchange& exchange);

}  // namespace zelto::peer::network::l2
