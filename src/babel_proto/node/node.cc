/*
 * Turns received Babel records into route state and that state into packets to send. Inbound bytes
 * are parsed, applied record by record to the connectivity and routing halves, and followed by one
 * update() that ages everything. On a poll, the node updates itself, queues hellos and IHUs,
 * gathers the other records as intents, spreads those over the per-destination queues and cuts one
 * packet. It has no timer of its own: time moves only through the `now` its callers pass, so a
 * node that is neither fed nor polled does not age unless update() is called.
 */
#include "babel_proto/node/node.h"

#include <limits>
#include <random>

#include "babel_proto/node/metrics.h"
#include "babel_proto/packet/parser.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::babel_proto {

namespace {

constexpr std::string_view kTarget = "zelto_babel_proto::node";
namespace route = routing::route;
using connectivity::Neighbor;

// Both bounds of the distribution are inclusive, so 0 and all ones, which the constructor refuses,
// can't be drawn.
RouterId random_router_id() {
  std::random_device rd;
  std::seed_seq seed{rd(), rd(), rd(), rd()};
  std::mt19937_64 gen(seed);
  std::uniform_int_distribution<RouterId> dist(1, std::numeric_limits<RouterId>::max() - 1);
  return dist(gen);
}

template <class D>
D wire_interval(Duration d) {
  // The cast truncates, so any part of an interval finer than the wire unit is lost.
  return std::chrono::duration_cast<D>(d);
}

// The visitor has one overload for each record type and no catch-all, so a type newly added to Tlv
// has to be given a counter before this compiles.
void count_rx(const Tlv& record) {
  struct Visitor {
    void operator()(const tlv::Hello&) const { babel_metrics::HELLOS_RX.increment(1); }
    void operator()(const tlv::Ihu&) const { babel_metrics::IHUS_RX.increment(1); }
    void operator()(const tlv::Update&) const { babel_metrics::PREFIX_UPDATES_RX.increment(1); }
    void operator()(const tlv::PrefixRetraction&) const { babel_metrics::PREFIX_RETRACTIONS_RX.increment(1); }
    void operator()(const tlv::WildcardRetraction&) const { babel_metrics::WILDCARD_RETRACTIONS_RX.increment(1); }
    void operator()(const tlv::RouteRequest&) const { babel_metrics::PREFIX_ROUTE_REQS_RX.increment(1); }
    void operator()(const tlv::WildcardRouteRequest&) const { babel_metrics::WILDCARD_ROUTE_REQS_RX.increment(1); }
    void operator()(const tlv::SeqnoRequest&) const { babel_metrics::SEQNO_REQS_RX.increment(1); }
    void operator()(const tlv::AckRequest&) const { babel_metrics::ACK_REQS_RX.increment(1); }
    void operator()(const tlv::Ack&) const { babel_metrics::ACKS_RX.increment(1); }
  };
  std::visit(Visitor{}, record);
}

// Shared by the three packet-taking methods, which call it before doing anything else, so a
// refused call leaves queues and schedules as they were.
std::expected<std::optional<Transmit>, TransmitError> mtu_too_small(std::size_t mtu) {
  ZLOG_WARN(kTarget, "MTU is too small for Babel packets", logging::field("mtu", mtu),
            logging::field("minimum_mtu", kMinimumMtu));
  return std::unexpected(TransmitError{MtuTooSmall{mtu}});
}

}  // namespace

namespace routing {

// The request table and the source table are given their own settings here, which is why
// set_router_config has to pass changes on to them as well as store the new config.
Routing::Routing(const RouterConfig& c)
    : config(c),
      seqno_requests(c.seqno_resend_interval, c.seqno_request_start_hop_count, c.seqno_request_send_count),
      sources(c.source_keepalive) {}

// There is one entry for each pair of prefix and target, and a later call replaces it. No route
// data is kept in it: the record is built when it is sent, so it carries the state of that moment.
void Routing::schedule(const Prefix& prefix, const Target& target, Instant due, std::uint8_t remaining) {
  pending_updates.insert_or_assign(PendingKey{prefix, target}, PendingUpdate{due, remaining});
}

// Reselects among the neighbours' routes for one prefix and announces it on all interfaces if the
// selection changed. A prefix without remote routes is left alone.
void Routing::update_route_selection(const Prefix& prefix, Instant now) {
  auto it = remote_routes.find(prefix);
  if (it != remote_routes.end() && it->second.select()) schedule(prefix, Target::all(), now, 1);
}

}  // namespace routing

