#pragma once
// A network of routing nodes wired in memory, for the node's tests and benchmark. Each link is
// one interface on each of its members; every step polls every interface of every node at the
// current simulated instant and hands each packet, as bytes, to the members it is addressed to
// (the link's multicast destination reaches all the others). Time moves only by step().
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "babel_proto/node/node.h"
#include "babel_proto/node/test_util.h"
#include "babel_proto/packet/parser.h"

namespace zelto::babel_proto::testing {

class SimNetwork {
 public:
  struct Stats {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t records = 0;
    std::uint64_t updates = 0;  // Update records received
  };

  // `seed` + node index is each node's router id, so that runs repeat.
  SimNetwork(std::size_t nodes, InterfaceConfig config = link_config(), RouterConfig router = {},
             std::uint64_t seed = 0x1000)
      : config_(std::move(config)), now_(at(0)) {
    for (std::size_t i = 0; i < nodes; ++i) {
      nodes_.push_back(std::make_unique<BabelNode>(router, seed + i));
      nodes_.back()->upsert_local_route(prefix_of(i), 0, now_);
    }
  }

  // Link-layer-session timing, with a multicast destination so that neighbours find each other.
  static InterfaceConfig link_config() {
    InterfaceConfig c;
    c.full_update_interval = std::chrono::seconds(4);
    c.hello_interval = std::chrono::seconds(1);
    c.ihu_interval = std::chrono::seconds(2);
    c.multicast_address = addr("ff02::1");
    return c;
  }

