/*
 * Builds the presence graph seen from the local peer and writes it as JSON. presence_graph first
 * turns connected peers from the local state into nodes, then adds or merges nodes from multihop
 * records, then walks outward from the local peer and drops edges the far end does not list and
 * nodes it cannot reach. Both sources become GraphPeer values, so that merge_peers can fill gaps
 * in one from the other. Edges are built in the same form whichever end reports them, which the
 * walk depends on.
 */
#include "presence/graph.h"

#include <boost/json.hpp>

namespace zelto::presence {

namespace {

// Missing info and info that fails to parse both give an empty map, so an unreadable blob costs a
// peer its metadata but not its place in the graph.
auth::keys::MetadataMap unpack(const std::optional<auth::keys::SignedInfo>& info) {
  if (!info) return {};
  auto map = info->to_map();
  return map ? std::move(*map) : auth::keys::MetadataMap{};
}

template <class T>
auth::keys::MetadataMap unpack_lww(const std::optional<local::LWWValue<T>>& info) {
  if (!info) return {};
  return unpack(std::optional<auth::keys::SignedInfo>(info->value));
}

bool compatible(std::uint8_t local_outer, const local::VersionRange& local_range, std::uint8_t remote_outer,
                std::uint32_t remote_min, std::uint32_t remote_max) {
  // The outer versions must be equal; only then is a common version looked for in the two ranges.
  if (local_outer != remote_outer) return false;
  local::VersionRange remote{static_cast<sync_docs::protocol::ProtocolVersion>(remote_min),
                             static_cast<sync_docs::protocol::ProtocolVersion>(remote_max), false};
  return sync_docs::protocol::max_mutually_compatible_version(local_range, remote).has_value();
}

// Empty means not known yet: the peer's announce, its outer version or its range is absent.
// merge_peers can then take the answer from a multihop record, and the JSON shows null if it stays
// unknown.
std::optional<bool> immediate_compatibility(const local::State& state, const local::ImmediatePeer& peer) {
  if (!peer.announce || !peer.announce->outer_protocol_version || !peer.protocol_version) return std::nullopt;
  const auto& range = peer.protocol_version->value;
  return compatible(state.local_peer().announce.outer_protocol_version, state.local_protocol_version(),
                    *peer.announce->outer_protocol_version, static_cast<std::uint32_t>(range.start),
                    static_cast<std::uint32_t>(range.end));
}

void add_connection(GraphPeer& peer, const UndirectedConnection& c) {
  // insert leaves an equal element as it is, so the old one is removed first and the latest wins.
  peer.connections.erase(c);
  peer.connections.insert(c);
}

void write_key(std::string& out, const base::PeerPubkey& key) {
  out += '[';
  bool first = true;
  for (auto b : key.bytes()) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(b);
  }
  out += ']';
}

void write_string(std::string& out, std::string_view s) { out += boost::json::serialize(boost::json::string(s)); }

void write_map(std::string& out, const auth::keys::MetadataMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ',';
    first = false;
    write_string(out, k);
    out += ':';
    out += boost::json::serialize(v);
  }
  out += '}';
}

void write_peer(std::string& out, const GraphPeer& p) {
  out += "{\"address\":{\"pubkey\":";
  write_key(out, p.address);
  out += "},\"peerKey\":";
  write_key(out, p.peer_key);
  out += ",\"peerKeyString\":";
  write_string(out, p.peer_key_string);
  out += ",\"deviceName\":";
  write_string(out, p.device_name);
  out += ",\"os\":";
  if (p.os) {
    write_string(out, presence_os_name(*p.os));
  } else {
    out += "null";
  }
  out += ",\"isConnectedToZeltoCloud\":";
  out += p.is_connected_to_cloud ? "true" : "false";
  out += ",\"isCompatible\":";
  out += p.is_compatible ? (*p.is_compatible ? "true" : "false") : "null";
  out += ",\"zeltoSdkVersion\":";
  if (p.sdk_version) {
    write_string(out, *p.sdk_version);
  } else {
    out += "null";
  }
  out += ",\"connections\":[";
  bool first = true;
  for (const auto& c : p.connections) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    write_string(out, c.id);
    out += ",\"peer1\":";
    write_key(out, c.peer1);
    out += ",\"peer2\":";
    write_key(out, c.peer2);
    out += ",\"peerKeyString1\":";
    write_string(out, c.peer1.to_string());
    out += ",\"peerKeyString2\":";
    write_string(out, c.peer2.to_string());
    out += ",\"connectionType\":";
    write_string(out, transport_name(c.connection_type));
    out += '}';
  }
  out += "],\"peerMetadata\":";
  write_map(out, p.peer_metadata);
  out += ",\"peerInfo\":";
  // A node whose redundant copy was never filled in shows its metadata here instead.
  write_map(out, p.peer_info ? *p.peer_info : p.peer_metadata);
  out += ",\"identityServiceMetadata\":";
  write_map(out, p.identity_service_metadata);
  out += ",\"identityServiceInfo\":";
  write_map(out, p.identity_service_info ? *p.identity_service_info : p.identity_service_metadata);
  out += '}';
}

}  // namespace