BabelNode::BabelNode(const RouterConfig& config) : BabelNode(config, random_router_id()) {}

BabelNode::BabelNode(const RouterConfig& config, RouterId router_id) : routing_(config), router_id_(router_id) {
  if (router_id == 0 || router_id == std::numeric_limits<RouterId>::max()) {
    zelto::panic("a Babel router id is never 0 nor all ones");
  }
}

BabelNode::~BabelNode() {
  // The gauges are process-wide: a dropped node takes its share along, as its connectivity does.
  babel_metrics::local_routes().decrement(static_cast<double>(routing_.local_routes.size()));
  babel_metrics::remote_routes().decrement(static_cast<double>(routing_.remote_routes.size()));
}

void BabelNode::set_router_config(const RouterConfig& config) {
  // This is a reference to the live config, so the comparison of factors must come before the
  // assignment at the end, which overwrites the old values.
  RouterConfig& old = routing_.config;
  routing_.sources.set_keepalive(config.source_keepalive);
  if (config.route_expiry_factor != old.route_expiry_factor) {
    for (auto& [_, routes] : routing_.remote_routes) {
      for (auto& [__, r] : routes.routes) {
        // Moves each deadline by the difference between the two lifetimes. With an interval of 16
        // s, going from a factor of 3 to 2 turns 48 s into 32 s, so a route due to expire at 148
        // now expires at 132.
        r.expiry = shift(r.expiry, scale(old.route_expiry_factor, r.interval), scale(config.route_expiry_factor, r.interval));
      }
    }
  }
  routing_.seqno_requests.set_config(config.seqno_resend_interval, config.seqno_request_start_hop_count,
                                     config.seqno_request_send_count);
  old = config;
}

void BabelNode::upsert_interface(const Address& address, const InterfaceConfig& config, Instant now) {
  connectivity_.upsert_interface(address, config, now);
}

void BabelNode::delete_interface(const Address& address) { connectivity_.delete_interface(address); }

void BabelNode::upsert_local_route(const Prefix& prefix, std::uint16_t metric, Instant now) {
  auto local = routing_.local_routes.find(prefix);
  const bool is_new = local == routing_.local_routes.end();
  if (is_new) {
    routing_.schedule(prefix, Target::all(), now, 1);
  } else if (auto remote = routing_.remote_routes.find(prefix); remote != routing_.remote_routes.end()) {
    routing_.remote_routes.erase(remote);
    babel_metrics::remote_routes().decrement(1);
    routing_.schedule(prefix, Target::all(), now, 1);
  }
  routing_.local_routes.insert_or_assign(prefix, metric);
  // Only a new prefix moves the gauge; changing the metric of a known one does not. The destructor
  // subtracts the size of the map, so the two must agree.
  if (is_new) babel_metrics::local_routes().increment(1);
}

void BabelNode::handle_inbound(Instant now, const Address& interface, std::span<const std::uint8_t> bytes,
                               const Address& source) {
  // Counted before parsing, so a packet that is dropped still shows in the received bytes but not
  // in the message counters.
  babel_metrics::BYTES_RX.increment(bytes.size());
  auto records = tlv::parser::parse_babel_packet(bytes, source);
  if (!records) {
    ZLOG_TRACE(kTarget, "Dropping a Babel packet that does not parse", logging::field("source", source.to_string()));
    return;
  }
  handle_records(now, interface, source, *records);
}

// Applies the records in packet order, which matters: a hello ahead of an update makes its sender
// a neighbour in time for the update to be accepted, while an update ahead of the first hello is
// ignored. The ageing and route upkeep run once, after the last record.
void BabelNode::handle_records(Instant now, const Address& interface, const Address& source,
                               std::span<const Tlv> records) {
  babel_metrics::MESSAGES_RX.increment(records.size());
  for (const auto& record : records) {
    count_rx(record);
    apply(now, interface, source, record);
  }
  update(now);
}

