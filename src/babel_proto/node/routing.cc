/*
 * Picks one route per prefix, checks advertised routes against the best (seqno, metric) stored per
 * source, and holds seqno requests until they are sent, answered or dropped. Nothing here reads a
 * clock or sends: callers pass `now`, collect requests with take_due_local and take_outgoing, and
 * must call expire and update to drop old entries. Forwarding reads the routes and their selection
 * to pick a neighbour, so it sees whatever the last select() left.
 */
#include "babel_proto/node/routing.h"

#include <algorithm>
#include <tuple>

namespace zelto::babel_proto::routing::route {

// The pointer leads into the vector, so inserting a new key may invalidate it.
Route* Routes::find(const NeighborKey& key) {
  for (auto& [k, r] : routes) {
    if (k == key) return &r;
  }
  return nullptr;
}

const Route* Routes::find(const NeighborKey& key) const {
  for (const auto& [k, r] : routes) {
    if (k == key) return &r;
  }
  return nullptr;
}

Route& Routes::insert(const NeighborKey& key, Route route) {
  // Overwriting in place keeps one entry per key and its position, which decides ties. The
  // selection is not re-evaluated here; that takes a call to select().
  if (Route* r = find(key)) return *r = std::move(route);
  return routes.emplace_back(key, std::move(route)).second;
}

bool Routes::select() {
  const std::pair<NeighborKey, Route>* best = nullptr;
  for (const auto& entry : routes) {
    const Route& r = entry.second;
    if (!r.feasible || r.total_metric() >= kInfinity) continue;
    // Strict comparison keeps the first route met when totals are equal.
    if (!best || r.total_metric() < best->second.total_metric()) best = &entry;
  }
  if (!best) {
    // With no feasible finite route the selection is cleared even if the selected route is still
    // finite; true is returned only if there was one to clear.
    if (!selected) return false;
    selected.reset();
    return true;
  }
  const Route* current = selected_route();
  // A selected key whose route is gone or retracted counts as infinity, so any candidate beats it.
  const std::uint16_t cur = current ? current->total_metric() : kInfinity;
  // The current route's feasibility is not looked at: an unfeasible selected route with total 2
  // stays against a feasible one with total 6.
  if (best->second.total_metric() >= cur) return false;
  selected = best->first;
  return true;
}

}  // namespace zelto::babel_proto::routing::route

namespace zelto::babel_proto::routing::source {

const SourceEntry* SourceTable::find(const SourceKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::uint16_t> SourceTable::get_next_seqno(const Prefix& prefix, RouterId router_id) const {
  const SourceEntry* e = find(SourceKey{prefix, router_id});
  if (!e) return std::nullopt;
  // The addition is done in int, so the cast wraps the sequence: 0xFFFF gives 0.
  return static_cast<std::uint16_t>(e->seqno + 1);
}

bool SourceTable::is_feasible(const SourceKey& key, std::uint16_t seqno, std::uint16_t metric) const {
  if (metric == kInfinity) return true;
  const SourceEntry* e = find(key);
  if (!e) return true;
  // With (1, 5) stored, (1, 4) passes and (1, 5) does not, while (2, 900) passes because a newer
  // seqno outweighs the metric.
  return seqno_newer(seqno, e->seqno) || (seqno == e->seqno && metric < e->metric);
}

void SourceTable::maintain(const SourceKey& key, std::uint16_t seqno, std::uint16_t metric, Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(key, SourceEntry{now + keepalive_, seqno, metric});
    return;
  }
  SourceEntry& e = it->second;
  // Same test as in is_feasible. The expiry moves only when the distance is replaced, so repeating
  // an equal or worse one does not prolong the entry.
  if (seqno_newer(seqno, e.seqno) || (seqno == e.seqno && metric < e.metric)) {
    e.seqno = seqno;
    e.metric = metric;
    e.expiry = now + keepalive_;
  }
}

void SourceTable::expire(Instant now) {
  std::erase_if(entries_, [&](const auto& e) { return now >= e.second.expiry; });
}

void SourceTable::set_keepalive(Duration keepalive) {
  if (keepalive == keepalive_) return;
  // Needs the old keepalive, so keepalive_ is overwritten only after the loop. Going from 180 s to
  // 200 s moves an expiry of 280 s to 300 s.
  for (auto& [_, e] : entries_) e.expiry = shift(e.expiry, keepalive_, keepalive);
  keepalive_ = keepalive;
}

}  // namespace zelto::babel_proto::routing::source

