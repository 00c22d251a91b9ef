/*
 * Stores routes in a binary trie whose nodes sit in one vector and refer to each other by index,
 * with kNone for no node. Adding a route finds or makes the node for its prefix, and a route that
 * loses its place there moves to the backup list. Removal empties the node, lets compact() take
 * out nodes that are no longer needed, and then promote() fills empty prefixes from the backups.
 * Between public calls a node without a route exists only as a fork with two children, and active_
 * equals the number of nodes holding a route.
 */
#include "ip_router/route_table.h"

#include <algorithm>

#include "hashio/siphash13.h"

namespace zelto::ip_router {

// The id depends on the address bytes alone, so the same address gives the same id each time.
InterfaceId InterfaceId::from_interface_address(const Ipv6Addr& address) noexcept {
  return InterfaceId{hashio::siphash13(std::span<const std::uint8_t>(address.data(), address.size()))};
}

std::string IpRoute::to_string() const {
  // The namespace is spelled out because the member to_string would otherwise hide the free
  // function.
  return destination.to_string() + " via " + ip_router::to_string(next_hop) + " interface " + interface.to_string() +
         " metric " + std::to_string(metric);
}

// Returns an unlinked node without a route, reusing a freed slot first. Growing the vector can
// move the nodes, so indices stay valid across this call but references do not.
std::int32_t RouteTable::new_node(const Ipv6Prefix& prefix) {
  Node n;
  n.prefix = prefix;
  if (!free_.empty()) {
    auto i = free_.back();
    free_.pop_back();
    nodes_[static_cast<std::size_t>(i)] = n;
    return i;
  }
  nodes_.push_back(n);
  return static_cast<std::int32_t>(nodes_.size() - 1);
}

// Puts new_child where old_child hung, or at the root when parent is kNone. old_child must really
// be a child of parent: if it is not child[0], child[1] is overwritten unchecked. The old child's
// own parent link is left for the caller to update.
void RouteTable::set_link(std::int32_t parent, std::int32_t old_child, std::int32_t new_child) {
  if (new_child != kNone) nodes_[static_cast<std::size_t>(new_child)].parent = parent;
  if (parent == kNone) {
    root_ = new_child;
    return;
  }
  auto& p = nodes_[static_cast<std::size_t>(parent)];
  if (p.child[0] == old_child) {
    p.child[0] = new_child;
  } else {
    p.child[1] = new_child;
  }
}

// May return a fork that holds no route, so callers must check the route as well as the index.
std::int32_t RouteTable::find_exact(const Ipv6Prefix& prefix) const {
  auto i = root_;
  while (i != kNone) {
    const auto& n = nodes_[static_cast<std::size_t>(i)];
    if (n.prefix.length() > prefix.length() || !n.prefix.contains(prefix.address())) return kNone;
    if (n.prefix.length() == prefix.length()) return i;
    i = n.child[address_bit(prefix.address(), n.prefix.length())];
  }
  return kNone;
}

// Returns the node for exactly this prefix, creating it if needed. A new node has no route and
// active_ is not touched; the caller must set the route and count it.
std::int32_t RouteTable::insert_node(const Ipv6Prefix& prefix) {
  if (root_ == kNone) {
    root_ = new_node(prefix);
    return root_;
  }
  auto i = root_;
  for (;;) {
    // Copies: new_node may move the nodes.
    const Ipv6Prefix here = nodes_[static_cast<std::size_t>(i)].prefix;
    const auto parent = nodes_[static_cast<std::size_t>(i)].parent;
    // The lengths cap the count because addresses can agree beyond their prefixes: 2001::/16 and
    // 2001::/32 share all 128 bits, yet only 16 count.
    unsigned common = std::min<unsigned>({common_prefix_bits(here.address(), prefix.address()), here.length(),
                                          prefix.length()});
    if (common == here.length() && common == prefix.length()) return i;
    if (common == here.length()) {
      int bit = address_bit(prefix.address(), here.length());
      auto next = nodes_[static_cast<std::size_t>(i)].child[bit];
      if (next == kNone) {
        auto leaf = new_node(prefix);
        nodes_[static_cast<std::size_t>(i)].child[bit] = leaf;
        nodes_[static_cast<std::size_t>(leaf)].parent = i;
        return leaf;
      }
      i = next;
      continue;
    }
    if (common == prefix.length()) {
      // The new prefix covers this node: it takes the node's place and the node hangs below it.
      auto above = new_node(prefix);
      set_link(parent, i, above);
      nodes_[static_cast<std::size_t>(above)].child[address_bit(here.address(), prefix.length())] = i;
      nodes_[static_cast<std::size_t>(i)].parent = above;
      return above;
    }
    // The two part ways below their common bits: a branching node without a route holds both.
    auto fork = new_node(Ipv6Prefix(prefix.address(), static_cast<std::uint8_t>(common)));
    auto leaf = new_node(prefix);
    set_link(parent, i, fork);
    // The reference is taken only after both new nodes exist, as either call could have moved the
    // vector. For 2001::/16 and 2002::/16 the fork has length 14, and bit 14 sends the first to
    // child 0 and the second to child 1.
    auto& f = nodes_[static_cast<std::size_t>(fork)];
    f.child[address_bit(here.address(), common)] = i;
    f.child[address_bit(prefix.address(), common)] = leaf;
    nodes_[static_cast<std::size_t>(i)].parent = fork;
    nodes_[static_cast<std::size_t>(leaf)].parent = fork;
    return leaf;
  }
}

// Removing 2001::/16 from beside 2002::/16 frees its leaf, which leaves their /14 fork with one
// child; the next round frees the fork and lifts 2002::/16 into its place.
void RouteTable::compact(std::int32_t index) {
  while (index != kNone) {
    auto& n = nodes_[static_cast<std::size_t>(index)];
    if (n.route) return;
    int children = (n.child[0] != kNone) + (n.child[1] != kNone);
    if (children == 2) return;
    auto parent = n.parent;
    auto only = n.child[0] != kNone ? n.child[0] : n.child[1];
    set_link(parent, index, only);
    // Parent and child were read before this reset. The blank slot holds no route, so scans over
    // all nodes pass it by.
    n = Node{};
    free_.push_back(index);
    index = parent;
  }
}

// The node must hold a route, or active_ would be counted down wrongly. The node itself may be
// gone on return.
void RouteTable::clear_route(std::int32_t index) {
  nodes_[static_cast<std::size_t>(index)].route.reset();
  --active_;
  compact(index);
}

void RouteTable::add_route(const IpRoute& route) {
  auto existing = find_exact(route.destination);
  if (existing != kNone) {
    auto& current = nodes_[static_cast<std::size_t>(existing)].route;
    if (current) {
      // Only a strictly lower active metric keeps its place. With 10 active, a route of metric 20
      // waits, while another of metric 10 takes over and sends the old one to the backups.
      if (current->metric < route.metric) {
        backups_.push_back(route);
        return;
      }
      backups_.push_back(*current);
      current = route;
      return;
    }
  }
  // Reached when the prefix has no node or only a fork without a route; insert_node handles both,
  // and only here does adding raise the active count.
  auto i = insert_node(route.destination);
  nodes_[static_cast<std::size_t>(i)].route = route;
  ++active_;
}

void RouteTable::remove_route(const IpRoute& route) {
  auto i = find_exact(route.destination);
  if (i != kNone && nodes_[static_cast<std::size_t>(i)].route == route) clear_route(i);
  // Backup copies must go before promote(), or the removed route could come straight back.
  std::erase(backups_, route);
  promote();
}

void RouteTable::remove_all_routes_for_interface(InterfaceId interface) {
  std::vector<std::int32_t> hits;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const auto& r = nodes_[i].route;
    if (r && r->interface == interface) hits.push_back(static_cast<std::int32_t>(i));
  }
  // Compacting one node never frees another node that still holds a route.
  for (auto i : hits) clear_route(i);
  std::erase_if(backups_, [&](const IpRoute& r) { return r.interface == interface; });
  promote();
}