void BabelNode::apply(Instant now, const Address& interface, const Address& source, const Tlv& record) {
  const NeighborKey from{interface, source};
  if (auto* hello = std::get_if<tlv::Hello>(&record)) {
    connectivity_.on_hello(now, interface, source, *hello);
  } else if (auto* ihu = std::get_if<tlv::Ihu>(&record)) {
    connectivity_.on_ihu(now, interface, source, *ihu);
  } else if (auto* update = std::get_if<tlv::Update>(&record)) {
    on_update(now, from, *update);
  } else if (auto* retraction = std::get_if<tlv::PrefixRetraction>(&record)) {
    on_prefix_retraction(now, from, *retraction);
  } else if (std::holds_alternative<tlv::WildcardRetraction>(record)) {
    on_wildcard_retraction(now, from);
  } else if (auto* request = std::get_if<tlv::RouteRequest>(&record)) {
    // The request is answered at the next poll, with an update if the prefix has a route and with
    // a retraction if it has none.
    routing_.schedule(request->prefix, Target::to_neighbor(from), now, 1);
  } else if (std::holds_alternative<tlv::WildcardRouteRequest>(record)) {
    connectivity_.on_wildcard_route_request(now, interface);
  } else if (auto* seqno_request = std::get_if<tlv::SeqnoRequest>(&record)) {
    on_seqno_request(now, from, *seqno_request);
  } else if (auto* ack_request = std::get_if<tlv::AckRequest>(&record)) {
    connectivity_.on_ack_request(interface, source, *ack_request);
  } else {
    ZLOG_TRACE(kTarget, "Babel impl does not support handling Acks");
  }
}

void BabelNode::on_update(Instant now, const NeighborKey& from, const tlv::Update& u) {
  const Neighbor* neighbor = connectivity_.neighbor(from);
  // Without a neighbour there is no link cost to add; an update with this node's own router id is
  // its own route coming back; and a prefix originated here takes no learned routes.
  if (!neighbor || u.router_id == router_id_ || routing_.local_routes.contains(u.prefix)) return;
  const Prefix& p = u.prefix;
  const SourceKey key{p, u.router_id};
  const bool feasible = routing_.sources.is_feasible(key, u.seqno, u.metric);
  const Duration interval = std::chrono::duration_cast<Duration>(u.interval);
  const double factor = routing_.config.route_expiry_factor;

  auto routes_it = routing_.remote_routes.find(p);
  route::Route* existing = routes_it == routing_.remote_routes.end() ? nullptr : routes_it->second.find(from);
  if (existing) {
    route::Routes& routes = routes_it->second;
    const route::Route* selected = routes.selected_route();
    // Taken before the writes below, because the updated route may itself be the selected one.
    // With nothing selected it is kInfinity, so any finite metric counts as better.
    const std::uint16_t sel = selected ? selected->metric : kInfinity;
    const RouterId old_router_id = existing->router_id;
    bool overwritten = false;
    // The selected route has just become unfeasible. Under a new router id it is stored at once as
    // an unfeasible route of that other source. Under the same id a newer seqno is asked for, and
    // the general branch below then stores the update.
    if (routes.selected == from && !feasible) {
      if (u.router_id != existing->router_id) {
        existing->seqno = u.seqno;
        existing->metric = u.metric;
        existing->feasible = false;
        existing->router_id = u.router_id;
        existing->interval = interval;
        existing->expiry = route::Route::calculate_expiry(now, interval, factor);
        existing->requested = false;
        overwritten = true;
      } else {
        // The addition is done in int, and the cast brings it back onto the seqno circle: 65535 +
        // 1 becomes 0.
        routing_.seqno_requests.register_local_request(key, static_cast<std::uint16_t>(u.seqno + 1), now);
      }
    }
    bool feasible_now = false;
    if (!overwritten) {
      existing->seqno = u.seqno;
      existing->metric = u.metric;
      existing->feasible = feasible;
      existing->router_id = u.router_id;
      existing->interval = interval;
      existing->expiry = route::Route::calculate_expiry(now, interval, factor);
      // Lets generate_route_requests ask again when the renewed expiry draws near.
      existing->requested = false;
      feasible_now = feasible;
    }
    // An unfeasible route can't be used, but if it advertises a better metric than the selected
    // one it is worth asking its originator for a seqno that would make it feasible. With 20
    // selected, an offer of 12 asks and one of 30 does not.
    if (!feasible_now && u.metric < sel) {
      if (auto next = routing_.sources.get_next_seqno(p, u.router_id)) {
        routing_.seqno_requests.register_local_request(key, *next, now);
      }
    }
    if (old_router_id != u.router_id) {
      routes.selected.reset();
      routing_.schedule(p, Target::all(), now, routing_.config.ensured_message_count);
    }
  } else {
    if (routes_it == routing_.remote_routes.end()) {
      routes_it = routing_.remote_routes.emplace(p, route::Routes{}).first;
      // The gauge counts prefixes, not routes, so a second neighbour offering the same prefix
      // leaves it unchanged.
      babel_metrics::remote_routes().increment(1);
    }
    route::Route r;
    r.expiry = route::Route::calculate_expiry(now, interval, factor);
    r.interval = interval;
    r.prefix = p;
    r.router_id = u.router_id;
    // This is kInfinity until an IHU has been accepted from the neighbour, so the route can be
    // stored before it is usable. maintain_routes refreshes the cost on each pass.
    r.cost = neighbor->txcost;
    r.metric = u.metric;
    r.seqno = u.seqno;
    r.feasible = feasible;
    r.requested = false;
    routes_it->second.insert(from, std::move(r));
  }
  routing_.update_route_selection(p, now);
  const route::Route* selected = routes_it->second.selected_route();
  if (!selected) return;
  // Neighbours whose seqno requests the selected route now satisfies get the update directly. That
  // route may come from another neighbour than the one just heard.
  for (const auto& requester : routing_.seqno_requests.try_solve(SourceKey{p, selected->router_id}, selected->seqno)) {
    routing_.schedule(p, Target::to_neighbor(requester), now, 1);
  }
}

