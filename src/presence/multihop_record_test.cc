#include "presence/multihop_record.h"

#include <gtest/gtest.h>

#include "presence/local/events.h"
#include "presence/local/presence_test_support.h"

namespace zelto::presence {
namespace {

using namespace local::testing;
using std::chrono::milliseconds;
using transports::LegacyTransport;

constexpr milliseconds kTtl{60'000};

MultihopPeerV3 record(std::uint8_t k, std::uint64_t t, std::string name = "p") {
  MultihopPeerV3 r;
  r.peer_key = key(k);
  r.t = t;
  r.d = std::move(name);
  return r;
}

TEST(MultihopRecord, AgeAndTimeToLive) {
  const std::uint64_t now = 1'000'000;
  EXPECT_TRUE(record(1, now - 59'999, "").is_ttl_unexpired(kTtl, now));
  EXPECT_FALSE(record(1, now - 60'000, "").is_ttl_unexpired(kTtl, now));
  EXPECT_FALSE(record(1, now, "").is_ttl_unexpired(milliseconds{0}, now));
  // Ahead of the local clock: age 0 while it is first seen.
  EXPECT_TRUE(record(1, now + 3'600'000, "").is_ttl_unexpired(kTtl, now));
}

TEST(MultihopRecord, RecordAheadOfTheClockAgesFromWhenItWasFirstSeen) {
  // A peer whose clock runs an hour ahead wrote once and went away. Read again and again with
  // the same "t", its record must still expire a time-to-live after it was first seen.
  const std::uint64_t start = 10'000'000;
  const std::uint64_t ahead = start + 3'600'000;
  AheadOfClock ahead_of_clock;
  std::vector<MultihopPeerV3> list;
  std::uint64_t now = start;
  for (int event = 0; event < 8; ++event, now += 10'000) {
    std::vector<MultihopPeerV3> current{record(1, ahead), record(2, now)};
    ahead_of_clock.stamp(current, now);
    list = process_records(list, current, kTtl, now).list;
  }
  // 70 s after it was first seen only the live peer is left.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].peer_key, key(2));

  // A new write (a new "t") starts its age again.
  std::vector<MultihopPeerV3> current{record(1, ahead + 1), record(2, now)};
  ahead_of_clock.stamp(current, now);
  EXPECT_EQ(current[0].first_seen_ahead, now);
  EXPECT_EQ(process_records(list, current, kTtl, now).list.size(), 2u);
  // A peer whose document is gone is forgotten.
  std::vector<MultihopPeerV3> only_two{record(2, now)};
  ahead_of_clock.stamp(only_two, now);
  EXPECT_EQ(ahead_of_clock.size(), 0u);
}

TEST(MultihopRecord, ChangeCategories) {
  const std::uint64_t now = 1'000'000;
  MultihopPeerV3 base = record(1, now);
  PeerConnections pc;
  pc.p = key(2);
  pc.slot(Slot::g) = ConnectionInfo{5, 2048, false};
  base.c.peers[9] = pc;

  struct Case {
    const char* name;
    std::function<void(MultihopPeerV3&)> change;
    ChangeCategories expect;
  };
  const Case cases[] = {
      {"t only", [](MultihopPeerV3& r) { r.t += 5; }, {false, false}},
      {"device name", [](MultihopPeerV3& r) { r.d = "other"; }, {false, true}},
      {"sdk version", [](MultihopPeerV3& r) { r.r.d = "5"; }, {false, true}},
      {"elected flag", [](MultihopPeerV3& r) { r.c.peers[9].slot(Slot::g)->e = true; }, {true, false}},
      {"expired", [](MultihopPeerV3& r) { r.t -= 61'000; }, {true, false}},
      {"u appears", [](MultihopPeerV3& r) { r.u = "x"; }, {false, true}},
  };
  for (const auto& c : cases) {
    MultihopPeerV3 changed = base;
    c.change(changed);
    EXPECT_EQ(MultihopPeerV3::change_categories(base, changed, kTtl, now), c.expect) << c.name;
  }
}

TEST(MultihopRecord, ProcessRecords) {
  const std::uint64_t now = 5'000'000;
  // The first event: the previous set is empty.
  auto first = process_records({}, {record(2, now), record(1, now)}, kTtl, now);
  EXPECT_EQ(first.categories, ChangeCategories::all());
  ASSERT_EQ(first.list.size(), 2u);
  EXPECT_EQ(first.list[0].peer_key, key(1));  // sorted by key
  EXPECT_EQ(process_records({}, {}, kTtl, now).categories, ChangeCategories{});
  // Only "t" moved: no flags.
  EXPECT_EQ(process_records({record(1, now - 10)}, {record(1, now)}, kTtl, now).categories, ChangeCategories{});
  // Just expired: dropped, both flags.
  auto expired = process_records({record(1, now - 60'000)}, {record(1, now - 60'000)}, kTtl, now);
  EXPECT_TRUE(expired.list.empty());
  EXPECT_EQ(expired.categories, ChangeCategories::all());
  // The later of two records of one key wins.
  auto twice = process_records({}, {record(1, now, "old"), record(1, now, "new")}, kTtl, now);
  ASSERT_EQ(twice.list.size(), 1u);
  EXPECT_EQ(twice.list[0].d, "new");
  // Same size, other keys: both flags.
  EXPECT_EQ(process_records({record(1, now)}, {record(2, now)}, kTtl, now).categories, ChangeCategories::all());
}

TEST(MultihopRecord, UpdateFromLocalState) {
  local::State s(local_peer(key(0xee), "me", 77), local::VersionRange{sync_docs::protocol::ProtocolVersion::V20,
                                                                      sync_docs::protocol::ProtocolVersion::V27, false});
  // Two Bluetooth connections to one neighbour: one "g" slot, the earlier stamp, elected from either.
  local::apply_event(s, phy(1, key(1), 10, LegacyTransport::Bluetooth), 100);
  local::apply_event(s, joined(1, LegacyTransport::Bluetooth), 2000);
  local::apply_event(s, phy(2, key(1), 10, LegacyTransport::Bluetooth, 2), 100);
  local::apply_event(s, joined(2, LegacyTransport::Bluetooth, 2), 1000);
  local::apply_event(s, local::VirtConnElectedNewConn{key(1), transports::ConnectionId{1}, std::nullopt}, 3000);
  // Connected only over a transport whose connections are down: an entry with no slots.
  local::apply_event(s, phy(3, key(2), 20), 100);
  // No network id in the announce: no entry.
  local::apply_event(s, phy(4, key(3), std::nullopt), 100);
  local::apply_event(s, joined(4), 100);
  // The cloud peer goes into "h".
  local::apply_event(s, phy(5, key(4), 40, LegacyTransport::Websocket), 100);
  local::apply_event(s, joined(5, LegacyTransport::Websocket, 1, true), 500);

  MultihopPeerV3 u = multihop_update_from_state(s, 123456);
  EXPECT_EQ(u.t, 123456u);
  EXPECT_EQ(u.d, "me");
  EXPECT_EQ(u.n, 77u);
  EXPECT_EQ(u.o, transports::AnnounceOs::Linux);
  EXPECT_EQ(u.r, (PeerVersionInfo{"4.0.0", '2', 20, 27}));
  EXPECT_EQ(u.peer_key, key(0xee));
  ASSERT_EQ(u.c.peers.size(), 3u);
  const auto& bt = u.c.peers.at(10);
  EXPECT_EQ(bt.p, key(1));
  ASSERT_TRUE(bt.slot(Slot::g));
  EXPECT_EQ(bt.slot(Slot::g)->u, 1000u);
  EXPECT_TRUE(bt.slot(Slot::g)->e);
  EXPECT_FALSE(bt.slot(Slot::l));
  const auto& bare = u.c.peers.at(20);
  EXPECT_EQ(bare.p, key(2));
  for (const auto& slot : bare.slots) EXPECT_FALSE(slot);
  const auto& cloud = u.c.peers.at(40);
  EXPECT_TRUE(cloud.slot(Slot::h));
  EXPECT_FALSE(cloud.slot(Slot::w));
}

}  // namespace
}  // namespace zelto::presence