// Goes through the backups in order, so with 30 and then 10 waiting for an emptied prefix, 30
// becomes active and 10 finds the place taken and stays. Those kept hold their order.
void RouteTable::promote() {
  std::vector<IpRoute> kept;
  kept.reserve(backups_.size());
  for (auto& b : backups_) {
    auto i = find_exact(b.destination);
    if (i != kNone && nodes_[static_cast<std::size_t>(i)].route) {
      kept.push_back(std::move(b));
      continue;
    }
    auto n = insert_node(b.destination);
    nodes_[static_cast<std::size_t>(n)].route = b;
    ++active_;
  }
  backups_ = std::move(kept);
}

std::optional<IpRoute> RouteTable::get_route(const Ipv6Addr& address) const {
  const IpRoute* best = nullptr;
  auto i = root_;
  while (i != kNone) {
    const auto& n = nodes_[static_cast<std::size_t>(i)];
    // Path compression skips bits, so each node's full prefix is checked. Everything below a node
    // lies within its prefix, so a miss ends the search.
    if (!n.prefix.contains(address)) break;
    // The walk meets covering prefixes from the shortest to the longest, so on an equal metric the
    // later one is the longer prefix.
    if (n.route && (best == nullptr || n.route->metric <= best->metric)) best = &*n.route;
    // A 128-bit prefix leaves no further address bit to branch on.
    if (n.prefix.length() == 128) break;
    i = n.child[address_bit(address, n.prefix.length())];
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<IpRoute> RouteTable::exact_route(const Ipv6Prefix& prefix) const {
  auto i = find_exact(prefix);
  if (i == kNone) return std::nullopt;
  // Empty when the node is a fork without a route.
  return nodes_[static_cast<std::size_t>(i)].route;
}

std::vector<std::pair<Ipv6Prefix, IpRoute>> RouteTable::routes() const {
  std::vector<std::pair<Ipv6Prefix, IpRoute>> out;
  out.reserve(active_);
  std::vector<std::int32_t> stack;
  if (root_ != kNone) stack.push_back(root_);
  while (!stack.empty()) {
    auto i = stack.back();
    stack.pop_back();
    const auto& n = nodes_[static_cast<std::size_t>(i)];
    if (n.route) out.emplace_back(n.prefix, *n.route);
    // Child 1 is pushed first so that child 0 and its whole subtree come off the stack before it.
    if (n.child[1] != kNone) stack.push_back(n.child[1]);
    if (n.child[0] != kNone) stack.push_back(n.child[0]);
  }
  return out;
}

}  // namespace zelto::ip_router