void BabelNode::on_prefix_retraction(Instant now, const NeighborKey& from, const tlv::PrefixRetraction& r) {
  if (!connectivity_.neighbor(from)) return;
  auto it = routing_.remote_routes.find(r.prefix);
  if (it == routing_.remote_routes.end()) return;
  route::Route* route = it->second.find(from);
  if (!route) return;
  // The route is kept with an infinite metric instead of being erased, and maintain_routes drops
  // it once its expiry has passed.
  route->metric = kInfinity;
  routing_.update_route_selection(r.prefix, now);
}

void BabelNode::on_wildcard_retraction(Instant now, const NeighborKey& from) {
  if (!connectivity_.neighbor(from)) return;
  std::vector<Prefix> touched;
  for (auto& [prefix, routes] : routing_.remote_routes) {
    if (route::Route* r = routes.find(from)) {
      r->metric = kInfinity;
      touched.push_back(prefix);
    }
  }
  for (const auto& p : touched) routing_.update_route_selection(p, now);
}

// A request for another router's seqno is answered from the selected route when that is recent
// enough and finite, and otherwise recorded to be passed on. A request for this node's own id
// counts only for prefixes it originates.
void BabelNode::on_seqno_request(Instant now, const NeighborKey& from, const tlv::SeqnoRequest& request) {
  const Prefix& p = request.prefix;
  if (request.router_id != router_id_) {
    auto it = routing_.remote_routes.find(p);
    const route::Routes* routes = it == routing_.remote_routes.end() ? nullptr : &it->second;
    const route::Route* selected = routes ? routes->selected_route() : nullptr;
    if (selected && seqno_not_older(selected->seqno, request.seqno) && selected->total_metric() < kInfinity) {
      routing_.schedule(p, Target::to_neighbor(from), now, 1);
    } else {
      routing_.seqno_requests.register_remote_request(request, from, routes, now);
    }
    return;
  }
  if (!routing_.local_routes.contains(p)) return;
  // The seqno rises by one at most, however far ahead the request is: with seqno_ at 5, a request
  // for 9 gives 6. A request for 5 or older raises nothing but is still answered.
  if (seqno_newer(request.seqno, seqno_)) ++seqno_;
  routing_.schedule(p, Target::to_neighbor(from), now, 1);
}

// Neighbours are aged first, so that maintain_routes at the end sees which ones are gone and the
// current cost of those that remain.
void BabelNode::update(Instant now) {
  connectivity_.age_neighbors(now);
  routing_.sources.expire(now);
  routing_.seqno_requests.update(now);
  greet_new_neighbors(now);
  maintain_routes(now);
}

