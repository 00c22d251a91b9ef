#pragma once
// The overlay's routing node. It performs no I/O and reads no clock: the caller hands it every
// received packet with the interface it came in on and the current instant, polls it for packets
// to send, and copies its selected routes into the router. The caller serialises all calls.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>

#include "babel_proto/node/connectivity.h"
#include "babel_proto/node/routing.h"
#include "babel_proto/node/types.h"

namespace zelto::babel_proto {

struct PendingUpdate {
  Instant due;
  std::uint8_t remaining = 0;
};

namespace routing {

// The routing side of the node: configuration, seqno requests, feasibility distances, local and
// learnt routes and the updates still to send.
struct Routing {
  explicit Routing(const RouterConfig& config);

  RouterConfig config;
  seqno_request::PendingSeqnoTable seqno_requests;
  source::SourceTable sources;
  std::unordered_map<Prefix, std::uint16_t, PrefixHash> local_routes;
  std::unordered_map<Prefix, route::Routes, PrefixHash> remote_routes;
  std::unordered_map<PendingKey, PendingUpdate, PendingKeyHash> pending_updates;

  // Replaces any entry for the same pair, time and count included.
  void schedule(const Prefix& prefix, const Target& target, Instant due, std::uint8_t remaining);
  void update_route_selection(const Prefix& prefix, Instant now);
};

}  // namespace routing

class BabelNode {
 public:
  explicit BabelNode(const RouterConfig& config);
  // A node with a chosen router id, for reproducible simulations; 0 and all ones are refused.
  BabelNode(const RouterConfig& config, RouterId router_id);
  BabelNode(const BabelNode&) = delete;
  BabelNode& operator=(const BabelNode&) = delete;
  ~BabelNode();

  void set_router_config(const RouterConfig& config);
  void upsert_interface(const Address& address, const InterfaceConfig& config, Instant now);
  void delete_interface(const Address& address);
  void upsert_local_route(const Prefix& prefix, std::uint16_t metric, Instant now);
  void handle_inbound(Instant now, const Address& interface, std::span<const std::uint8_t> bytes,
                      const Address& source);

  std::expected<std::optional<Transmit>, TransmitError> poll_transmit_by_interface(Instant now,
                                                                                    const Address& interface,
                                                                                    std::size_t mtu);
  std::expected<std::optional<Transmit>, TransmitError> poll_transmit_by_neighbor(Instant now,
                                                                                   const NeighborKey& key,
                                                                                   std::size_t mtu);
  // Like poll_transmit_by_neighbor without generating anything first.
  std::expected<std::optional<Transmit>, TransmitError> drain_next_by_neighbor(const NeighborKey& key,
                                                                                std::size_t mtu);

  std::unordered_map<Prefix, NeighborKey, PrefixHash> get_route_table() const;

  RouterId router_id() const noexcept { return router_id_; }
  std::uint16_t seqno() const noexcept { return seqno_; }
  const RouterConfig& config() const noexcept { return routing_.config; }

  // Read access for the caller's diagnostics and for tests.
  const connectivity::Connectivity& connectivity() const noexcept { return connectivity_; }
  const routing::Routing& routing() const noexcept { return routing_; }

  // Internal steps of the operations above: the records of one parsed packet, the table
  // maintenance and the generation pipeline.
  void handle_records(Instant now, const Address& interface, const Address& source, std::span<const Tlv> records);
  void update(Instant now);
  void enqueue_messages(Instant now);

 private:
  void apply(Instant now, const Address& interface, const Address& source, const Tlv& record);
  void on_update(Instant now, const NeighborKey& from, const tlv::Update& update);
  void on_prefix_retraction(Instant now, const NeighborKey& from, const tlv::PrefixRetraction& retraction);
  void on_wildcard_retraction(Instant now, const NeighborKey& from);
  void on_seqno_request(Instant now, const NeighborKey& from, const tlv::SeqnoRequest& request);
  void greet_new_neighbors(Instant now);
  void maintain_routes(Instant now);
  // The record that advertises `prefix` on interface `address`, or nothing when the node has no
  // route for it and `retract_unknown` is false.
  std::optional<Tlv> build_update(const Prefix& prefix, const Address& address, const InterfaceConfig& config,
                                  Instant now, bool retract_unknown);
  void generate_pending_updates(Instant now, intent::Intents& intents);
  void generate_full_updates(Instant now, intent::Intents& intents);
  void generate_route_requests(Instant now, intent::Intents& intents);
  void distribute(intent::Intents& intents);

  connectivity::Connectivity connectivity_;
  routing::Routing routing_;
  RouterId router_id_;
  std::uint16_t seqno_ = 0;
};

}  // namespace zelto::babel_proto
