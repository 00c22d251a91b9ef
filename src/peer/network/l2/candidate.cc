/*
 * Turns an incoming L2 stream into a candidate and hands it to the session waiting for the same
 * pair of addresses. The local address is first looked up among the registered interfaces, then
 * both ends must be link-local, and only then is the candidate sent through the exchange. Every
 * refusal returns without a candidate, and the stream, owned by the call, is destroyed with it.
 * The replication check stands apart and reads only the negotiation that a candidate carries.
 */
#include "peer/network/l2/candidate.h"

#include <algorithm>
#include <string>
#include <utility>

#include "logging/log.h"
#include "peer/network/l2/babel_l2.h"
#include "peer/network/legacy/channel_interface.h"

namespace zelto::peer::network::l2 {
namespace {

// An IPv4 address gives nothing, which callers treat like any other unacceptable address.
std::optional<ip_router::Ipv6Addr> v6(const link2::quic::SocketAddress& a) {
  if (!a.address().is_v6()) return std::nullopt;
  return a.address().to_v6().to_bytes();
}

// Both addresses must be IPv6, since to_v6 throws on IPv4. A candidate from make_l2_candidate has
// passed that check.
transports::InterfaceAddressPair pair_of(const L2Candidate& c) {
  return transports::InterfaceAddressPair{
      .local_addr = transports::InterfaceAddress{c.local.address().to_v6().to_bytes()},
      .remote_addr = transports::InterfaceAddress{c.remote_address.address().to_v6().to_bytes()},
  };
}

}  // namespace

std::expected<L2Candidate, std::monostate> make_l2_candidate(std::unique_ptr<L2StreamCandidate> stream) {
  const auto remote = v6(stream->remote_address());
  if (!remote || !legacy::is_link_local_64(*remote)) {
    ZLOG_ERROR(kL2Target, "incoming L2 connection has invalid remote interface address",
               logging::field("remote_ip", stream->remote_address().address().to_string()));
    return std::unexpected(std::monostate{});
  }
  const auto local = v6(stream->local_address());
  if (!local || !legacy::is_link_local_64(*local)) {
    ZLOG_ERROR(kL2Target, "incoming L2 connection has invalid local interface address",
               logging::field("local_ip", stream->local_address().address().to_string()));
    return std::unexpected(std::monostate{});
  }
  // Everything is read from the stream before it is moved into the candidate, so the stream member
  // starts as null and is filled last.
  L2Candidate c{
      .remote = stream->remote_peer(),
      .stream = nullptr,
      .local = stream->local_address(),
      .remote_address = stream->remote_address(),
      .negotiation = stream->sync_negotiation(),
  };
  c.stream = std::move(stream);
  return c;
}

bool allows_overlay_replication(const std::optional<sync_docs::protocol::SyncNegotiation>& negotiation,
                                bool replication_over_ovl) noexcept {
  if (!negotiation || !replication_over_ovl) return false;
  // The flags are a list of numbers, not a bit mask: {1, 4} holds the capability, while a single
  // entry 5 would not.
  return std::find(negotiation->flags.begin(), negotiation->flags.end(), kOverlayReplicationCapability) !=
         negotiation->flags.end();
}

std::optional<transports::InterfaceAddressPair> accept_l2_stream(std::unique_ptr<L2StreamCandidate> stream,
                                                                 const service::InterfaceTable& interfaces,
                                                                 CandidateExchange& exchange) {
  const auto local = v6(stream->local_address());
  if (!local || !interfaces.contains_address(*local)) {
    ZLOG_ERROR(kL2Target, "received L2 connection on unknown interface address",
               logging::field("local_interface", stream->local_address().address().to_string()));
    return std::nullopt;
  }
  auto candidate = make_l2_candidate(std::move(stream));
  if (!candidate) {
    ZLOG_ERROR(kL2Target, "failed to create L2 session candidate");
    return std::nullopt;
  }
  // The key is taken now because the candidate is moved away in the next step.
  const auto key = pair_of(*candidate);
  // A candidate whose waiter has gone is dropped with the stream.
  if (!exchange.send(key, std::make_shared<L2Candidate>(std::move(*candidate)))) return std::nullopt;
  return key;
}

}  // namespace zelto::peer::network::l2
