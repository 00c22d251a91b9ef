/*
 * Builds the own record from the local state, decides which records are still alive, and compares
 * a new list with the previous one. For records read from the store, stamping those ahead of the
 * clock has to come before merging, because the liveness test measures age from that stamp. The
 * stamp table is the one thing remembered between calls; the caller passes in the time and the
 * time-to-live.
 */
#include "presence/multihop_record.h"

#include <algorithm>

namespace zelto::presence {

bool MultihopPeerV3::is_ttl_unexpired(std::chrono::milliseconds ttl, std::uint64_t now) const {
  const std::uint64_t from = effective_time();
  // The subtraction is unsigned, so a start later than `now` must give age 0 instead of wrapping
  // to a huge age.
  const std::uint64_t age = now > from ? now - from : 0;
  // The sign check comes first because a negative time-to-live would become huge in the cast. The
  // limit is exclusive: with 60000 ms, age 59999 is alive and 60000 is expired.
  return ttl.count() > 0 && age < static_cast<std::uint64_t>(ttl.count());
}

ChangeCategories MultihopPeerV3::change_categories(const MultihopPeerV3& a, const MultihopPeerV3& b,
                                                   std::chrono::milliseconds ttl, std::uint64_t now) {
  ChangeCategories out;
  out.rich_peer = a.n != b.n || a.u != b.u || a.p != b.p || a.f != b.f || a.d != b.d || a.i != b.i || a.r != b.r ||
                  a.o != b.o;
  // Both records are judged at the same `now`. `t` itself is not compared, so a keep-alive rewrite
  // reports nothing unless the older copy had expired meanwhile.
  out.link_state = a.c != b.c || a.is_ttl_unexpired(ttl, now) != b.is_ttl_unexpired(ttl, now);
  return out;
}

MultihopPeerV3 multihop_update_from_state(const local::State& state, std::uint64_t now) {
  MultihopPeerV3 out;
  out.t = now;
  for (const auto& [id, peer] : state.peers()) {
    // The network id is the map key below, so a peer without one cannot be entered.
    if (!peer.announce || !peer.announce->network_id || !peer.peer_key) continue;
    PeerConnections pc;
    pc.p = *peer.peer_key;
    const bool tarvo = peer.is_tarvo.value_or(false);
    for (const auto& [kind, map] : peer.connections) {
      std::optional<std::uint64_t> earliest;
      bool elected = false;
      for (const auto& [key, c] : map) {
        elected |= c.elected.value;
        // Connections of one kind collapse into one slot with the earliest stamp of those that are
        // up: 2000 and 1000 give 1000.
        if (c.connected.value) earliest = std::min(earliest.value_or(c.connected.timestamp), c.connected.timestamp);
      }
      // A kind with nothing connected leaves its slot empty, yet the peer keeps its entry.
      if (!earliest) continue;
      pc.slot(tarvo ? Slot::h : slot_of(kind)) = ConnectionInfo{*earliest, ConnectionInfo::kMtu, elected};
    }
    out.c.peers[peer.announce->network_id->id] = std::move(pc);
  }
  const local::LocalPeer& lp = state.local_peer();
  out.d = lp.announce.device_name;
  out.n = lp.announce.network_id.id;
  out.o = lp.announce.os;
  out.r.o = lp.announce.outer_protocol_version;
  out.r.d = lp.sdk_version;
  out.r.n = static_cast<std::uint32_t>(state.local_protocol_version().start);
  out.r.x = static_cast<std::uint32_t>(state.local_protocol_version().end);
  if (lp.peer_info) out.p = lp.peer_info->to_encoded_vec();
  if (lp.identity_service_info) out.f = lp.identity_service_info->to_encoded_vec();
  out.u = lp.reserved_text;
  out.i = lp.reserved_map;
  out.peer_key = lp.peer_key();
  return out;
}

void AheadOfClock::stamp(std::vector<MultihopPeerV3>& records, std::uint64_t now) {
  std::map<base::PeerPubkey, std::pair<std::uint64_t, std::uint64_t>> kept;
  for (auto& rec : records) {
    if (rec.t <= now) {
      rec.first_seen_ahead.reset();
      continue;
    }
    std::uint64_t first = now;
    // The same `t` keeps its first reading time, while a different `t` counts as a new write and
    // starts at `now`. The minimum keeps the stamp from lying in the future if the local clock was
    // set back.
    if (auto it = seen_.find(rec.peer_key); it != seen_.end() && it->second.first == rec.t) {
      first = std::min(it->second.second, now);
    }
    rec.first_seen_ahead = first;
    kept.insert_or_assign(rec.peer_key, std::make_pair(rec.t, first));
  }
  // Replacing the whole table forgets absent peers and those the clock has caught up with.
  seen_ = std::move(kept);
}

namespace {

// Sorted by key, one record per key, the later one winning.
std::vector<MultihopPeerV3> by_key(std::vector<MultihopPeerV3> records) {
  // The sort must be stable: equal keys stay in input order, which lets the later record win
  // below.
  std::stable_sort(records.begin(), records.end(),
                   [](const MultihopPeerV3& a, const MultihopPeerV3& b) { return a.peer_key < b.peer_key; });
  std::vector<MultihopPeerV3> out;
  for (auto& r : records) {
    if (!out.empty() && out.back().peer_key == r.peer_key) {
      out.back() = std::move(r);
    } else {
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

ProcessedRecords process_records(std::vector<MultihopPeerV3> previous, std::vector<MultihopPeerV3> current,
                                 std::chrono::milliseconds ttl, std::uint64_t now) {
  auto prev = by_key(std::move(previous));
  // Only the new records are filtered. One that expired since the last call is still in `prev`, so
  // the sizes differ and both categories are reported.
  std::erase_if(current, [&](const MultihopPeerV3& r) { return !r.is_ttl_unexpired(ttl, now); });
  auto cur = by_key(std::move(current));
  ProcessedRecords out;
  if (prev.size() != cur.size()) {
    out.categories.mark_all();
  } else {
    for (std::size_t k = 0; k < cur.size(); ++k) {
      // Both lists are sorted by unique key, so equal positions must hold equal keys. One peer
      // leaving as another arrives keeps the size but shows up here.
      if (prev[k].peer_key != cur[k].peer_key) {
        out.categories.mark_all();
        break;
      }
      out.categories |= MultihopPeerV3::change_categories(prev[k], cur[k], ttl, now);
    }
  }
  out.list = std::move(cur);
  return out;
}

}  // namespace zelto::presence