UndirectedConnection UndirectedConnection::between(const base::PeerPubkey& a, const base::PeerPubkey& b, Transport t) {
  UndirectedConnection c;
  // The smaller key goes first, so between(a, b, t) and between(b, a, t) give the same ends and
  // id. Without that, one link reported from both sides would become two edges.
  c.peer1 = a < b ? a : b;
  c.peer2 = a < b ? b : a;
  c.connection_type = t;
  c.id = c.peer1.to_string() + "<->" + c.peer2.to_string() + ":" + std::string(transport_name(t));
  return c;
}

GraphPeer& GraphPeer::with_redundant_fields_adjusted() {
  // Copies from the main fields, so it has to run after they are filled. A later change to them
  // must update the copies too, as merge_peers does.
  peer_key_string = peer_key.to_string();
  peer_info = peer_metadata;
  identity_service_info = identity_service_metadata;
  return *this;
}

GraphPeer GraphPeer::from_local(const local::LocalPeer& local) {
  GraphPeer p;
  p.address = p.peer_key = local.peer_key();
  p.device_name = local.announce.device_name;
  p.sdk_version = local.sdk_version;
  p.os = presence_os_from_announce(local.announce.os);
  p.peer_metadata = unpack(local.peer_info);
  p.identity_service_metadata = unpack(local.identity_service_info);
  p.is_compatible = true;
  p.with_redundant_fields_adjusted();
  return p;
}

GraphPeer GraphPeer::from_immediate_peer(const local::ImmediatePeer& peer, const base::PeerPubkey& key,
                                         std::optional<bool> is_compatible) {
  GraphPeer p;
  p.address = key;
  // address is the key passed in, while peer_key stays empty when the peer has none;
  // presence_graph skips such peers beforehand.
  p.peer_key = peer.peer_key.value_or(base::PeerPubkey());
  if (peer.announce && peer.announce->device_name) p.device_name = *peer.announce->device_name;
  if (peer.announce && peer.announce->os) p.os = presence_os_from_announce(*peer.announce->os);
  if (peer.sdk_version) p.sdk_version = peer.sdk_version->value;
  p.peer_metadata = unpack_lww(peer.peer_info);
  p.identity_service_metadata = unpack_lww(peer.identity_service_info);
  p.is_compatible = is_compatible;
  p.with_redundant_fields_adjusted();
  return p;
}

GraphPeer GraphPeer::from_multihop_peer(const MultihopPeerV3& peer, bool is_compatible) {
  GraphPeer p;
  p.address = p.peer_key = peer.peer_key;
  p.device_name = peer.d;
  p.sdk_version = peer.r.d;
  p.os = presence_os_from_announce(peer.o);
  if (peer.peer_info) p.peer_metadata = *peer.peer_info;
  if (peer.identity_service_info) p.identity_service_metadata = *peer.identity_service_info;
  p.is_compatible = is_compatible;
  p.with_redundant_fields_adjusted();
  return p;
}

void GraphPeer::merge_peers(GraphPeer& target, const GraphPeer& other) {
  if (target.address != other.address) return;
  // The target's own values win and only gaps are filled. This one literal name counts as a gap,
  // since device_name is not optional.
  if (target.device_name == "zelto") target.device_name = other.device_name;
  if (!target.os) target.os = other.os;
  if (!target.is_compatible) target.is_compatible = other.is_compatible;
  if (!target.sdk_version) target.sdk_version = other.sdk_version;
  target.connections.insert(other.connections.begin(), other.connections.end());
  target.is_connected_to_cloud = target.is_connected_to_cloud || other.is_connected_to_cloud;
  // Metadata goes the other way: a non-empty map from other replaces the target's whole map, with
  // no merging by key. The copy moves along so that the two stay in step.
  if (!other.peer_metadata.empty()) {
    target.peer_metadata = other.peer_metadata;
    target.peer_info = other.peer_info;
  }
  if (!other.identity_service_metadata.empty()) {
    target.identity_service_metadata = other.identity_service_metadata;
    target.identity_service_info = other.identity_service_info;
  }
}

