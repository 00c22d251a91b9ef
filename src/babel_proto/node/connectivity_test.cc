/*
 * Drives hello histories, neighbour state, send schedules and queues with hand-set instants, so no
 * test waits on a real clock. The first tests feed HelloHistory directly and compare whole
 * bitmaps; the fixture tests go through Connectivity, where a handler changes a neighbour or a
 * queue and a later ageing or generate call shows the effect. Expectations inside one test build
 * on the state its earlier calls left, so their order matters.
 */
#include "babel_proto/node/connectivity.h"

#include <gtest/gtest.h>

#include "babel_proto/node/test_util.h"

namespace zelto::babel_proto::connectivity {
namespace {

using namespace testing;

TEST(HelloHistory, ReceivingFollowsTheSeqnoTable) {
  struct Case {
    const char* name;
    std::uint16_t bitmap, expected, seqno;
    std::uint16_t want_bitmap, want_expected;
    bool accepted;
    // Rows that leave this out start from a history that has already taken a hello, so their seqno
    // is compared with `expected` instead of being accepted whatever it is.
    bool heard = true;
  };
  // In the ageing row, 10, 11 and 12 are missing but 0x0FF8 already ends in three zeros, so only
  // the new hello is shifted in, giving 0x1FF1. In the wrap row, seqno 2 lies four past 0xFFFE on
  // the circle, yet the bitmap gains a single set bit.
  const Case cases[] = {
      // A new neighbour's first hello: one bit for the missed seqno 0, one for this one.
      {"first hello of a new neighbour", 0xFFFF, 0, 1, 0xFFFD, 2, true, false},
      // A sender whose seqno lies in the upper half of the circle is not shut out for good.
      {"a first hello whatever its seqno", 0xFFFF, 0, 0x9000, 0x0001, 0x9001, true, false},
      {"the expected hello", 0x0001, 7, 7, 0x0003, 8, true},
      {"a jump beyond fifteen restarts the history", 0x00FF, 3, 20, 0x0001, 21, true},
      {"an older hello changes nothing", 0x00FF, 5, 2, 0x00FF, 5, false},
      // Missing hellos already shifted in by ageing are not counted twice.
      {"misses found by ageing count once", 0x0FF8, 10, 13, 0x1FF1, 14, true},
      {"a newer seqno across the wrap counts no misses", 0x0001, 0xFFFE, 2, 0x0003, 3, true},
  };
  for (const auto& c : cases) {
    HelloHistory h{at(0), std::nullopt, c.bitmap, c.expected, c.heard};
    EXPECT_EQ(h.receive(at(1), c.seqno, 4s), c.accepted) << c.name;
    EXPECT_EQ(h.bitmap, c.want_bitmap) << c.name;
    EXPECT_EQ(h.expected, c.want_expected) << c.name;
  }
}

// The hello at 0 announces one every 4 s. Ageing at 12 finds three missed and shifts 0xFFFD to
// 0xFFE8, at 13 no further interval has passed, and at 16 one more zero enters. By 64 sixteen
// zeros have gone in, which pushes out the last set bit.
TEST(HelloHistory, AgeingShiftsEachMissedHelloInOnce) {
  HelloHistory h{at(0), std::nullopt, 0xFFFF, 0};
  h.receive(at(0), 1, 4s);
  ASSERT_EQ(h.bitmap, 0xFFFD);
  h.age(at(12));
  EXPECT_EQ(h.bitmap, 0xFFE8);
  h.age(at(13));
  EXPECT_EQ(h.bitmap, 0xFFE8);
  h.age(at(16));
  EXPECT_EQ(h.bitmap, 0xFFD0);
  h.age(at(64));
  EXPECT_EQ(h.bitmap, 0);

  // A history that never carried an interval empties at the first ageing.
  HelloHistory silent{at(0), std::nullopt, 0xFFFF, 0};
  silent.age(at(0));
  EXPECT_EQ(silent.bitmap, 0);
}

// Registers one interface, `a`, at instant 0 before each test. The members are initialised in
// declaration order ahead of the constructor body, so `key` must stay below the two addresses it
// is built from.
class ConnectivityTest : public ::testing::Test {
 protected:
  ConnectivityTest() {
    config.multicast_address = addr("ff02::1");
    c.upsert_interface(a, config, at(0));
  }
  InterfaceConfig config;
  Connectivity c;
  Address a = addr("fe80::a");
  Address s = addr("fe80::5");
  NeighborKey key{a, s};
};

// The multicast hello leaves bit 0 set. Fifteen misses at 60 move it to bit 15, which still keeps
// the neighbour; the sixteenth at 64 drops it and the neighbour with it. Each check looks the
// neighbour up again because removal ends the life of the earlier pointer.
TEST_F(ConnectivityTest, NeighbourLivesWhileEitherHistoryHoldsAHello) {
  c.on_hello(at(0), a, s, hello(1));
  const Neighbor* n = c.neighbor(key);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->multicast.bitmap, 0xFFFD);
  EXPECT_EQ(n->multicast.expected, 2);
  c.age_neighbors(at(0));
  ASSERT_NE(c.neighbor(key), nullptr);
  EXPECT_EQ(c.neighbor(key)->unicast.bitmap, 0) << "the unicast history never carried an interval";
  c.age_neighbors(at(60));
  EXPECT_NE(c.neighbor(key), nullptr);
  c.age_neighbors(at(64));
  EXPECT_EQ(c.neighbor(key), nullptr);

