// Two instances over loopback TCP, through their connection managers, the production
// physical-connection builder and the channel protocol: they connect, authenticate each other
// (both identity kinds that issue their own certificates), open a channel and move a bulk stream
// through it intact; a peer of another application key is refused for good; connects started by
// both at once end on one virtual connection.
#include <gtest/gtest.h>

#include "network/pair.h"

namespace zelto::network_testing {
namespace two_peers_test {
namespace {

using namespace std::chrono_literals;

class TwoPeers : public ::testing::TestWithParam<IdentityKind> {};

TEST_P(TwoPeers, ConnectAuthenticateAndMoveABulkStreamThroughAChannel) {
  Pair pair(GetParam());
  ASSERT_TRUE(pair.connect(*pair.a, *pair.b));
  EXPECT_EQ(pair.established(*pair.a), 1u);
  EXPECT_EQ(pair.established(*pair.b), 1u);
  auto channel = pair.open_channel(*pair.a, *pair.b);
  ASSERT_TRUE(channel);
  auto& [mine, theirs] = *channel;
  EXPECT_EQ(mine.service_id(), kTestServiceId);
  EXPECT_EQ(theirs.service_id(), kTestServiceId);
  // Each end knows the other as authenticated.
  EXPECT_EQ(mine.remote_identity()->peer_id(), pair.b->key());
  EXPECT_EQ(theirs.remote_identity()->peer_id(), pair.a->key());

  const std::uint64_t total = bulk_bytes();
  auto sent = pair.vt.spawn("send", send_stream(mine, 7, total, 256 * 1024));
  auto got = pair.run(receive_stream(theirs, total));
  ASSERT_TRUE(pair.pump_until([&] { return sent.is_finished(); }));
  auto s = sent.blocking_join();
  ASSERT_TRUE(s && *s);
  EXPECT_EQ(got.bytes, total);
  EXPECT_EQ(got.out_of_order, 0u);
  EXPECT_EQ(got.digest, (*s)->digest);
  EXPECT_EQ(got.digest, stream_digest(7, total));
  // And back the other way on the same channel.
  auto back = pair.vt.spawn("send back", send_stream(theirs, 8, 1 << 20, 64 * 1024));
  auto got_back = pair.run(receive_stream(mine, 1 << 20));
  EXPECT_EQ(got_back.digest, stream_digest(8, 1 << 20));
  ASSERT_TRUE(pair.pump_until([&] { return back.is_finished(); }));
}

// Keep-alives hold an idle link open well past the session time-out, on every link of the
// virtual connection, not only the one that carries its traffic. (A channel is open: a virtual
// connection on which none opens is ended by its channel-open watchdog after 100 s.)
TEST(TwoPeersIdle, IdleLinksStayUpOnTheirKeepAlives) {
  Pair pair;
  ASSERT_TRUE(pair.connect(*pair.a, *pair.b));
  auto channel = pair.open_channel(*pair.a, *pair.b);
  ASSERT_TRUE(channel);
  pair.a->add_peer(*pair.b_at, "second link");
  pair.vt.run_until_idle();
  ASSERT_EQ(pair.run(pair.a->connect_all()), 1u);
  ASSERT_TRUE(pair.pump_until([&] { return pair.established(*pair.a) == 2 && pair.established(*pair.b) == 2; }));
  const auto ab = pair.run(pair.a->virtual_conn(pair.b->key()));
  const auto start = pair.vt.now();
  EXPECT_FALSE(pair.pump_until([&] { return pair.established(*pair.a) < 2 || pair.established(*pair.b) < 2; },
                               std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << "a link ended after " << std::chrono::duration_cast<std::chrono::seconds>(pair.vt.now() - start).count()
      << " s idle";
  EXPECT_EQ(pair.run(pair.a->virtual_conn(pair.b->key())), ab);
}

INSTANTIATE_TEST_SUITE_P(BothIdentityKinds, TwoPeers,
                         ::testing::Values(IdentityKind::SharedKey, IdentityKind::OfflinePlayground),
                         [](const auto& info) {
                           return info.param == IdentityKind::SharedKey ? "SharedKey" : "OfflinePlayground";
                         });

// The two keys' certificates do not verify each other, so TLS refuses the link on both sides. A
// TLS refusal is a connect failure like any other: the route is offered again for a later retry,
// and the retry is refused the same way. (Only an incompatible hello or a peer that fails the
// handshake's verification after TLS is a permanent failure that forgets the route.)
TEST(TwoPeersRefused, ADifferentSharedKeyIsRefusedOnBothSidesEveryTime) {
  Pair pair(IdentityKind::SharedKey, /*same_key=*/false);
  pair.a->add_peer(*pair.b_at, pair.b->discovery_announce());
  ASSERT_TRUE(pair.pump_until([&] { return pair.run(pair.a->connectable()) == 1; }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(pair.run(pair.a->connect_all()), 1u);
    // Refused: the route comes back once the attempt's failure is harvested.
    ASSERT_TRUE(pair.pump_until([&] { return pair.run(pair.a->connectable()) == 1; }));
    const auto failed = pair.run(pair.a->drain_failures());
    EXPECT_EQ(failed.permanent, 0u);
    EXPECT_EQ(pair.established(*pair.a), 0u);
    EXPECT_EQ(pair.established(*pair.b), 0u);
    EXPECT_FALSE(pair.run(pair.a->virtual_conn(pair.b->key())));
    EXPECT_FALSE(pair.run(pair.b->virtual_conn(pair.a->key())));
  }
}

// Both peers dial each other in the same turn, in either order: two physical connections, one
// virtual connection that both ends agree on, and a channel that works over it.
TEST(TwoPeersSimultaneous, BothOrdersOfSimultaneousConnectsConvergeOnOneVirtualConnection) {
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a dials first" : "b dials first");
    Pair pair;
    pair.a->add_peer(*pair.b_at, pair.b->discovery_announce());
    pair.b->add_peer(*pair.a_at, pair.a->discovery_announce());
    pair.vt.run_until_idle();
    auto& first = a_first ? *pair.a : *pair.b;
    auto& second = a_first ? *pair.b : *pair.a;
    auto both = [&]() -> runtime::Task<std::size_t> {
      auto n = co_await first.connect_all();
      co_return n + co_await second.connect_all();
    };
    ASSERT_EQ(pair.run(both()), 2u);
    ASSERT_TRUE(pair.pump_until([&] { return pair.established(*pair.a) == 2 && pair.established(*pair.b) == 2; }));
    ASSERT_TRUE(pair.virtually_connected());
    auto ab = pair.run(pair.a->virtual_conn(pair.b->key()));
    auto ba = pair.run(pair.b->virtual_conn(pair.a->key()));
    // One connection: each end's generations mirror the other's.
    EXPECT_EQ(ab->local_vc_gen, ba->remote_vc_gen);
    EXPECT_EQ(ab->remote_vc_gen, ba->local_vc_gen);
    // It stays the one connection while both links are up.
    pair.pump_until([] { return false; }, 2s);
    EXPECT_EQ(pair.run(pair.a->virtual_conn(pair.b->key())), ab);
    EXPECT_EQ(pair.run(pair.b->virtual_conn(pair.a->key())), ba);
    auto channel = pair.open_channel(*pair.b, *pair.a);
    ASSERT_TRUE(channel);
    auto sent = pair.vt.spawn("send", send_stream(channel->first, 3, 1 << 20, 64 * 1024));
    EXPECT_EQ(pair.run(receive_stream(channel->second, 1 << 20)).digest, stream_digest(3, 1 << 20));
    ASSERT_TRUE(pair.pump_until([&] { return sent.is_finished(); }));
  }
}

}  // namespace
}  // namespace two_peers_test
}  // namespace zelto::network_testing