  static Prefix prefix_of(std::size_t node) {
    std::array<unsigned char, 16> b{0xb4, 0xc9};
    b[12] = static_cast<unsigned char>(node >> 24);
    b[13] = static_cast<unsigned char>(node >> 16);
    b[14] = static_cast<unsigned char>(node >> 8);
    b[15] = static_cast<unsigned char>(node);
    return Prefix{boost::asio::ip::address_v6(b), 128};
  }
  // The link-local address of `node` on link `link`.
  static Address address_of(std::size_t node, std::size_t link) {
    std::array<unsigned char, 16> b{0xfe, 0x80};
    for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(node >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<unsigned char>(link >> (24 - 8 * i));
    return boost::asio::ip::address_v6(b);
  }

  // A segment joining `members` (two for a point-to-point link); returns its index.
  std::size_t link(std::vector<std::size_t> members) {
    const std::size_t index = links_.size();
    links_.push_back(Link{members, true});
    for (auto m : members) nodes_[m]->upsert_interface(address_of(m, index), config_, now_);
    return index;
  }
  std::size_t link(std::size_t a, std::size_t b) { return link(std::vector<std::size_t>{a, b}); }
  // A cut link delivers nothing any more; its interfaces stay registered.
  void cut(std::size_t link) { links_[link].up = false; }
  // The node leaves every link (its interfaces are deleted).
  void isolate(std::size_t node) {
    for (std::size_t l = 0; l < links_.size(); ++l) {
      auto& m = links_[l].members;
      if (std::find(m.begin(), m.end(), node) == m.end()) continue;
      nodes_[node]->delete_interface(address_of(node, l));
      m.erase(std::find(m.begin(), m.end(), node));
    }
  }

  void line(std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; ++i) link(i, i + 1);
  }
  void ring(std::size_t n) {
    line(n);
    link(n - 1, 0);
  }
  void grid(std::size_t rows, std::size_t cols) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t i = r * cols + c;
        if (c + 1 < cols) link(i, i + 1);
        if (r + 1 < rows) link(i, i + cols);
      }
    }
  }

  // Polls every interface of every node at the current instant, delivers what they send, and
  // moves time on by `dt`.
  void step(Duration dt = std::chrono::milliseconds(50)) {
    struct Delivery {
      std::size_t node;
      Address interface;
      Address source;
      std::vector<std::uint8_t> bytes;
    };
    std::vector<Delivery> deliveries;
    for (std::size_t l = 0; l < links_.size(); ++l) {
      const auto& members = links_[l].members;
      for (auto m : members) {
        const Address self = address_of(m, l);
        for (int guard = 0; guard < 10'000; ++guard) {
          auto polled = nodes_[m]->poll_transmit_by_interface(now_, self, kMtu);
          if (!polled || !*polled) break;
          Transmit& t = **polled;
          ++stats_.packets;
          stats_.bytes += t.packet.size();
          if (!links_[l].up) continue;
          for (auto other : members) {
            if (other == m) continue;
            const Address there = address_of(other, l);
            if (t.destination == there || t.destination == *config_.multicast_address) {
              deliveries.push_back(Delivery{other, there, self, t.packet});
            }
          }
        }
      }
    }
    for (auto& d : deliveries) {
      if (auto parsed = tlv::parser::parse_babel_packet(d.bytes, d.source)) {
        stats_.records += parsed->size();
        for (const auto& r : *parsed) stats_.updates += std::holds_alternative<tlv::Update>(r) ? 1 : 0;
      }
      nodes_[d.node]->handle_inbound(now_, d.interface, d.bytes, d.source);
    }
    now_ += dt;
  }

  // Hop counts between nodes over the links that are up.
  std::vector<std::vector<std::size_t>> distances() const {
    const std::size_t n = nodes_.size();
    std::vector<std::vector<std::size_t>> adj(n);
    for (const auto& l : links_) {
      if (!l.up) continue;
      for (auto a : l.members)
        for (auto b : l.members)
          if (a != b) adj[a].push_back(b);
    }
    std::vector<std::vector<std::size_t>> dist(n, std::vector<std::size_t>(n, kUnreachable));
    for (std::size_t s = 0; s < n; ++s) {
      std::deque<std::size_t> q{s};
      dist[s][s] = 0;
      while (!q.empty()) {
        const auto u = q.front();
        q.pop_front();
        for (auto v : adj[u]) {
          if (dist[s][v] != kUnreachable) continue;
          dist[s][v] = dist[s][u] + 1;
          q.push_back(v);
        }
      }
    }
    return dist;
  }

  // The hop count of `node`'s selected route to `dest`'s prefix, if it exports one.
  std::optional<std::size_t> metric(std::size_t node, std::size_t dest) const {
    const auto table = nodes_[node]->get_route_table();
    if (!table.contains(prefix_of(dest))) return std::nullopt;
    const auto& routes = nodes_[node]->routing().remote_routes.at(prefix_of(dest));
    return routes.selected_route()->total_metric();
  }
  // The node that `node` forwards to for `dest`, if it has a route.
  std::optional<std::size_t> next_hop(std::size_t node, std::size_t dest) const {
    const auto table = nodes_[node]->get_route_table();
    auto it = table.find(prefix_of(dest));
    if (it == table.end()) return std::nullopt;
    for (std::size_t l = 0; l < links_.size(); ++l) {
      for (auto m : links_[l].members) {
        if (address_of(m, l) == it->second.neighbor) return m;
      }
    }
    return std::nullopt;
  }

  // Every node reaches every node it is connected to along a shortest path, and exports no route
  // to a node it is cut off from.
  bool converged() const {
    const auto dist = distances();
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const auto& remote = nodes_[i]->routing().remote_routes;
      for (std::size_t j = 0; j < nodes_.size(); ++j) {
        if (i == j) continue;
        std::optional<std::size_t> m;
        if (auto it = remote.find(prefix_of(j)); it != remote.end()) {
          const auto* r = it->second.selected_route();
          if (r && r->total_metric() < kInfinity) m = r->total_metric();
        }
        if (dist[i][j] == kUnreachable) {
          if (m) return false;
          continue;
        }
        if (!m || *m != dist[i][j]) return false;
      }
    }
    return true;
  }

  // Steps until `done` holds (checked every `every` steps) or `limit` of simulated time has
  // passed; the simulated time it took, or nothing.
  template <class Done>
  std::optional<Duration> run_until(Done done, Duration limit, std::size_t every = 1) {
    const Instant start = now_;
    for (std::size_t i = 0; now_ - start <= limit; ++i) {
      if (i % every == 0 && done()) return now_ - start;
      step();
    }
    return std::nullopt;
  }

  BabelNode& node(std::size_t i) { return *nodes_[i]; }
  std::size_t size() const { return nodes_.size(); }
  Instant now() const { return now_; }
  const Stats& stats() const { return stats_; }

  static constexpr std::size_t kMtu = 1280;
  static constexpr std::size_t kUnreachable = static_cast<std::size_t>(-1);

 private:
  struct Link {
    std::vector<std::size_t> members;
    bool up = true;
  };
  InterfaceConfig config_;
  std::vector<std::unique_ptr<BabelNode>> nodes_;
  std::vector<Link> links_;
  Instant now_;
  Stats stats_;
};

}  // namespace zelto::babel_proto::testing