  // Heard again, it starts afresh with an unknown link cost.
  c.on_hello(at(65), a, s, hello(40));
  ASSERT_NE(c.neighbor(key), nullptr);
  EXPECT_EQ(c.neighbor(key)->txcost, kInfinity);
}

TEST_F(ConnectivityTest, IhuSetsTheLinkCostOnlyWhenItNamesThisInterface) {
  c.on_ihu(at(0), a, s, ihu(3, std::nullopt));
  EXPECT_EQ(c.neighbor(key), nullptr) << "an IHU does not create a neighbour";
  c.on_hello(at(0), a, s, hello(1));
  c.on_ihu(at(0), a, s, ihu(3, addr("fe80::b")));
  EXPECT_EQ(c.neighbor(key)->txcost, kInfinity);
  // An IHU without an address is taken as meant for the receiving interface, while the one above,
  // naming another address, left the cost unknown.
  c.on_ihu(at(0), a, s, ihu(3, std::nullopt));
  EXPECT_EQ(c.neighbor(key)->txcost, 3);
  c.on_ihu(at(1), a, s, ihu(2, a));
  EXPECT_EQ(c.neighbor(key)->txcost, 2);
  // The cost expires after the expiry factor times the neighbour's IHU interval.
  c.on_hello(at(40), a, s, hello(2, 100s));
  c.age_neighbors(at(48));
  EXPECT_EQ(c.neighbor(key)->txcost, 2);
  c.age_neighbors(at(49));
  EXPECT_EQ(c.neighbor(key)->txcost, kInfinity);
}

TEST_F(ConnectivityTest, HellosAndIhusFollowTheirSchedules) {
  c.on_hello(at(0), a, s, hello(1));
  c.generate_hellos(at(0));
  c.generate_ihus(at(0));
  const Interface* i = c.interface(a);
  ASSERT_EQ(i->queues.at(addr("ff02::1")).size(), 1u);
  EXPECT_EQ(std::get<tlv::Hello>(i->queues.at(addr("ff02::1")).front()), (tlv::Hello{4s, 1, false}));
  const auto& to_s = i->queues.at(s);
  ASSERT_EQ(to_s.size(), 2u);
  EXPECT_EQ(std::get<tlv::Hello>(to_s[0]), (tlv::Hello{4s, 1, true}));
  EXPECT_EQ(std::get<tlv::Ihu>(to_s[1]), ihu(1, s));
  c.generate_hellos(at(3.9));
  c.generate_ihus(at(3.9));
  // The three records are the multicast hello, the unicast hello and the IHU; at 3.9 none is due
  // again, as the shortest interval is 4 s.
  EXPECT_EQ(i->queued(), 3u);

  // A longer hello interval makes the multicast hello, each unicast hello and each IHU due.
  InterfaceConfig longer = config;
  longer.hello_interval = 6s;
  // `i` is still used after this call, so updating a registered interface has to keep the same
  // Interface object.
  c.upsert_interface(a, longer, at(1));
  EXPECT_EQ(i->next_hello, at(1));
  EXPECT_EQ(c.neighbor(key)->next_unicast_hello, at(1));
  EXPECT_EQ(c.neighbor(key)->next_ihu, at(1));
  c.generate_hellos(at(1));
  c.generate_ihus(at(1));
  EXPECT_EQ(i->queued(), 6u);
  // A shorter one leaves every schedule alone.
  c.upsert_interface(a, config, at(2));
  // The hello sent at 1 set the next one by the 6 s interval, to 7, and the IHU's own interval of
  // 12 s gives 13. Going back to 4 s moves neither.
  EXPECT_EQ(i->next_hello, at(7));
  EXPECT_EQ(c.neighbor(key)->next_ihu, at(13));
}

// The full update taken at 0 puts the next at 16. A request at 5 comes before half of that
// interval and changes nothing; one at 8 is exactly at the half and makes the update due at once.
TEST_F(ConnectivityTest, WildcardRouteRequestAdvancesTheFullUpdateAfterHalfAnInterval) {
  EXPECT_EQ(c.take_due_full_updates(at(0)), std::vector<Address>{a});
  c.on_wildcard_route_request(at(5), a);
  EXPECT_EQ(c.interface(a)->next_full_update, at(16));
  c.on_wildcard_route_request(at(8), a);
  EXPECT_EQ(c.interface(a)->next_full_update, at(8));
  EXPECT_EQ(c.take_due_full_updates(at(8)), std::vector<Address>{a});
  c.on_wildcard_route_request(at(8), addr("fe80::99"));  // unregistered: ignored
}

// The answer is queued under the sender's address without making it a neighbour, so an
// acknowledgement does not depend on a hello.
TEST_F(ConnectivityTest, AckRequestIsAnsweredToAnySenderOnARegisteredInterface) {
  c.on_ack_request(a, s, tlv::AckRequest{77, 0s});
  c.on_ack_request(addr("fe80::99"), s, tlv::AckRequest{78, 0s});
  ASSERT_EQ(c.interface(a)->queues.at(s).size(), 1u);
  EXPECT_EQ(std::get<tlv::Ack>(c.interface(a)->queues.at(s).front()), tlv::Ack{77});
  EXPECT_EQ(c.neighbor(key), nullptr);
}

TEST_F(ConnectivityTest, DeletingAnInterfaceTakesItsNeighboursAndQueues) {
  c.on_hello(at(0), a, s, hello(1));
  c.on_hello(at(0), addr("fe80::c"), s, hello(1));  // an unregistered interface still creates it
  c.generate_hellos(at(0));
  c.delete_interface(a);
  EXPECT_EQ(c.interface(a), nullptr);
  EXPECT_EQ(c.neighbor(key), nullptr);
  EXPECT_NE(c.neighbor({addr("fe80::c"), s}), nullptr);
  // Neighbours of unregistered interfaces are not aged.
  c.age_neighbors(at(1000));
  EXPECT_NE(c.neighbor({addr("fe80::c"), s}), nullptr);
}

TEST(InterfaceQueue, TheOldestRecordGivesWayBeyondTheCapacity) {
  Interface i(InterfaceConfig{}, at(0));
  std::vector<Tlv> records;
  // One record more than the queue holds: opaque 0 is pushed out, and 1 to 256 remain in order.
  for (std::uint16_t n = 0; n < 257; ++n) records.emplace_back(tlv::Ack{n});
  i.enqueue_messages(addr("fe80::1"), {});
  EXPECT_TRUE(i.queues.empty()) << "nothing to queue creates no queue";
  i.enqueue_messages(addr("fe80::1"), records);
  const auto& q = i.queues.at(addr("fe80::1"));
  ASSERT_EQ(q.size(), kQueueCapacity);
  EXPECT_EQ(std::get<tlv::Ack>(q.front()).opaque, 1);
  EXPECT_EQ(std::get<tlv::Ack>(q.back()).opaque, 256);
}

}  // namespace
}  // namespace zelto::babel_proto::connectivity