// Sends a new neighbour the local and selected routes straight away, so that it need not wait for
// the next full update.
void BabelNode::greet_new_neighbors(Instant now) {
  for (const auto& key : connectivity_.take_new_neighbors()) {
    const Target target = Target::to_neighbor(key);
    for (const auto& [p, _] : routing_.local_routes) routing_.schedule(p, target, now, 1);
    for (const auto& [p, routes] : routing_.remote_routes) {
      if (routes.selected_route()) routing_.schedule(p, target, now, 1);
    }
  }
}

void BabelNode::maintain_routes(Instant now) {
  const double factor = routing_.config.route_expiry_factor;
  for (auto& [p, routes] : routing_.remote_routes) {
    // A silent route leaves in two steps: its first expiry makes the metric infinite and starts a
    // second period, and the end of that erases it. With a factor of 3 and an interval of 16 s, a
    // route last updated at 0 is lost at 48 and erased at 96. Erasing before marking keeps a route
    // marked in this pass for the whole second period.
    std::erase_if(routes.routes, [&](const auto& e) { return now >= e.second.expiry && e.second.metric == kInfinity; });
    bool any_usable = false;
    for (auto& [key, r] : routes.routes) {
      if (now >= r.expiry) {
        r.metric = kInfinity;
        r.expiry = route::Route::calculate_expiry(now, r.interval, factor);
      }
      if (const Neighbor* n = connectivity_.neighbor(key)) {
        // `n` is the route's neighbour as it stands after ageing, so a changed or expired IHU cost
        // reaches the route here.
        r.cost = n->txcost;
      } else if (r.cost != kInfinity) {
        // The test makes this happen once for each loss of the neighbour. Without it every pass
        // would push the expiry forward and the route would never be erased.
        r.cost = kInfinity;
        r.expiry = route::Route::calculate_expiry(now, r.interval, factor);
      }
      if (r.feasible && r.total_metric() < kInfinity) any_usable = true;
    }
    // With no feasible route of finite metric left, waiting would not help: the unfeasible ones
    // become usable only through a newer seqno, so one is asked for from each source that has a
    // next seqno on record.
    if (!any_usable) {
      for (const auto& [_, r] : routes.routes) {
        if (r.feasible) continue;
        if (auto next = routing_.sources.get_next_seqno(p, r.router_id)) {
          routing_.seqno_requests.register_local_request(SourceKey{p, r.router_id}, *next, now);
        }
      }
    }
    // Runs last, as the erasures, expiries and cost changes above can each unseat the selected
    // route.
    if (routes.select()) routing_.schedule(p, Target::all(), now, 1);
  }
}

// Looks for a usable selected route first, then for a local one. If neither exists, the flag
// decides between an explicit retraction, wanted for scheduled updates, and nothing, wanted for
// full updates.
std::optional<Tlv> BabelNode::build_update(const Prefix& prefix, const Address& address,
                                           const InterfaceConfig& config, Instant now, bool retract_unknown) {
  const auto interval = wire_interval<decltype(tlv::Update{}.interval)>(config.full_update_interval);
  if (auto it = routing_.remote_routes.find(prefix); it != routing_.remote_routes.end()) {
    if (const route::Route* selected = it->second.selected_route()) {
      const std::uint16_t total = selected->total_metric();
      // A selected route always has a finite metric once selection has run; should one slip
      // through, it goes out as what it is on the wire, a retraction.
      if (total < kInfinity) {
        // Records what is about to be advertised, and later updates are judged feasible against it
        // in on_update. Sending without this step would loosen the check that keeps routes free of
        // loops.
        routing_.sources.maintain(SourceKey{prefix, selected->router_id}, selected->seqno, total, now);
        tlv::Update u{};
        u.interval = interval;
        u.router_id = selected->router_id;
        u.prefix = prefix;
        u.seqno = selected->seqno;
        // The metric sent includes the link to the chosen neighbour: 2 heard over a link of cost 1
        // goes out as 3.
        u.metric = total;
        u.next_hop = address;
        return Tlv{u};
      }
    }
  }
  if (auto it = routing_.local_routes.find(prefix); it != routing_.local_routes.end()) {
    tlv::Update u{};
    u.interval = interval;
    u.router_id = router_id_;
    u.prefix = prefix;
    u.seqno = seqno_;
    u.metric = it->second;
    u.next_hop = address;
    return Tlv{u};
  }
  if (!retract_unknown) return std::nullopt;
  tlv::PrefixRetraction r{};
  r.interval = wire_interval<decltype(r.interval)>(config.full_update_interval);
  r.prefix = prefix;
  r.next_hop = address;
  return Tlv{r};
}

