// Keeping the router's table in step with the routing node's selection without flapping: a route
// the node stops selecting stays installed for a grace period, so a neighbour that drops out for
// a moment and comes back costs the router nothing.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "time/instant.h"

namespace zelto::peer::network::route_maintenance {

// A destination network of either family.
struct Prefix {
  boost::asio::ip::address address;
  std::uint8_t length = 0;
  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend bool operator<(const Prefix& a, const Prefix& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.length < b.length;
  }
};

// How the node reaches a prefix: the neighbour to forward to and the address of the interface the
// neighbour was heard on.
struct Route {
  boost::asio::ip::address next_hop;
  boost::asio::ip::address interface;
  friend bool operator==(const Route&, const Route&) = default;
};

using Routes = std::map<Prefix, Route>;
using MissingSince = std::map<Prefix, time::Instant>;

struct Reconciliation {
  std::vector<std::pair<Prefix, Route>> additions;
  std::vector<std::pair<Prefix, Route>> removals;
  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};

// What to add to and remove from the router so that it follows `selected`. `installed` and
// `missing_since` are the caller's memory between calls (both empty at first) and are brought up
// to date here: a prefix whose route changed is replaced at once; one the selection lost leaves
// only once it has been missing for `grace`; one that comes back in time stays as it was.
Reconciliation reconcile_routes(const Routes& selected, Routes& installed, MissingSince& missing_since,
                                time::Instant now, time::Duration grace);

}  // namespace zelto::peer::network::route_maintenance