namespace zelto::babel_proto::routing::seqno_request {

// Local entries already registered keep their hop count and remaining sends; the new interval
// applies to them from their next send, since it is read then.
void PendingSeqnoTable::set_config(Duration resend_interval, std::uint8_t start_hop_count, std::uint8_t send_count) {
  resend_interval_ = resend_interval;
  start_hop_count_ = start_hop_count;
  send_count_ = send_count;
}

void PendingSeqnoTable::register_local_request(const SourceKey& key, std::uint16_t seqno, Instant now) {
  // An existing entry is left untouched, even for a different seqno, until try_solve or update
  // removes it. A new one is due at once because next_send is `now`.
  local_.try_emplace(key, LocalEntry{now, seqno, start_hop_count_, send_count_});
}

void PendingSeqnoTable::register_remote_request(const tlv::SeqnoRequest& request, const NeighborKey& requester,
                                                const route::Routes* routes, Instant now) {
  // The hop count drops by one on forwarding, so 2 goes out as 1 and 1 would go out as 0.
  if (request.hop_count < 2) return;
  const SourceKey key{request.prefix, request.router_id};
  auto [it, created] = forwarded_.try_emplace(key);
  ForwardedEntry& entry = it->second;
  if (created) {
    entry.asked = std::deque<NeighborKey>();
    entry.expiry = now + kForwardedLifetime;
  }
  // Recorded before a neighbour is sought, so try_solve can still answer this requester when
  // `routes` is null or no route qualifies.
  entry.requesters.emplace_back(request.seqno, requester);
  if (routes) {
    std::optional<NeighborKey> sel;
    if (const route::Route* s = routes->selected_route(); s && s->total_metric() < kInfinity) sel = routes->selected;
    const NeighborKey* chosen = nullptr;
    std::tuple<bool, bool, bool> chosen_rank{};
    for (const auto& [k, r] : routes->routes) {
      if (k == requester || r.total_metric() >= kInfinity) continue;
      const bool not_asked = std::find(entry.asked.begin(), entry.asked.end(), k) == entry.asked.end();
      // Tuples compare left to right: a feasible route already asked, (true, false, false), beats
      // an unfeasible one that is unasked and selected, (false, true, true).
      const std::tuple<bool, bool, bool> rank{r.feasible, not_asked, sel && *sel == k};
      // Among equal ranks the route met last wins.
      if (!chosen || rank >= chosen_rank) {
        chosen = &k;
        chosen_rank = rank;
      }
    }
    if (chosen) {
      entry.outgoing.push_back(Outgoing{*chosen, request.seqno, static_cast<std::uint8_t>(request.hop_count - 1)});
      // Remembered for the life of the entry, so a repeated request goes to another equally
      // feasible neighbour if one is left.
      entry.asked.push_back(*chosen);
    }
  }
  entry.expiry = now + kForwardedLifetime;
}

void PendingSeqnoTable::update(Instant now) {
  // The last send leaves the entry in place with a count of 0; once it is dropped here the key can
  // be registered again.
  std::erase_if(local_, [](const auto& e) { return e.second.remaining == 0; });
  std::erase_if(forwarded_, [&](const auto& e) { return now >= e.second.expiry || e.second.requesters.empty(); });
}

std::vector<NeighborKey> PendingSeqnoTable::try_solve(const SourceKey& key, std::uint16_t seqno) {
  if (auto l = local_.find(key); l != local_.end() && seqno_not_older(seqno, l->second.seqno)) local_.erase(l);
  std::vector<NeighborKey> satisfied;
  auto f = forwarded_.find(key);
  if (f == forwarded_.end()) return satisfied;
  std::vector<std::pair<std::uint16_t, NeighborKey>> rest;
  for (auto& [s, who] : f->second.requesters) {
    // Equal or older requests are satisfied: seqno 5 answers requests for 3 and 5 and leaves one
    // for 6. An entry emptied this way stays until the next update.
    if (!seqno_newer(s, seqno)) {
      satisfied.push_back(who);
    } else {
      rest.emplace_back(s, who);
    }
  }
  f->second.requesters = std::move(rest);
  return satisfied;
}

std::vector<tlv::SeqnoRequest> PendingSeqnoTable::take_due_local(Instant now) {
  std::vector<tlv::SeqnoRequest> due;
  for (auto& [key, e] : local_) {
    if (now < e.next_send || e.remaining == 0) continue;
    --e.remaining;
    // Counted from the actual send, so a late call delays later sends instead of bunching them.
    e.next_send = now + resend_interval_;
    tlv::SeqnoRequest r{};
    r.router_id = key.router_id;
    r.prefix = key.prefix;
    r.seqno = e.seqno;
    r.hop_count = e.hop_count;
    due.push_back(r);
  }
  return due;
}

std::vector<std::pair<NeighborKey, tlv::SeqnoRequest>> PendingSeqnoTable::take_outgoing() {
  std::vector<std::pair<NeighborKey, tlv::SeqnoRequest>> out;
  for (auto& [key, e] : forwarded_) {
    for (const auto& o : e.outgoing) {
      tlv::SeqnoRequest r{};
      r.router_id = key.router_id;
      r.prefix = key.prefix;
      r.seqno = o.seqno;
      r.hop_count = o.hop_count;
      out.emplace_back(o.neighbor, r);
    }
    // Clearing makes each request go out once; requesters and asked neighbours stay for later
    // calls.
    e.outgoing.clear();
  }
  return out;
}

const LocalEntry* PendingSeqnoTable::local(const SourceKey& key) const {
  auto it = local_.find(key);
  return it == local_.end() ? nullptr : &it->second;
}

const ForwardedEntry* PendingSeqnoTable::forwarded(const SourceKey& key) const {
  auto it = forwarded_.find(key);
  return it == forwarded_.end() ? nullptr : &it->second;
}

}  // namespace zelto::babel_proto::routing::seqno_request

namespace zelto::babel_proto::intent {

void Intents::add_intent(const Target& target, Tlv record) {
  switch (target.kind) {
    case Target::Kind::All: global.push_back(std::move(record)); break;
    // Indexing creates the missing interface or neighbour entry, so the first record for a target
    // needs no setup.
    case Target::Kind::Interface: interfaces[target.interface].interface.push_back(std::move(record)); break;
    case Target::Kind::Neighbor:
      interfaces[target.interface].neighbors[target.neighbor].push_back(std::move(record));
      break;
  }
}

}  // namespace zelto::babel_proto::intent