void BabelNode::generate_pending_updates(Instant now, intent::Intents& intents) {
  auto& pending = routing_.pending_updates;
  // Entries that have been sent often enough stay at zero until the next call, which clears them
  // here.
  std::erase_if(pending, [](const auto& e) { return e.second.remaining == 0; });
  // One pass over the entries: each due one is built for the interfaces its target names.
  for (const auto& [key, entry] : pending) {
    if (entry.remaining == 0 || now < entry.due) continue;
    const Target& t = key.target;
    if (t.kind == Target::Kind::All) {
      for (auto& [address, iface] : connectivity_.interfaces()) {
        if (auto record = build_update(key.prefix, address, iface.config, now, true)) {
          intents.add_intent(Target::to_interface(address), std::move(*record));
        }
      }
    } else if (const connectivity::Interface* iface = connectivity_.interface(t.interface)) {
      if (auto record = build_update(key.prefix, t.interface, iface->config, now, true)) {
        intents.add_intent(t, std::move(*record));
      }
    }
  }
  // The countdown uses the same `now` and the same test as the pass above, so it touches exactly
  // the entries just handled, including those whose interface is gone. An entry with 3 sends, due
  // at 10 and repeated every 2 s, goes out at 10, 12 and 14 if polled then.
  for (auto& [_, entry] : pending) {
    if (entry.remaining == 0 || now < entry.due) continue;
    --entry.remaining;
    entry.due = now + routing_.config.ensured_message_interval;
  }
}

void BabelNode::generate_full_updates(Instant now, intent::Intents& intents) {
  for (const auto& address : connectivity_.take_due_full_updates(now)) {
    const connectivity::Interface* iface = connectivity_.interface(address);
    const Target target = Target::to_interface(address);
    for (const auto& [p, routes] : routing_.remote_routes) {
      // Prefixes without a selected route are left out of a full update; their retraction was
      // scheduled when the selection was lost.
      if (!routes.selected_route()) continue;
      if (auto record = build_update(p, address, iface->config, now, false)) intents.add_intent(target, std::move(*record));
    }
    for (const auto& [p, _] : routing_.local_routes) {
      tlv::Update u{};
      u.interval = wire_interval<decltype(u.interval)>(iface->config.full_update_interval);
      u.router_id = router_id_;
      u.prefix = p;
      u.seqno = seqno_;
      u.metric = routing_.local_routes.at(p);
      u.next_hop = address;
      intents.add_intent(target, Tlv{u});
    }
  }
}

void BabelNode::generate_route_requests(Instant now, intent::Intents& intents) {
  const double factor = routing_.config.route_expiry_factor;
  const double request_factor = routing_.config.route_request_factor;
  for (auto& [p, routes] : routing_.remote_routes) {
    for (auto& [key, r] : routes.routes) {
      if (r.requested) continue;
      // Says how long before expiry to ask. With a factor of 3, a request factor of 0.75 and an
      // interval of 16 s, the route lives 48 s and the request goes out from 36 s on, 12 s early.
      const Duration early = scale(factor * (1.0 - request_factor), r.interval);
      if (now < r.expiry - early) continue;
      // One request for each route until the next update from that neighbour clears the flag, or
      // every poll in the window would add another.
      r.requested = true;
      tlv::RouteRequest request{};
      request.prefix = p;
      intents.add_intent(Target::to_neighbor(key), Tlv{request});
    }
  }
}

