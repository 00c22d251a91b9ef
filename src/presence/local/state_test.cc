/*
 * Runs a State through sequences of events given to apply_event and checks the peer records, the
 * indexes by key, connection and network id, the held links and the memory of ended connections
 * that result. The helpers phy, joined and disconnected build most of the events, and the last
 * argument of apply_event does not go back within a scenario. The first two tests exercise merge
 * rules without a State. The others start from make_state, so nothing carries over between
 * scenarios.
 */
#include "presence/local/state.h"

#include <gtest/gtest.h>

#include "presence/local/events.h"
#include "presence/local/presence_test_support.h"

namespace zelto::presence::local {
namespace {

using namespace testing;
using transports::ConnectionRole;
using transports::LegacyTransport;

// The local peer has key 0xee, which no remote peer in these tests uses, so an event about a
// remote peer cannot be mistaken for one about the local peer.
State make_state() { return State(local_peer(key(0xee)), VersionRange{}); }

// The result of merge tells whether the value changed, not whether the stamp did: 1 at 5 merged
// with 1 at 9 returns false, yet the register ends at stamp 9.
TEST(LocalPresenceState, LastWriterWinsRegister) {
  struct Case {
    int existing, existing_ts, incoming, incoming_ts;
    bool changed;
    int value, ts;
  };
  const Case cases[] = {
      {1, 5, 1, 9, false, 1, 9},  // equal values keep the later stamp
      {1, 9, 1, 5, false, 1, 9},
      {1, 9, 2, 9, true, 2, 9},  // a tie goes to the incoming value
      {1, 9, 2, 8, false, 1, 9},
      {1, 9, 2, 10, true, 2, 10},
  };
  for (const auto& c : cases) {
    LWWValue<int> r{c.existing, static_cast<std::uint64_t>(c.existing_ts)};
    EXPECT_EQ(r.merge({c.incoming, static_cast<std::uint64_t>(c.incoming_ts)}), c.changed);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.timestamp, static_cast<std::uint64_t>(c.ts));
  }
}

// Without force, an incoming name that is a shorter beginning of the stored one is taken as a
// cut-off copy and ignored: "Living Ro" does not replace "Living Room Tablet". "Kitchen" is
// shorter too but no prefix, so it wins, and so does a name that extends the stored one.
TEST(LocalPresenceState, AnnounceNamePolicy) {
  struct Case {
    std::optional<std::string> incoming;
    bool force;
    std::string name;
    bool changed;
  };
  const Case cases[] = {
      {"Living Ro", false, "Living Room Tablet", false},
      {"Living Room Tablet 2", false, "Living Room Tablet 2", true},
      {"Kitchen", false, "Kitchen", true},
      {"Living Ro", true, "Living Ro", true},
      {std::nullopt, false, "Living Room Tablet", false},
      {"Living Room Tablet", false, "Living Room Tablet", false},
  };
  for (const auto& c : cases) {
    // The merge writes into its first argument, so each case needs a new existing announce.
    auto existing = announce(3, "Living Room Tablet");
    auto incoming = announce(std::nullopt, c.incoming);
    EXPECT_EQ(merge_announce_with_name_policy(existing, incoming, c.force), c.changed) << c.incoming.value_or("-");
    EXPECT_EQ(existing.device_name, c.name);
    // The incoming announce has no network id, and an absent field must not erase the stored 3.
    EXPECT_EQ(existing.network_id, transports::NetworkId{3});
  }
  // The result covers the whole announce: with no incoming name at all, a new os still counts as a
  // change.
  auto existing = announce(3, "x");
  EXPECT_TRUE(merge_announce_with_name_policy(existing, announce(std::nullopt, std::nullopt, transports::AnnounceOs::Ios),
                                              false));
  EXPECT_EQ(existing.os, transports::AnnounceOs::Ios);
}

// An event can name a connection and a key that lead to two different records. The entry reports
// both, and into_mut folds them into one.
TEST(LocalPresenceState, EntryMergesRecordsThatMeet) {
  State s = make_state();
  // Record A: key 1 over connection 10; record B: a bare join of connection 20.
  apply_event(s, phy(10, key(1), 100), 1);
  apply_event(s, joined(10), 1);
  apply_event(s, joined(20, LegacyTransport::Bluetooth), 2);
  ASSERT_EQ(s.peers().size(), 2u);
  const types::Uuid a = s.peer_key_index().at(key(1));
  const types::Uuid b = s.connection_index().at(ConnectionId{20});

  const auto k = key(1);
  // Connection 20 leads to B and key 1 leads to A, so this lookup meets two records at once.
  Entry e = s.entry(ConnectionId{20}, nullptr, &k);
  ASSERT_EQ(e.kind(), Entry::Kind::OccupiedMultiple);
  // A is expected first although the connection is the first argument, and A's id is the one that
  // survives the merge below.
  EXPECT_EQ(e.candidates(), (std::vector<types::Uuid>{a, b}));
  ImmediatePeer& merged = e.into_mut();
  EXPECT_EQ(merged.id, a);
  EXPECT_EQ(s.peers().size(), 1u);
  EXPECT_EQ(merged.peer_key, key(1));
  EXPECT_EQ(merged.connection_count(), 2u);
  EXPECT_TRUE(merged.connections.contains(Transport::Bluetooth));
  // B's index entry has to move to A's id; left alone, it would name a record that is gone.
  EXPECT_EQ(s.connection_index().at(ConnectionId{20}), a);
  EXPECT_EQ(s.network_id_index().at(100), a);
}

// The join makes a record without a key. The phy event for the same connection must fill in that
// record instead of adding a second one, and must not undo its connected state.
TEST(LocalPresenceState, JoinBeforeConnectIsFoundByConnection) {
  State s = make_state();
  apply_event(s, joined(5), 1);
  ASSERT_EQ(s.peers().size(), 1u);
  EXPECT_TRUE(s.peers().begin()->second.is_connected());
  apply_event(s, phy(5, key(2), 42), 2);
  ASSERT_EQ(s.peers().size(), 1u);
  const ImmediatePeer& p = s.peers().begin()->second;
  EXPECT_EQ(p.peer_key, key(2));
  EXPECT_EQ(p.announce->network_id, transports::NetworkId{42});
  EXPECT_TRUE(p.is_connected());
}

// A client connection that ended without being permanent keeps its record, marked as not
// connected. A permanent client end or a server end takes the record away.
TEST(LocalPresenceState, DisconnectByRole) {
  struct Case {
    ConnectionRole role;
    bool permanent;
    bool record_stays;
  };
  const Case cases[] = {
      {ConnectionRole::Client, false, true},
      {ConnectionRole::Client, true, false},
      {ConnectionRole::Server, false, false},
  };
  for (const auto& c : cases) {
    State s = make_state();
    apply_event(s, phy(7, key(3), 9), 1);
    apply_event(s, joined(7), 1);
    apply_event(s, disconnected(7, c.role, c.permanent), 2);
    EXPECT_EQ(s.peers().size(), c.record_stays ? 1u : 0u);
    if (c.record_stays) {
      EXPECT_FALSE(s.peers().begin()->second.is_connected());
    } else {
      // Removing the record must clear its entry in all three indexes, or a later lookup would
      // reach an id with no record.
      EXPECT_TRUE(s.connection_index().empty());
      EXPECT_TRUE(s.network_id_index().empty());
      EXPECT_TRUE(s.peer_key_index().empty());
    }
  }
}

// The ended connection 7 stays in the record until its replacement has joined, so the connection
// count goes 1, 2, 1 and not straight from 7 to 8.
TEST(LocalPresenceState, NewClientConnectionReapsTheEndedOne) {
  State s = make_state();
  apply_event(s, phy(7, key(3), 9), 1);
  apply_event(s, joined(7), 1);
  apply_event(s, disconnected(7, ConnectionRole::Client), 2);
  // Key 3 ties connection 8 to the record that already holds 7.
  apply_event(s, phy(8, key(3), 9), 3);
  ASSERT_EQ(s.peers().size(), 1u);
  EXPECT_EQ(s.peers().begin()->second.connection_count(), 2u);  // 8 is not connected yet
  apply_event(s, joined(8), 4);
  const ImmediatePeer& p = s.peers().begin()->second;
  EXPECT_EQ(p.connection_count(), 1u);
  EXPECT_TRUE(p.connections.at(Transport::AccessPoint).contains({TransportId{1}, ConnectionId{8}}));
  // The reaped connection must also leave the separate set of disconnected clients, not just the
  // record.
  EXPECT_FALSE(s.disconnected_client_connections().contains(ConnectionId{7}));
  // Reaping around a kept connection that is not connected removes nothing.
  State t = make_state();
  apply_event(t, phy(7, key(3), 9), 1);
  apply_event(t, joined(7), 1);
  apply_event(t, disconnected(7, ConnectionRole::Client), 2);
  apply_event(t, phy(8, key(3), 9), 3);
  const auto id = t.peers().begin()->first;
  EXPECT_TRUE(t.reap_superseded_client_connections_in_transport(id, Transport::AccessPoint, ConnectionId{8}).empty());
}

TEST(LocalPresenceState, TerminalMemoryAndHeldJoins) {
  State s = make_state();
  // A join of an id never seen is not blocked.
  EXPECT_FALSE(s.terminal_connection_blocks_join(ConnectionId{1}));
  // An ended connection's late join is held back, then applied when it connects again.
  apply_event(s, disconnected(50, ConnectionRole::Client), 1);
  // Connection 50 had no record when it ended, yet its end is remembered.
  EXPECT_TRUE(s.terminal_connection_blocks_join(ConnectionId{50}));
  apply_event(s, joined(50, LegacyTransport::Tcp, 1, true), 2);
  // A held join creates no record. Its details, such as the is_tarvo flag, wait in pending_links
  // under the connection id.
  EXPECT_TRUE(s.peers().empty());
  ASSERT_TRUE(s.pending_links().contains(ConnectionId{50}));
  EXPECT_EQ(s.pending_links().at(ConnectionId{50}).join_is_tarvo, true);
  // The phy event brings connection 50 back and applies the held join, so the peer is connected
  // without a second join and the pending entry is used up.
  apply_event(s, phy(50, key(4), 3), 3);
  ASSERT_EQ(s.peers().size(), 1u);
  EXPECT_TRUE(s.peers().begin()->second.is_connected());
  EXPECT_EQ(s.peers().begin()->second.is_tarvo, true);
  EXPECT_TRUE(s.pending_links().empty());

  // The 4097th ended connection evicts the smallest id into the watermark.
  State t = make_state();
  // Ids 1 to 4096 just fill the memory, so none of these calls evicts anything and the watermark
  // stays unset.
  for (std::int64_t c = 1; c <= 4096; ++c) EXPECT_FALSE(t.record_terminal_connection(ConnectionId{c}, TransportId{1}));
  EXPECT_FALSE(t.terminal_watermark());
  EXPECT_TRUE(t.record_terminal_connection(ConnectionId{5000}, TransportId{1}));
  EXPECT_EQ(t.terminal_watermark(), ConnectionId{1});
  EXPECT_FALSE(t.terminal_connections().contains(ConnectionId{1}));
  EXPECT_EQ(t.terminal_connections().size(), 4096u);
  EXPECT_TRUE(t.terminal_connection_blocks_join(ConnectionId{1}));
  // Id 0 was never recorded but lies below the watermark of 1, so it is blocked. Id 4097 is above
  // the watermark and not among the remembered ids, 2 to 4096 and 5000, so its join passes.
  EXPECT_TRUE(t.terminal_connection_blocks_join(ConnectionId{0}));
  EXPECT_FALSE(t.terminal_connection_blocks_join(ConnectionId{4097}));
}

TEST(LocalPresenceState, PendingElectionsAndTheirBound) {
  State s = make_state();
  // An election of a connection not yet known waits, then elects it once it connects.
  apply_event(s, VirtConnElectedNewConn{key(6), ConnectionId{30}, std::nullopt}, 1);
  ASSERT_TRUE(s.pending_links().contains(ConnectionId{30}));
  EXPECT_EQ(s.pending_links().at(ConnectionId{30}).elected, PendingLink::Elected::any);
  // A phy event alone leaves a connection unconnected, as the reaping test shows with connection
  // 8. Here the held election is applied with it and marks the connection connected as well as
  // elected.
  apply_event(s, phy(30, key(6), 8), 2);
  const ImmediatePeer& p = s.peers().begin()->second;
  const auto& c = p.connections.at(Transport::AccessPoint).at({TransportId{1}, ConnectionId{30}});
  EXPECT_TRUE(c.elected.value);
  EXPECT_TRUE(c.connected.value);

  // Elections held for another peer are not applied to this one.
  apply_event(s, VirtConnElectedNewConn{key(7), ConnectionId{31}, std::nullopt}, 3);
  apply_event(s, phy(31, key(6), 8), 4);
  EXPECT_FALSE(s.peers().begin()->second.connections.at(Transport::AccessPoint)
                   .at({TransportId{1}, ConnectionId{31}})
                   .elected.value);

  State t = make_state();
  // Held links are bounded too: 4097 elections leave 4096, and the one dropped is the smallest id,
  // 1.
  for (std::int64_t c = 1; c <= 4097; ++c) apply_event(t, VirtConnElectedNewConn{key(1), ConnectionId{c}, std::nullopt}, 1);
  EXPECT_EQ(t.pending_links().size(), 4096u);
  EXPECT_FALSE(t.pending_links().contains(ConnectionId{1}));

  // A destroyed virtual connection drops the elections held for it and marks its links down.
  apply_event(t, VirtConnDestroyed{key(1)}, 2);
  EXPECT_TRUE(t.pending_links().empty());
}

// Key 1 has connection 1 on transport 1 and connection 2 on transport 2, so it keeps its record
// with one connection. Key 2 has just connection 3 on transport 1 and loses its record.
TEST(LocalPresenceState, TransportOfflineRemovesItsConnections) {
  State s = make_state();
  apply_event(s, phy(1, key(1), 11, LegacyTransport::Tcp, 1), 1);
  apply_event(s, joined(1, LegacyTransport::Tcp, 1), 1);
  apply_event(s, phy(2, key(1), 11, LegacyTransport::Bluetooth, 2), 1);
  apply_event(s, phy(3, key(2), 12, LegacyTransport::Tcp, 1), 1);
  // Connection 99 joins, ends and joins again. The second join comes after the end and is held,
  // which gives the offline event both a record and a pending link to clear.
  apply_event(s, VirtConnJoined{TransportId{1}, ConnectionId{99}, LegacyTransport::Tcp, false}, 1);
  apply_event(s, disconnected(99, ConnectionRole::Client), 1);
  apply_event(s, VirtConnJoined{TransportId{1}, ConnectionId{99}, LegacyTransport::Tcp, false}, 1);
  apply_event(s, TransportOffline{TransportId{1}}, 2);
  ASSERT_EQ(s.peers().size(), 1u);
  EXPECT_EQ(s.peers().begin()->second.peer_key, key(1));
  EXPECT_EQ(s.peers().begin()->second.connection_count(), 1u);
  // Connections taken down with their transport are remembered as ended, like those that
  // disconnect by themselves.
  EXPECT_TRUE(s.terminal_connections().contains(ConnectionId{3}));
  EXPECT_TRUE(s.pending_links().empty());  // the held join of transport 1 went with it
}

TEST(LocalPresenceState, MetadataNeverCreatesARecord) {
  State s = make_state();
  apply_event(s, PeerVersionMetadata{TransportId{1}, ConnectionId{4}, VersionRange{sync_docs::protocol::ProtocolVersion::V20, sync_docs::protocol::ProtocolVersion::V25, false},
                                     LegacyTransport::Tcp, std::nullopt},
              1);
  EXPECT_TRUE(s.peers().empty());
  // Once connection 4 has a record, the same metadata that had no effect before is stored.
  apply_event(s, phy(4, key(5), 2), 1);
  apply_event(s, PeerVersionMetadata{TransportId{1}, ConnectionId{4}, VersionRange{sync_docs::protocol::ProtocolVersion::V20, sync_docs::protocol::ProtocolVersion::V25, false},
                                     LegacyTransport::Tcp, std::nullopt},
              2);
  // Metadata named by the peer's key reaches the record holding that key.
  auth::keys::SignedInfo info({'{', '}'}, {1});
  // Connection -1 belongs to no record here, so key 5 is what leads to the peer.
  apply_event(s, PeerInfoMetadata{TransportId{}, ConnectionId{-1}, LegacyTransport::Tcp, info, key(5)}, 3);
  const ImmediatePeer& p = s.peers().begin()->second;
  EXPECT_EQ(p.protocol_version->value, (VersionRange{sync_docs::protocol::ProtocolVersion::V20, sync_docs::protocol::ProtocolVersion::V25, false}));
  EXPECT_EQ(p.peer_info->value, info);
}

}  // namespace
}  // namespace zelto::presence::local
