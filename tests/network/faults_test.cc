// Links that fail under two connected instances, made to fail by the loopback relay: a cut, a
// stall, one corrupted byte, a slow link, a half-open link; and a virtual connection over two
// physical links that loses the one carrying its traffic. Data that a service was handed is never
// wrong, and a stream that was under way completes intact once a link carries it again.
#include <gtest/gtest.h>

#include "network/pair.h"
#include "test_support/tcp_relay.h"
#include "test_support/threads.h"

namespace zelto::network_testing {
namespace faults_test {
namespace {

using namespace std::chrono_literals;
using test_support::RelayDirection;
using test_support::RelaySide;
using test_support::TcpRelay;

// A pair whose first peer reaches the second through a relay.
struct Relayed {
  Relayed() : relay(*pair.b_at) {}
  Pair pair;
  TcpRelay relay;

  bool connect() { return pair.connect(*pair.a, *pair.b, relay.endpoint()); }
  bool both_ended() { return pair.established(*pair.a) == 0 && pair.established(*pair.b) == 0; }
  // Dials again through the relay (the peer is known already) and waits for both ends.
  bool reconnect() {
    if (pair.run(pair.a->connect_all()) == 0) return false;
    return pair.pump_until([&] { return pair.established(*pair.a) == 1 && pair.established(*pair.b) == 1; });
  }
};

TEST(RelayFaults, ACutLinkEndsOnBothSidesAndTheStreamGoesOnOverTheNextLink) {
  Relayed r;
  ASSERT_TRUE(r.connect());
  auto channel = r.pair.open_channel(*r.pair.a, *r.pair.b);
  ASSERT_TRUE(channel);
  const std::uint64_t total = 8 << 20;
  auto sent = r.pair.vt.spawn("send", send_stream(channel->first, 11, total, 64 * 1024));
  // The link drops once the service has taken the first MiB, from inside the stream.
  bool cut = false;
  auto got = r.pair.vt.spawn("receive", receive_stream(channel->second, total, [&](std::uint64_t bytes) {
    if (cut || bytes < (1u << 20)) return;
    cut = true;
    r.relay.cut();
  }));
  ASSERT_TRUE(r.pair.pump_until([&] { return cut; }));
  ASSERT_TRUE(r.pair.pump_until([&] { return r.both_ended(); }));
  // The virtual connection outlives its link, with the stream part-way.
  EXPECT_TRUE(r.pair.virtually_connected());
  EXPECT_FALSE(got.is_finished());
  ASSERT_TRUE(r.reconnect());
  ASSERT_TRUE(r.pair.pump_until([&] { return got.is_finished() && sent.is_finished(); }));
  auto summary = got.blocking_join();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->bytes, total);
  EXPECT_EQ(summary->out_of_order, 0u);
  EXPECT_EQ(summary->digest, stream_digest(11, total));
  EXPECT_EQ(r.relay.accepted(), 2u);
}

TEST(RelayFaults, AStalledLinkTimesOutOnBothSides) {
  Relayed r;
  ASSERT_TRUE(r.connect());
  r.relay.set_stalled(true);
  // Keep-alives stop arriving: each side gives the link up after its session time-out, which a
  // few keep-alive intervals (5 s for TCP) exceed, but not by minutes.
  const auto stalled_at = r.pair.vt.now();
  ASSERT_TRUE(r.pair.pump_until([&] { return r.both_ended(); }, 120s));
  EXPECT_GT(r.pair.vt.now() - stalled_at, 5s);
  r.relay.set_stalled(false);
  EXPECT_TRUE(r.reconnect());
}

TEST(RelayFaults, OneCorruptedByteEndsTheLinkAndNothingCorruptReachesTheService) {
  for (auto direction : {RelayDirection::ToTarget, RelayDirection::ToClient}) {
    SCOPED_TRACE(direction == RelayDirection::ToTarget ? "towards the listener" : "towards the dialler");
    Relayed r;
    ASSERT_TRUE(r.connect());
    auto channel = r.pair.open_channel(*r.pair.a, *r.pair.b);
    ASSERT_TRUE(channel);
    // The sender is on the side the corrupted byte leaves from.
    auto& from = direction == RelayDirection::ToTarget ? channel->first : channel->second;
    auto& to = direction == RelayDirection::ToTarget ? channel->second : channel->first;
    const std::uint64_t total = 4 << 20;
    r.relay.corrupt_one_byte(direction, 1 << 20);
    auto sent = r.pair.vt.spawn("send", send_stream(from, 5, total, 64 * 1024));
    auto got = r.pair.vt.spawn("receive", receive_stream(to, total));
    ASSERT_TRUE(r.pair.pump_until([&] { return r.both_ended() || got.is_finished(); }));
    EXPECT_FALSE(got.is_finished()) << "the corrupted byte went unnoticed";
    ASSERT_TRUE(r.reconnect());
    ASSERT_TRUE(r.pair.pump_until([&] { return got.is_finished() && sent.is_finished(); }));
    auto summary = got.blocking_join();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->digest, stream_digest(5, total));
    EXPECT_EQ(summary->out_of_order, 0u);
  }
}

TEST(RelayFaults, ASlowLinkStillDeliversEverythingAndStaysUp) {
  Relayed r;
  r.pair.paced = true;
  ASSERT_TRUE(r.connect());
  auto channel = r.pair.open_channel(*r.pair.a, *r.pair.b);
  ASSERT_TRUE(channel);
  r.relay.set_rate(256 * 1024);
  const std::uint64_t total = 768 * 1024;
  auto sent = r.pair.vt.spawn("send", send_stream(channel->first, 9, total, 32 * 1024));
  auto got = r.pair.vt.spawn("receive", receive_stream(channel->second, total));
  ASSERT_TRUE(r.pair.pump_until([&] { return got.is_finished(); }, 60s));
  auto summary = got.blocking_join();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->digest, stream_digest(9, total));
  EXPECT_EQ(r.relay.accepted(), 1u);
  EXPECT_EQ(r.pair.established(*r.pair.a), 1u);
  EXPECT_EQ(r.pair.established(*r.pair.b), 1u);
  ASSERT_TRUE(r.pair.pump_until([&] { return sent.is_finished(); }));
}