PresenceGraph presence_graph(const local::State& state, std::span<const MultihopPeerV3> multihop) {
  PresenceGraph g;
  g.local_peer = GraphPeer::from_local(state.local_peer());
  const base::PeerPubkey local_key = g.local_peer.peer_key;
  std::map<base::PeerPubkey, GraphPeer> immediate;
  for (const auto& [id, peer] : state.peers()) {
    if (!peer.is_connected()) continue;
    // A peer with is_tarvo set becomes a flag on the local peer, not a node; an unset value counts
    // as false.
    if (peer.is_tarvo.value_or(false)) {
      g.local_peer.is_connected_to_cloud = true;
      continue;
    }
    if (!peer.peer_key) continue;
    const base::PeerPubkey& key = *peer.peer_key;
    GraphPeer gp = GraphPeer::from_immediate_peer(peer, key, immediate_compatibility(state, peer));
    for (const auto& [kind, map] : peer.connections) {
      // One live connection is enough, and several of one kind still make a single edge.
      bool live = std::any_of(map.begin(), map.end(), [](const auto& kv) { return kv.second.connected.value; });
      if (!live) continue;
      auto c = UndirectedConnection::between(local_key, key, kind);
      // Both ends get the edge, which the walk below requires to keep it.
      add_connection(g.local_peer, c);
      add_connection(gp, c);
    }
    immediate.insert_or_assign(key, std::move(gp));
  }

  // With no direct peer nothing further could be reached, so the records are not read.
  if (!immediate.empty()) {
    // Walked in key order, so a connection only one side reports is settled the same way
    // whatever order the records came in.
    std::map<base::PeerPubkey, const MultihopPeerV3*> records;
    // For two records with one key the later stands. The pointers refer into multihop, whose
    // records stay in place during the call.
    for (const auto& r : multihop) records.insert_or_assign(r.peer_key, &r);
    std::map<base::PeerPubkey, GraphPeer> result;
    for (const auto& [key, rec] : records) {
      bool ok = compatible(state.local_peer().announce.outer_protocol_version, state.local_protocol_version(),
                           rec->r.o, rec->r.n, rec->r.x);
      GraphPeer gp = GraphPeer::from_multihop_peer(*rec, ok);
      for (const auto& [network_id, pc] : rec->c.peers) {
        // Links to the local peer are taken from the local state alone.
        if (pc.p == local_key) continue;
        for (std::size_t s = 0; s < kSlotCount; ++s) {
          if (!pc.slots[s]) continue;
          auto kind = slot_transport(static_cast<Slot>(s));
          if (!kind) {
            gp.is_connected_to_cloud = true;
            continue;
          }
          auto c = UndirectedConnection::between(key, pc.p, *kind);
          add_connection(gp, c);
          // Only neighbours already handled, those with smaller keys, get the edge here. For keys
          // A < B, a link reported by B alone lands on both, while one reported by A alone stays
          // on A and is dropped by the walk.
          if (auto n = result.find(pc.p); n != result.end()) add_connection(n->second, c);
        }
      }
      result.insert_or_assign(key, std::move(gp));
    }
    for (auto& [key, gp] : result) {
      if (auto it = immediate.find(key); it != immediate.end()) {
        GraphPeer::merge_peers(it->second, gp);
      } else {
        immediate.emplace(key, std::move(gp));
      }
    }
  }

  // Keep only what is reachable from the local peer over connections both ends report.
  std::set<base::PeerPubkey> visited{local_key};
  std::set<base::PeerPubkey> queue;
  for (const auto& c : g.local_peer.connections) queue.insert(c.far_end(local_key));
  // A snapshot from before the walk: edges are checked against the sets as first built, not
  // against sets the walk has already thinned out.
  std::map<base::PeerPubkey, GraphPeer> known = immediate;
  known.insert_or_assign(local_key, g.local_peer);
  std::size_t steps = 0;
  // The ceiling is nodes plus one plus the edges counted at each end. One remote peer with one
  // edge gives 2 + 1 + 1 + 1 = 5.
  std::size_t max_steps = known.size() + 1;
  for (const auto& [key, gp] : known) max_steps += gp.connections.size();
  while (!queue.empty() && steps++ < max_steps) {
    base::PeerPubkey key = *queue.begin();
    queue.erase(queue.begin());
    auto it = immediate.find(key);
    if (it == immediate.end()) continue;
    GraphPeer& gp = it->second;
    for (auto c = gp.connections.begin(); c != gp.connections.end();) {
      const base::PeerPubkey& far = c->far_end(key);
      auto k = known.find(far);
      if (k == known.end() || !k->second.connections.contains(*c)) {
        c = gp.connections.erase(c);
        continue;
      }
      // Marked only once an edge has held up, so a node whose edges are all dropped is removed at
      // the end.
      visited.insert(key);
      if (!visited.contains(far)) queue.insert(far);
      ++c;
    }
  }
  // The local key is in visited from the start, so a node made from a multihop record about the
  // local peer has to be excluded explicitly.
  std::erase_if(immediate, [&](const auto& kv) { return !visited.contains(kv.first) || kv.first == local_key; });
  g.remote_peers = std::move(immediate);
  return g;
}

std::string PresenceGraph::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"localPeer\":";
  write_peer(out, local_peer);
  out += ",\"remotePeers\":[";
  bool first = true;
  // remote_peers is ordered by key, so the order in which peers were found does not show in the
  // text.
  for (const auto& [key, p] : remote_peers) {
    if (!first) out += ',';
    first = false;
    write_peer(out, p);
  }
  out += "]}";
  return out;
}

}  // namespace zelto::presence
