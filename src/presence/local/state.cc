/*
 * Keeps one record per remote peer and the indices that lead to it from a connection id, network
 * id or key. State::entry collects the matching records, and Entry::into_mut creates one, returns
 * the one found, or folds several into the first. After a record's connections, announce or key
 * change, refresh_peer_indices must run so that lookups follow; it also deletes a record that has
 * no connections left. Ended connections are remembered up to a limit, and beyond it a watermark
 * stands in for the smallest ids.
 */
#include "presence/local/state.h"

#include <algorithm>
#include <cstring>

#include "logging/panic.h"

namespace zelto::presence::local {

// Each byte is mixed in by xor and then multiplication, so the order of bytes matters as well as
// their values. An empty key hashes to the start value.
std::size_t PeerKeyHash::operator()(const base::PeerPubkey& k) const noexcept {
  std::size_t h = 1469598103934665603ull;
  for (auto b : k.bytes()) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Takes the leading bytes as they are, since record ids are random and need no further mixing. Ids
// that share those bytes merely collide, because the map still compares them in full.
std::size_t UuidHash::operator()(const types::Uuid& u) const noexcept {
  std::size_t h;
  std::memcpy(&h, u.data(), sizeof h);
  return h;
}

bool ImmediatePeer::is_connected() const {
  for (const auto& [kind, map] : connections) {
    for (const auto& [key, c] : map) {
      if (c.connected.value) return true;
    }
  }
  return false;
}

// Counts disconnected entries too, so a remembered link that is down still keeps its record from
// being deleted by refresh_peer_indices.
std::size_t ImmediatePeer::connection_count() const {
  std::size_t n = 0;
  for (const auto& [kind, map] : connections) n += map.size();
  return n;
}

bool ImmediatePeer::update_connection_status(TransportId transport_id, ConnectionId connection_id,
                                             transports::LegacyTransport transport_type, std::uint64_t now) {
  auto& map = connections[transport_from_legacy(transport_type)];
  auto it = map.find({transport_id, connection_id});
  // Returns true only if the link was down and the stamp isn't older. With connected at {false,
  // 100}, a call at 90 changes nothing, while one at 100 wins the tie.
  if (it != map.end()) return it->second.connected.merge({true, now});
  map.emplace(ConnectionKey{transport_id, connection_id}, ConnectionState{{false, now}, {true, now}, transport_type});
  return true;
}

// Visits every connection, so electing one clears the others; with elected false all are cleared,
// whatever id is given. Only the connection id is compared, so the transport id plays no part.
bool ImmediatePeer::set_virt_conn_elected(bool elected, ConnectionId connection_id, std::uint64_t now) {
  bool changed = false;
  for (auto& [kind, map] : connections) {
    for (auto& [key, c] : map) {
      bool value = elected && key.second == connection_id;
      changed |= c.elected.merge({value, now});
      // An elected link must be up, so election also marks it connected.
      if (value && !c.connected.value) changed |= c.connected.merge({true, now});
    }
  }
  return changed;
}

bool merge_announce_with_name_policy(transports::RemoteHelloAnnounce& existing,
                                     const transports::RemoteHelloAnnounce& incoming, bool force_name) {
  // Fields the incoming announce lacks keep their old values; an announce never clears anything.
  transports::RemoteHelloAnnounce merged = existing;
  if (incoming.outer_protocol_version) merged.outer_protocol_version = incoming.outer_protocol_version;
  if (incoming.network_id) merged.network_id = incoming.network_id;
  if (incoming.os) merged.os = incoming.os;
  bool changed = merged.outer_protocol_version != existing.outer_protocol_version ||
                 merged.network_id != existing.network_id || merged.os != existing.os;
  if (!existing.device_name) {
    merged.device_name = incoming.device_name;
    changed |= incoming.device_name.has_value();
  } else if (incoming.device_name) {
    const std::string& old_name = *existing.device_name;
    const std::string& new_name = *incoming.device_name;
    // With "Living room" held, an incoming "Living" is taken for a cut-off copy and dropped, while
    // "Kitchen" or "Living room 2" replaces it. With force_name, "Living" would replace it too.
    bool truncation = !force_name && new_name.size() < old_name.size() && old_name.starts_with(new_name);
    if (!truncation) {
      changed |= new_name != old_name;
      merged.device_name = new_name;
    }
  }
  existing = std::move(merged);
  return changed;
}

// The kind is worked out before the ids are moved from, which relies on kind_ being declared ahead
// of candidates_.
Entry::Entry(State& state, std::vector<types::Uuid> candidates)
    : state_(&state),
      kind_(candidates.empty()       ? Kind::Vacant
            : candidates.size() == 1 ? Kind::OccupiedSingle
                                     : Kind::OccupiedMultiple),
      candidates_(std::move(candidates)) {}

namespace {

// A transport the survivor lacks is moved over whole. Where both hold the same connection, the
// later stamp decides each register. The duplicate is left partly emptied, so it must be discarded
// afterwards.
void fold_connections(ImmediatePeer& survivor, ImmediatePeer& duplicate) {
  for (auto& [kind, map] : duplicate.connections) {
    auto it = survivor.connections.find(kind);
    if (it == survivor.connections.end()) {
      survivor.connections.emplace(kind, std::move(map));
      continue;
    }
    for (auto& [key, c] : map) {
      auto existing = it->second.find(key);
      if (existing == it->second.end()) {
        it->second.emplace(key, c);
      } else {
        existing->second.elected.merge(c.elected);
        existing->second.connected.merge(c.connected);
      }
    }
  }
}

}  // namespace

// Call this once per Entry, before the state changes otherwise: the candidate ids aren't looked up
// again, and a second call after a fold panics on the first erased duplicate.
ImmediatePeer& Entry::into_mut() {
  State& s = *state_;
  switch (kind_) {
    case Kind::Vacant: {
      // The new record has no connections and no index entries yet. The caller must add a
      // connection before refresh_peer_indices, which would otherwise delete it.
      ImmediatePeer p;
      p.id = types::random_uuid_v4();
      while (s.peers_.contains(p.id)) p.id = types::random_uuid_v4();
      return s.peers_.emplace(p.id, std::move(p)).first->second;
    }
    case Kind::OccupiedSingle: {
      auto it = s.peers_.find(candidates_.front());
      if (it == s.peers_.end()) zelto::panic("Entry::OccupiedSingle peer was missing");
      return it->second;
    }
    case Kind::OccupiedMultiple:
      break;
  }
  const types::Uuid survivor_id = candidates_.front();
  for (std::size_t i = 1; i < candidates_.size(); ++i) {
    auto dup_it = s.peers_.find(candidates_[i]);
    if (dup_it == s.peers_.end()) zelto::panic("Entry::OccupiedMultiple duplicate peer was missing");
    ImmediatePeer duplicate = std::move(dup_it->second);
    s.peers_.erase(dup_it);
    auto surv_it = s.peers_.find(survivor_id);
    if (surv_it == s.peers_.end()) zelto::panic("Entry::OccupiedMultiple survivor peer was missing");
    ImmediatePeer& survivor = surv_it->second;
    if (!survivor.announce) {
      survivor.announce = duplicate.announce;
    } else if (duplicate.announce) {
      // The duplicate counts as the incoming side, so its network id and OS replace the survivor's
      // where present, but a truncated name doesn't.
      merge_announce_with_name_policy(*survivor.announce, *duplicate.announce, false);
    }
    if (duplicate.protocol_version) merge_into(survivor.protocol_version, *duplicate.protocol_version);
    if (duplicate.sdk_version) merge_into(survivor.sdk_version, *duplicate.sdk_version);
    fold_connections(survivor, duplicate);
    s.remove_peer_indices(duplicate.id);
  }
  // The duplicates' entries are gone by now, and this points the inherited connection ids and
  // network id at the survivor.
  s.refresh_peer_indices(survivor_id);
  auto it = s.peers_.find(survivor_id);
  if (it == s.peers_.end()) zelto::panic("Entry::OccupiedMultiple survivor peer was missing");
  return it->second;
}

State::State(LocalPeer local_peer, VersionRange local_protocol_version)
    : local_peer_(std::move(local_peer)), local_protocol_version_(local_protocol_version) {}

// The pointer stays valid while other records come and go, but not once this record is erased,
// which refresh_peer_indices may do.
ImmediatePeer* State::peer(const types::Uuid& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

// The order sets who survives a fold: key match first, then network id, then connection. If key
// and connection lead to A and the network id to B, the candidates are A, B and B is folded into
// A. A null argument skips its lookup.
Entry State::entry(ConnectionId connection_id, const transports::RemoteHelloAnnounce* announce,
                   const base::PeerPubkey* peer_key) {
  std::vector<types::Uuid> candidates;
  auto add = [&](const types::Uuid& id) {
    if (std::find(candidates.begin(), candidates.end(), id) == candidates.end()) candidates.push_back(id);
  };
  if (peer_key) {
    if (auto it = peer_key_index_.find(*peer_key); it != peer_key_index_.end()) add(it->second);
  }
  if (announce && announce->network_id) {
    if (auto it = network_id_index_.find(announce->network_id->id); it != network_id_index_.end()) add(it->second);
  }
  if (auto it = connection_index_.find(connection_id); it != connection_index_.end()) add(it->second);
  return Entry(*this, std::move(candidates));
}

// Uses the keys noted at the last refresh, so it works even after the record is gone. An entry
// that another peer has since taken over points to a different id and is left alone.
void State::remove_peer_indices(const types::Uuid& id) {
  auto node = peer_index_keys_.extract(id);
  if (node.empty()) return;
  const IndexKeys& keys = node.mapped();
  for (const auto& c : keys.connection_ids) {
    if (auto it = connection_index_.find(c); it != connection_index_.end() && it->second == id)
      connection_index_.erase(it);
  }
  if (keys.network_id) {
    if (auto it = network_id_index_.find(*keys.network_id); it != network_id_index_.end() && it->second == id)
      network_id_index_.erase(it);
  }
  if (keys.peer_key) {
    if (auto it = peer_key_index_.find(*keys.peer_key); it != peer_key_index_.end() && it->second == id)
      peer_key_index_.erase(it);
  }
}

namespace {

template <class Map, class Key>
void reindex(Map& index, const std::optional<Key>& old_key, const std::optional<Key>& new_key,
             const types::Uuid& id) {
  if (old_key && new_key && *old_key == *new_key) {
    // Written even when the key is unchanged, so a peer regains an entry that another one took;
    // the last refresh wins.
    index[*new_key] = id;
    return;
  }
  if (old_key) {
    if (auto it = index.find(*old_key); it != index.end() && it->second == id) index.erase(it);
  }
  if (new_key) index[*new_key] = id;
}

}  // namespace

// Pass an id that doesn't live inside the record or an index, since both may be erased before the
// id is last used.
void State::refresh_peer_indices(const types::Uuid& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    remove_peer_indices(id);
    return;
  }
  ImmediatePeer& p = it->second;
  if (p.connection_count() == 0) {
    peers_.erase(it);
    remove_peer_indices(id);
    return;
  }
  IndexKeys fresh;
  for (const auto& [kind, map] : p.connections) {
    for (const auto& [key, c] : map) fresh.connection_ids.insert(key.second);
  }
  if (p.announce && p.announce->network_id) fresh.network_id = p.announce->network_id->id;
  fresh.peer_key = p.peer_key;

  IndexKeys old;
  // The old keys tell which entries to drop, so those still in use are overwritten in place.
  if (auto node = peer_index_keys_.extract(id); !node.empty()) old = std::move(node.mapped());
  for (const auto& c : old.connection_ids) {
    if (fresh.connection_ids.contains(c)) continue;
    if (auto ci = connection_index_.find(c); ci != connection_index_.end() && ci->second == id)
      connection_index_.erase(ci);
  }
  for (const auto& c : fresh.connection_ids) connection_index_[c] = id;
  reindex(network_id_index_, old.network_id, fresh.network_id, id);
  reindex(peer_key_index_, old.peer_key, fresh.peer_key, id);
  peer_index_keys_[id] = std::move(fresh);
}

// Returns whether the limit forced an id out. If ids 1 to 4097 end in turn, the last call drops 1
// and sets the watermark to 1.
bool State::record_terminal_connection(ConnectionId connection_id, TransportId transport_id) {
  terminal_transports_[connection_id] = transport_id;
  terminal_connections_.insert(connection_id);
  if (terminal_connections_.size() <= kTerminalLimit) return false;
  const ConnectionId c = *terminal_connections_.begin();
  terminal_connections_.erase(terminal_connections_.begin());
  // The maximum keeps the watermark from falling: with it at 10, a late id 3 may be dropped at
  // once and the watermark stays 10.
  terminal_watermark_ = terminal_watermark_ ? std::max(*terminal_watermark_, c) : c;
  terminal_transports_.erase(c);
  disconnected_client_connections_.erase(c);
  pending_links_.erase(c);
  if (auto it = connection_index_.find(c); it != connection_index_.end()) {
    // Copied because the refresh below can erase the index entry it came from.
    const types::Uuid owner = it->second;
    if (ImmediatePeer* p = peer(owner)) {
      for (auto& [kind, map] : p->connections) {
        std::erase_if(map, [&](const auto& kv) { return kv.first.second == c; });
      }
    }
    refresh_peer_indices(owner);
  }
  return true;
}

// An id at or below the watermark counts as ended though it is no longer in the set. A join still
// passes if the connection is indexed and not listed as a disconnected client connection.
bool State::terminal_connection_blocks_join(ConnectionId connection_id) const {
  bool terminal = terminal_connections_.contains(connection_id) ||
                  (terminal_watermark_ && connection_id <= *terminal_watermark_);
  if (!terminal) return false;
  return !connection_index_.contains(connection_id) || disconnected_client_connections_.contains(connection_id);
}

std::vector<ConnectionKey> State::reap_superseded_client_connections_in_transport(const types::Uuid& id,
                                                                                  Transport transport,
                                                                                  ConnectionId kept) {
  ImmediatePeer* p = peer(id);
  if (!p) return {};
  auto kind = p->connections.find(transport);
  if (kind == p->connections.end()) return {};
  // Nothing is reaped unless the kept connection is up, so a peer doesn't lose its old links to a
  // replacement that isn't connected.
  bool kept_connected = std::any_of(kind->second.begin(), kind->second.end(), [&](const auto& kv) {
    return kv.first.second == kept && kv.second.connected.value;
  });
  if (!kept_connected) return {};
  std::vector<ConnectionKey> reaped;
  for (const auto& [key, c] : kind->second) {
    if (key.second != kept && disconnected_client_connections_.contains(key.second)) reaped.push_back(key);
  }
  // Erasing waits for this second pass because it would invalidate the iterator of the loop above.
  // The connection index still names the reaped ids until refresh_peer_indices runs for this peer.
  for (const auto& key : reaped) {
    for (auto& [k, map] : p->connections) map.erase(key);
    disconnected_client_connections_.erase(key.second);
    pending_links_.erase(key.second);
  }
  return reaped;
}

// Doesn't enforce the limit itself; trim_pending_links does, and it can drop the entry just
// created if that has the smallest id. Otherwise the reference stays valid.
PendingLink& State::pending_link(ConnectionId connection_id) { return pending_links_[connection_id]; }

void State::trim_pending_links() {
  while (pending_links_.size() > kPendingLinkLimit) pending_links_.erase(pending_links_.begin());
}

}  // namespace zelto::presence::local
