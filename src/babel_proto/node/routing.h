#pragma once
// The routing half of the node's tables: routes learnt per prefix and neighbour, the feasibility
// distances, the node's own and forwarded seqno requests, and the per-generation intents.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "babel_proto/node/types.h"

namespace zelto::babel_proto::routing::route {

struct Route {
  Instant expiry;
  Duration interval{};
  Prefix prefix;
  RouterId router_id = 0;
  std::uint16_t cost = kInfinity;
  std::uint16_t metric = kInfinity;
  std::uint16_t seqno = 0;
  bool feasible = false;
  bool requested = false;

  std::uint16_t total_metric() const noexcept { return metric_add(cost, metric); }
  static Instant calculate_expiry(Instant time, Duration interval, double factor) {
    return time + scale(factor, interval);
  }
};

struct Routes {
  // Insertion order is kept so that ties go to the route met first, the same one every run.
  std::vector<std::pair<NeighborKey, Route>> routes;
  std::optional<NeighborKey> selected;

  Route* find(const NeighborKey& key);
  const Route* find(const NeighborKey& key) const;
  Route& insert(const NeighborKey& key, Route route);
  const Route* selected_route() const { return selected ? find(*selected) : nullptr; }
  // Takes the best feasible finite route unless the current one is at least as good; true when
  // the selection changed.
  bool select();
};

}  // namespace zelto::babel_proto::routing::route

namespace zelto::babel_proto::routing::source {

struct SourceEntry {
  Instant expiry;
  std::uint16_t seqno = 0;
  std::uint16_t metric = 0;
};

class SourceTable {
 public:
  explicit SourceTable(Duration keepalive) : keepalive_(keepalive) {}

  const SourceEntry* find(const SourceKey& key) const;
  std::optional<std::uint16_t> get_next_seqno(const Prefix& prefix, RouterId router_id) const;
  // Feasibility of an advertised (seqno, metric) for the key, without the link cost.
  bool is_feasible(const SourceKey& key, std::uint16_t seqno, std::uint16_t metric) const;
  // An update built from a remote route with total metric `metric` lowers the distance.
  void maintain(const SourceKey& key, std::uint16_t seqno, std::uint16_t metric, Instant now);
  void expire(Instant now);
  void set_keepalive(Duration keepalive);
  std::size_t size() const { return entries_.size(); }

 private:
  Duration keepalive_;
  std::unordered_map<SourceKey, SourceEntry, SourceKeyHash> entries_;
};

}  // namespace zelto::babel_proto::routing::source

namespace zelto::babel_proto::routing::seqno_request {

struct LocalEntry {
  Instant next_send;
  std::uint16_t seqno = 0;
  std::uint8_t hop_count = 0;
  std::uint8_t remaining = 0;
};

struct Outgoing {
  NeighborKey neighbor;
  std::uint16_t seqno = 0;
  std::uint8_t hop_count = 0;
};

struct ForwardedEntry {
  std::vector<std::pair<std::uint16_t, NeighborKey>> requesters;
  std::vector<Outgoing> outgoing;
  std::deque<NeighborKey> asked;
  Instant expiry;
};

inline constexpr Duration kForwardedLifetime = std::chrono::seconds(60);

class PendingSeqnoTable {
 public:
  PendingSeqnoTable(Duration resend_interval, std::uint8_t start_hop_count, std::uint8_t send_count)
      : resend_interval_(resend_interval), start_hop_count_(start_hop_count), send_count_(send_count) {}

  void set_config(Duration resend_interval, std::uint8_t start_hop_count, std::uint8_t send_count);
  void register_local_request(const SourceKey& key, std::uint16_t seqno, Instant now);
  void register_remote_request(const tlv::SeqnoRequest& request, const NeighborKey& requester,
                               const route::Routes* routes, Instant now);
  void update(Instant now);
  std::vector<NeighborKey> try_solve(const SourceKey& key, std::uint16_t seqno);

  // The node's own requests due now, each counted as one send.
  std::vector<tlv::SeqnoRequest> take_due_local(Instant now);
  // Every forwarded request still to send, once each.
  std::vector<std::pair<NeighborKey, tlv::SeqnoRequest>> take_outgoing();

  const LocalEntry* local(const SourceKey& key) const;
  const ForwardedEntry* forwarded(const SourceKey& key) const;
  std::size_t local_size() const { return local_.size(); }
  std::size_t forwarded_size() const { return forwarded_.size(); }

 private:
  Duration resend_interval_;
  std::unordered_map<SourceKey, ForwardedEntry, SourceKeyHash> forwarded_;
  std::unordered_map<SourceKey, LocalEntry, SourceKeyHash> local_;
  std::uint8_t start_hop_count_;
  std::uint8_t send_count_;
};

}  // namespace zelto::babel_proto::routing::seqno_request

namespace zelto::babel_proto::intent {

struct InterfaceIntents {
  std::vector<Tlv> interface;
  std::unordered_map<Address, std::vector<Tlv>, AddressHash> neighbors;
};

// What one generation wants sent, by target, in the order it was filed.
struct Intents {
  std::vector<Tlv> global;
  std::unordered_map<Address, InterfaceIntents, AddressHash> interfaces;

  void add_intent(const Target& target, Tlv record);
};

}  // namespace zelto::babel_proto::intent
