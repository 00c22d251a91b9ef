/*
 * Folds presence events into the local state: apply_event picks the overload for the event's type,
 * which changes the peer record concerned and, where its connections may have changed, has the
 * state refresh its indices. A join or election that cannot be applied yet is parked as a pending
 * link under its connection id. PhyConnected takes that link out and replays it onto the record.
 * Disconnected and TransportOffline note ended connections as terminal, which can make later joins
 * and elections park until PhyConnected lifts the mark.
 */
#include "presence/local/events.h"

namespace zelto::presence::local {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void apply(State& s, const PhyConnected& e, std::uint64_t now) {
  std::optional<PendingLink> pending;
  // The link leaves the pending list here, so this event uses it up even when its election does
  // not match below.
  if (auto node = s.pending_links_mut().extract(e.connection_id); !node.empty()) pending = node.mapped();
  // The traces of an earlier ending go first; while the terminal mark blocks a connection, its
  // joins and elections are parked instead of applied.
  s.disconnected_client_connections().erase(e.connection_id);
  s.terminal_connections_mut().erase(e.connection_id);
  s.terminal_transports().erase(e.connection_id);
  ImmediatePeer& p = s.entry(e.connection_id, &e.announce, &e.peer_key).into_mut();
  if (e.app_id) p.app_id = e.app_id;
  if (!p.announce) {
    p.announce = e.announce;
  } else {
    merge_announce_with_name_policy(*p.announce, e.announce,
                                    e.transport_type == transports::LegacyTransport::Multicast);
  }
  const Transport kind = transport_from_legacy(e.transport_type);
  // A new entry starts with both flags false. try_emplace leaves an existing entry alone, so a
  // repeated event does not reset what a join or election has already set.
  p.connections[kind].try_emplace(ConnectionKey{e.transport_id, e.connection_id},
                                  ConnectionState{{false, now}, {false, now}, e.transport_type});
  if (!p.peer_key || *p.peer_key != e.peer_key) p.peer_key = e.peer_key;
  if (pending) {
    if (pending->join_is_tarvo) {
      p.update_connection_status(e.transport_id, e.connection_id, e.transport_type, now);
      p.is_tarvo = *pending->join_is_tarvo;
    }
    // A parked election counts only if the connection turned out to lead to the elected peer. One
    // held for transport 3 is also dropped when the connection comes up on transport 4, while one
    // held as `any` skips that check.
    if (pending->elected != PendingLink::Elected::none && pending->elected_target == e.peer_key &&
        (pending->elected == PendingLink::Elected::any || pending->elected_transport_id == e.transport_id)) {
      p.set_virt_conn_elected(true, e.connection_id, now);
    }
  }
  // Copied out because p is not used once the state starts reaping and reindexing.
  const types::Uuid id = p.id;
  s.reap_superseded_client_connections_in_transport(id, kind, e.connection_id);
  s.refresh_peer_indices(id);
}

void apply(State& s, const VirtConnJoined& e, std::uint64_t now) {
  if (s.terminal_connection_blocks_join(e.connection_id)) {
    // Parked with its tarvo flag; the PhyConnected for this connection id applies it.
    PendingLink& link = s.pending_link(e.connection_id);
    link.join_transport_id = e.transport_id;
    link.join_is_tarvo = e.is_tarvo;
    s.trim_pending_links();
    return;
  }
  ImmediatePeer& p = s.entry(e.connection_id, nullptr, nullptr).into_mut();
  p.update_connection_status(e.transport_id, e.connection_id, e.transport_type, now);
  p.is_tarvo = e.is_tarvo;
  const types::Uuid id = p.id;
  s.reap_superseded_client_connections_in_transport(id, transport_from_legacy(e.transport_type), e.connection_id);
  s.refresh_peer_indices(id);
}

// Parks an election for a connection that has ended. If the transport it ended on is still known,
// the election is tied to that transport; otherwise it may be taken up on any.
void hold_election(State& s, ConnectionId conn, const base::PeerPubkey& target) {
  PendingLink& link = s.pending_link(conn);
  auto t = s.terminal_transports().find(conn);
  if (t != s.terminal_transports().end()) {
    link.elected = PendingLink::Elected::on_transport;
    link.elected_transport_id = t->second;
  } else {
    link.elected = PendingLink::Elected::any;
  }
  link.elected_target = target;
  s.trim_pending_links();
}

void apply(State& s, const VirtConnElectedNewConn& e, std::uint64_t now) {
  if (e.old_conn) {
    // The old connection's parked election is withdrawn before the new one is looked at, so if
    // both ids are equal the new election stands. A join parked in the same link stays.
    auto& links = s.pending_links_mut();
    if (auto it = links.find(*e.old_conn); it != links.end()) {
      it->second.elected = PendingLink::Elected::none;
      it->second.elected_target = base::PeerPubkey();
      if (it->second.empty()) links.erase(it);
    }
  }
  // With no successor, the event only takes the elected flag from the old connection, if a record
  // holds it.
  if (!e.new_conn) {
    if (e.old_conn) {
      if (auto it = s.connection_index().find(*e.old_conn); it != s.connection_index().end()) {
        if (ImmediatePeer* p = s.peer(it->second)) p->set_virt_conn_elected(false, *e.old_conn, now);
      }
    }
    return;
  }
  const ConnectionId conn = *e.new_conn;
  if (s.terminal_connection_blocks_join(conn)) {
    hold_election(s, conn, e.target);
    return;
  }
  // The election came before its connection is known here. It is held with its target, and
  // PhyConnected compares that with the peer's key.
  if (!s.connection_index().contains(conn)) {
    PendingLink& link = s.pending_link(conn);
    link.elected = PendingLink::Elected::any;
    link.elected_target = e.target;
    s.trim_pending_links();
    return;
  }
  ImmediatePeer& p = s.entry(conn, nullptr, nullptr).into_mut();
  p.set_virt_conn_elected(true, conn, now);
  // The event names no transport kind, so it is looked up from the connection's entry; without one
  // nothing is reaped.
  std::optional<Transport> kind;
  for (const auto& [k, map] : p.connections) {
    for (const auto& [key, c] : map) {
      if (key.second == conn) kind = k;
    }
    if (kind) break;
  }
  const types::Uuid id = p.id;
  if (kind && !s.reap_superseded_client_connections_in_transport(id, *kind, conn).empty()) s.refresh_peer_indices(id);
}

void apply(State& s, const VirtConnDestroyed& e, std::uint64_t now) {
  // Elections waiting for this peer must not take effect on a later connection. The whole link
  // goes, including a join parked with it.
  std::erase_if(s.pending_links_mut(), [&](const auto& kv) {
    return kv.second.elected != PendingLink::Elected::none && kv.second.elected_target == e.target;
  });
  for (const auto& [id, peer] : s.peers()) {
    if (!peer.peer_key || *peer.peer_key != e.target) continue;
    ImmediatePeer* p = s.peer(id);
    for (auto& [kind, map] : p->connections) {
      // The entries stay in the record, only marked as not connected, and the search ends at the
      // first record with this key.
      for (auto& [key, c] : map) c.connected.merge({false, now});
    }
    break;
  }
}

void apply(State& s, const Disconnected& e, std::uint64_t now) {
  s.pending_links_mut().erase(e.connection_id);
  // Done before the index check, so the ending is remembered even for a connection no record
  // holds.
  s.record_terminal_connection(e.connection_id, e.transport_id);
  if (!s.connection_index().contains(e.connection_id)) return;
  // A client connection that failed for now keeps its entry, marked as not connected; one in
  // another role, or lost for good, is erased from the record.
  const bool keep = e.role == transports::ConnectionRole::Client && !e.is_permanent_failure;
  if (keep) {
    s.disconnected_client_connections().insert(e.connection_id);
  } else {
    s.disconnected_client_connections().erase(e.connection_id);
  }
  ImmediatePeer& p = s.entry(e.connection_id, e.announce ? &*e.announce : nullptr, nullptr).into_mut();
  if (e.announce) {
    if (!p.announce) {
      p.announce = e.announce;
    } else {
      merge_announce_with_name_policy(*p.announce, *e.announce, false);
    }
  }
  const ConnectionKey pair{e.transport_id, e.connection_id};
  const types::Uuid id = p.id;
  if (keep) {
    for (auto& [kind, map] : p.connections) {
      if (auto it = map.find(pair); it != map.end()) it->second.connected.merge({false, now});
    }
    const Transport kind = transport_from_legacy(e.transport_type);
    if (auto it = p.connections.find(kind); it != p.connections.end()) {
      // Looks for another connection of the same kind that is still up. If connection 5 drops
      // while 9 is connected, 9 is handed to the reaper as the one that supersedes, which may
      // clear the entry just kept for 5.
      std::optional<ConnectionId> live;
      for (const auto& [key, c] : it->second) {
        if (key != pair && c.connected.value) {
          live = key.second;
          break;
        }
      }
      if (live) s.reap_superseded_client_connections_in_transport(id, kind, *live);
    }
  } else {
    for (auto& [kind, map] : p.connections) map.erase(pair);
  }
  s.refresh_peer_indices(id);
}

// The record a metadata event belongs to: that of its connection, else that of the named key.
ImmediatePeer* metadata_target(State& s, ConnectionId conn, const std::optional<base::PeerPubkey>& key) {
  // Metadata never creates a record: a vacant entry gives null, and the callers then drop the
  // event.
  auto entry = s.entry(conn, nullptr, key ? &*key : nullptr);
  if (entry.kind() == Entry::Kind::Vacant) return nullptr;
  return &entry.into_mut();
}

void apply(State& s, const PeerVersionMetadata& e, std::uint64_t now) {
  if (ImmediatePeer* p = metadata_target(s, e.connection_id, e.peer_key)) merge_into(p->protocol_version, {e.range, now});
}
void apply(State& s, const PeerInfoMetadata& e, std::uint64_t now) {
  if (ImmediatePeer* p = metadata_target(s, e.connection_id, e.peer_key)) merge_into(p->peer_info, {e.peer_info, now});
}
void apply(State& s, const IdentityServiceInfoMetadata& e, std::uint64_t now) {
  if (ImmediatePeer* p = metadata_target(s, e.connection_id, e.peer_key))
    merge_into(p->identity_service_info, {e.signed_identity_service_info, now});
}

void apply(State& s, const TransportOffline& e, std::uint64_t) {
  // The ids are copied first because the loop below changes records and reindexes them, which must
  // not happen while iterating the map itself. For the same reason each id is looked up again.
  std::vector<types::Uuid> ids;
  for (const auto& [id, peer] : s.peers()) ids.push_back(id);
  for (const auto& id : ids) {
    ImmediatePeer* p = s.peer(id);
    if (!p) continue;
    std::vector<ConnectionId> removed;
    for (auto& [kind, map] : p->connections) {
      // The predicate also collects the ids it erases, as the state's other tables are cleaned up
      // only after the maps have been walked.
      std::erase_if(map, [&](const auto& kv) {
        if (kv.first.first != e.transport_id) return false;
        removed.push_back(kv.first.second);
        return true;
      });
    }
    for (const auto& c : removed) {
      s.pending_links_mut().erase(c);
      s.disconnected_client_connections().erase(c);
      s.record_terminal_connection(c, e.transport_id);
    }
    s.refresh_peer_indices(id);
  }
  auto& links = s.pending_links_mut();
  // Join and election are judged apart: with transport 3 offline, a join parked on 3 is cleared
  // while an election held for any transport remains. The link is erased only when nothing is left
  // in it.
  for (auto it = links.begin(); it != links.end();) {
    PendingLink& link = it->second;
    if (link.join_is_tarvo && link.join_transport_id == e.transport_id) link.join_is_tarvo.reset();
    if (link.elected == PendingLink::Elected::on_transport && link.elected_transport_id == e.transport_id) {
      link.elected = PendingLink::Elected::none;
    }
    it = link.empty() ? links.erase(it) : std::next(it);
  }
}

}  // namespace

ChangeCategories categories_of(const PresenceEvent& event) noexcept {
  // Decided by the event's type alone: the three metadata events set the second flag, the rest the
  // first, never both.
  const bool rich = std::holds_alternative<PeerVersionMetadata>(event) ||
                    std::holds_alternative<PeerInfoMetadata>(event) ||
                    std::holds_alternative<IdentityServiceInfoMetadata>(event);
  return {!rich, rich};
}

void apply_event(State& state, const PresenceEvent& event, std::uint64_t now) {
  // Resolved by overload at compile time, so a new event type does not build until it has its own
  // apply.
  std::visit([&](const auto& e) { apply(state, e, now); }, event);
}

std::string event_debug(const PresenceEvent& event) {
  // Indexed by the variant's position, so the names must keep the order of PresenceEvent; an
  // alternative added there without a name here would read past the end.
  static constexpr std::array<std::string_view, 9> kNames = {
      "PhyConnected",       "VirtConnJoined",   "VirtConnElectedNewConn",        "VirtConnDestroyed", "Disconnected",
      "PeerVersionMetadata", "PeerInfoMetadata", "IdentityServiceInfoMetadata", "TransportOffline"};
  return std::string(kNames[event.index()]);
}

}  // namespace zelto::presence::local
