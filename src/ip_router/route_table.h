// The overlay router's forwarding table: one active route per destination prefix in a
// path-compressed binary trie over the 128 address bits, and the routes waiting behind them.
//
// Two rules are deliberate and callers rely on them: a lookup prefers the lowest metric among all
// covering prefixes and uses the prefix length only to break ties, and when an active route goes
// the earliest backup of its prefix takes over whatever its metric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ip_router/address.h"
#include "ip_router/interface_id.h"

namespace zelto::ip_router {

struct IpRoute {
  Ipv6Addr next_hop{};
  InterfaceId interface{};
  std::uint32_t metric = 0;
  Ipv6Prefix destination{};

  std::string to_string() const;
  friend bool operator==(const IpRoute&, const IpRoute&) = default;
};

// A plain value without locking: the router publishes it as an immutable snapshot and changes a
// copy. Copying (or clone()) is a deep copy.
class RouteTable {
 public:
  RouteTable() = default;

  void add_route(const IpRoute& route);
  // Every copy of exactly this route, active or backup, goes; then backups are promoted.
  void remove_route(const IpRoute& route);
  void remove_all_routes_for_interface(InterfaceId interface);

  // The lowest-metric active route covering the address; among equal metrics the longest prefix.
  std::optional<IpRoute> get_route(const Ipv6Addr& address) const;
  // The active route stored under exactly this prefix.
  std::optional<IpRoute> exact_route(const Ipv6Prefix& prefix) const;

  // The active routes in trie order (shorter prefixes before the longer ones they cover, the 0
  // branch before the 1 branch); backups are not listed.
  std::vector<std::pair<Ipv6Prefix, IpRoute>> routes() const;
  std::size_t active_count() const noexcept { return active_; }
  std::size_t backup_count() const noexcept { return backups_.size(); }
  const std::vector<IpRoute>& backups() const noexcept { return backups_; }

  RouteTable clone() const { return *this; }

 private:
  static constexpr std::int32_t kNone = -1;
  struct Node {
    Ipv6Prefix prefix;
    std::optional<IpRoute> route;
    std::int32_t child[2] = {kNone, kNone};
    std::int32_t parent = kNone;
  };

  std::int32_t find_exact(const Ipv6Prefix& prefix) const;
  std::int32_t insert_node(const Ipv6Prefix& prefix);
  std::int32_t new_node(const Ipv6Prefix& prefix);
  void set_link(std::int32_t parent, std::int32_t old_child, std::int32_t new_child);
  // Drops a node without a route that has at most one child, and so on up the tree.
  void compact(std::int32_t index);
  void clear_route(std::int32_t index);
  void promote();

  std::vector<Node> nodes_;
  std::vector<std::int32_t> free_;
  std::int32_t root_ = kNone;
  std::size_t active_ = 0;
  std::vector<IpRoute> backups_;
};

}  // namespace zelto::ip_router