// Moves the intents into the send queues: neighbour records to that neighbour's own queue,
// interface and global records to the multicast address where there is one. Intents for an address
// that is not a registered interface are dropped, since the loops walk the registered ones.
void BabelNode::distribute(intent::Intents& intents) {
  // Gives own_of something to refer to when an interface has no intents; enqueueing an empty list
  // creates no queue.
  static const std::vector<Tlv> none;
  auto own_of = [&](const Address& address) -> const std::vector<Tlv>& {
    auto it = intents.interfaces.find(address);
    return it == intents.interfaces.end() ? none : it->second.interface;
  };
  bool unicast_own = false;
  for (auto& [address, iface] : connectivity_.interfaces()) {
    auto it = intents.interfaces.find(address);
    if (it == intents.interfaces.end()) continue;
    for (const auto& [neighbor, records] : it->second.neighbors) iface.enqueue_messages(neighbor, records);
    if (!iface.config.multicast_address && !it->second.interface.empty()) unicast_own = true;
  }
  for (auto& [address, iface] : connectivity_.interfaces()) {
    if (!iface.config.multicast_address) continue;
    iface.enqueue_messages(*iface.config.multicast_address, own_of(address));
    iface.enqueue_messages(*iface.config.multicast_address, intents.global);
  }
  // An interface without multicast sends its own and the global records to each of its
  // neighbours: each neighbour once, through its interface's entry, rather than every neighbour
  // for each interface, which costs the square of the neighbours where each has an interface of
  // its own (an L2 session each). A poll with nothing for them, the usual one, skips the walk.
  if (!unicast_own && intents.global.empty()) return;
  for (const auto& [key, n] : connectivity_.neighbors()) {
    connectivity::Interface* iface = connectivity_.interface(key.interface);
    if (!iface || iface->config.multicast_address) continue;
    iface->enqueue_messages(n.address, own_of(key.interface));
    iface->enqueue_messages(n.address, intents.global);
  }
}

// The state is brought up to date before anything is built from it. Hellos and IHUs go straight
// into the queues, ahead of the intents that distribute adds last, so a receiver that has not met
// this node yet hears the hello before the updates it would otherwise ignore.
void BabelNode::enqueue_messages(Instant now) {
  update(now);
  connectivity_.generate_hellos(now);
  connectivity_.generate_ihus(now);
  intent::Intents intents;
  generate_pending_updates(now, intents);
  generate_full_updates(now, intents);
  for (auto& request : routing_.seqno_requests.take_due_local(now)) intents.add_intent(Target::all(), Tlv{request});
  for (auto& [neighbor, request] : routing_.seqno_requests.take_outgoing()) {
    // Passed-on requests go to one chosen neighbour each, while this node's own go out on all
    // interfaces.
    intents.add_intent(Target::to_neighbor(neighbor), Tlv{request});
  }
  generate_route_requests(now, intents);
  distribute(intents);
}

// Returns at most one packet, so the caller repeats the call until the optional comes back empty.
// Each call also fills the queues of every other interface with what is due.
std::expected<std::optional<Transmit>, TransmitError> BabelNode::poll_transmit_by_interface(Instant now,
                                                                                             const Address& interface,
                                                                                             std::size_t mtu) {
  if (mtu < kMinimumMtu) return mtu_too_small(mtu);
  enqueue_messages(now);
  return connectivity_.poll_transmit_by_interface(interface, mtu);
}

std::expected<std::optional<Transmit>, TransmitError> BabelNode::poll_transmit_by_neighbor(Instant now,
                                                                                            const NeighborKey& key,
                                                                                            std::size_t mtu) {
  if (mtu < kMinimumMtu) return mtu_too_small(mtu);
  enqueue_messages(now);
  return connectivity_.poll_transmit_by_neighbor(key, mtu);
}

// Takes what is already queued without a `now`, so nothing new is generated. It suits fetching the
// remaining packets after a poll has filled the queues.
std::expected<std::optional<Transmit>, TransmitError> BabelNode::drain_next_by_neighbor(const NeighborKey& key,
                                                                                         std::size_t mtu) {
  if (mtu < kMinimumMtu) return mtu_too_small(mtu);
  return connectivity_.poll_transmit_by_neighbor(key, mtu);
}

// Lists learned prefixes only, each with the interface and neighbour to send through; local routes
// do not appear. The metric check drops a selected route whose neighbour or route was lost since
// the last selection.
std::unordered_map<Prefix, NeighborKey, PrefixHash> BabelNode::get_route_table() const {
  std::unordered_map<Prefix, NeighborKey, PrefixHash> table;
  for (const auto& [p, routes] : routing_.remote_routes) {
    const route::Route* selected = routes.selected_route();
    if (selected && selected->total_metric() < kInfinity) table.emplace(p, *routes.selected);
  }
  return table;
}

}  // namespace zelto::babel_proto