TEST(RelayFaults, AHalfOpenLinkIsDroppedByTheSideThatHearsNothingAfterItsTimeOut) {
  Relayed r;
  ASSERT_TRUE(r.connect());
  // The dialler's end is reset; the listener's stays open and silent.
  r.relay.half_open(RelaySide::Client);
  ASSERT_TRUE(r.pair.pump_until([&] { return r.pair.established(*r.pair.a) == 0; }, 2s));
  EXPECT_EQ(r.pair.established(*r.pair.b), 1u);
  ASSERT_TRUE(r.pair.pump_until([&] { return r.pair.established(*r.pair.b) == 0; }, 120s));
  // What it sent meanwhile (keep-alives) went nowhere.
  EXPECT_GT(r.relay.dropped(), 0u);
  // The relay's own thread sees the listener's close in its own time.
  EXPECT_TRUE(zelto::test_support::eventually([&] { return r.relay.open_connections() == 0; }));
}

TEST(Failover, AStreamSurvivesLosingTheLinkThatCarriesItOfTwo) {
  Pair pair;
  TcpRelay one(*pair.b_at);
  TcpRelay two(*pair.b_at);
  ASSERT_TRUE(pair.connect(*pair.a, *pair.b, one.endpoint()));
  pair.a->add_peer(two.endpoint(), pair.b->discovery_announce());
  pair.vt.run_until_idle();
  ASSERT_EQ(pair.run(pair.a->connect_all()), 1u);
  ASSERT_TRUE(pair.pump_until([&] { return pair.established(*pair.a) == 2 && pair.established(*pair.b) == 2; }));
  auto channel = pair.open_channel(*pair.a, *pair.b);
  ASSERT_TRUE(channel);
  const std::uint64_t total = std::max<std::uint64_t>(bulk_bytes() / 8, 16 << 20);
  auto sent = pair.vt.spawn("send", send_stream(channel->first, 21, total, 128 * 1024));
  auto carried = [&](TcpRelay& r) { return r.forwarded(RelayDirection::ToTarget); };
  // A quarter of the way in, the link that carries the stream goes, and stays gone.
  TcpRelay* lost = nullptr;
  std::uint64_t spare_before = 0;
  auto got = pair.vt.spawn("receive", receive_stream(channel->second, total, [&](std::uint64_t bytes) {
    if (lost || bytes < total / 4) return;
    lost = carried(one) >= carried(two) ? &one : &two;
    spare_before = carried(lost == &one ? two : one);
    lost->set_refusing(true);
    lost->cut();
  }));
  ASSERT_TRUE(pair.pump_until([&] { return lost != nullptr; }));
  auto& spare = lost == &one ? two : one;
  ASSERT_TRUE(pair.pump_until([&] { return got.is_finished() && sent.is_finished(); }));
  auto summary = got.blocking_join();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->bytes, total);
  EXPECT_EQ(summary->out_of_order, 0u);
  EXPECT_EQ(summary->digest, stream_digest(21, total));
  // The rest went over the other link.
  EXPECT_GT(carried(spare), spare_before);
  // Both ends of the lost link let it go; the other stays. A link reads only while it holds its
  // virtual connection's one ingress permit, which the idle spare link holds while it waits for
  // its next message, so an end may notice the reset only when it next writes (its keep-alive) or
  // at its session time-out (at most 5 x the 5 s keep-alive), not at once.
  const auto done_at = pair.vt.now();
  EXPECT_TRUE(pair.pump_until([&] { return pair.established(*pair.a) == 1 && pair.established(*pair.b) == 1; }));
  EXPECT_LE(pair.vt.now() - done_at, 26s) << "a reset link outlived its session time-out";
}

}  // namespace
}  // namespace faults_test
}  // namespace zelto::network_testing
