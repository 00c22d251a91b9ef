/*
 * Measures how long each of the chooser's memories keeps a discovered peer out, mostly by running
 * whole rounds and stepping the fixture's clock until the peer is picked. The polling helpers
 * leave the clock at the moment of success, so repeated measurements follow on from one another.
 * Other tests read the chooser's maps directly, to check the per-transport keys, the timing of the
 * cleanup and very large configured spans. Parameters are set before the chooser is built.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/test_sink.h"
#include "mesh_topology/fake_manager.h"

namespace zelto::mesh_topology {
namespace {

using namespace std::chrono_literals;
using testing::ChooserFixture;
using T = LegacyTransport;

// Shared base of the plain tests and of the parameterised Memories suite; registry_, managers_ and
// vt_ come from ChooserFixture.
class Backoff : public ChooserFixture {
 protected:
  // Whether the discovered peer (connection 10, network id 7) of a udp manager is picked now.
  // The connect cool-down a pick leaves is dropped again, so that only the memory under test
  // decides the next call.
  bool picked(MeshChooser& chooser, T type = T::Udp) {
    // Reuses the last manager while its type fits. Polling calls this once per second of clock
    // time, and without the check each call would add another manager with the same peer.
    if (managers_.empty() || managers_.back()->state->transport_type() != type) {
      auto& m = add_manager(managers_.size() + 1, type);
      m.discover(10, 7);
    }
    bool any = false;
    // Cool-downs are cleared for all decisions, also those of other transport types, which do not
    // count as a pick.
    for (const auto& d : round(chooser)) {
      any = any || d.transport_type == type;
      chooser.clear_connect_cooldown(d.connection_id);
    }
    return any;
  }
  // The first instant, in whole seconds from now, at which the peer is picked again.
  std::optional<int> seconds_until_picked(MeshChooser& chooser, int limit = 4000) {
    // Polls before advancing, so 0 means the peer is picked at once. Since an entry stops holding
    // at its very end, a wait of 10 s yields exactly 10.
    for (int s = 0; s <= limit; ++s) {
      if (picked(chooser)) return s;
      vt_.advance(1s);
    }
    // Still kept out after `limit` seconds; callers turn this into a failure instead of looping
    // on.
    return std::nullopt;
  }
};

TEST_F(Backoff, AtCapacityRefusalsDoubleTheWait) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  MeshChooser chooser(registry_);
  std::vector<int> waits;
  // The peer is only discovered here, not connected, so choose() does not forgive it and the
  // doubling carries on from one refusal to the next.
  for (int i = 0; i < 8; ++i) {
    chooser.record_at_capacity(NetworkId{7}, T::Udp);
    auto s = seconds_until_picked(chooser);
    ASSERT_TRUE(s);
    waits.push_back(*s);
  }
  // The seventh wait would be 640 after 320, but is cut to 600, and from there it stays.
  EXPECT_THAT(waits, ::testing::ElementsAre(10, 20, 40, 80, 160, 320, 600, 600));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> logged;
  for (const auto& e : sink->events()) {
    // The rounds between the refusals may log events of their own, so the refusals are picked out
    // by message.
    if (e.message != "peer rejected connection with AtCapacity — backing off") continue;
    EXPECT_EQ(e.level, logging::Level::Warn);
    // A missing field leaves 0 behind, which the pair comparisons below would reject.
    std::uint64_t b = 0, next = 0;
    for (const auto& f : e.fields) {
      if (f.name == "backoff_secs") b = std::get<std::uint64_t>(f.value);
      if (f.name == "next_backoff_secs") next = std::get<std::uint64_t>(f.value);
      if (f.name == "network_id") {
        EXPECT_EQ(std::get<std::uint64_t>(f.value), 7u);
      }
    }
    logged.emplace_back(b, next);
  }
  ASSERT_EQ(logged.size(), 8u);
  // The third refusal waits 40 s and stores 80 s for the next one. The seventh is the first at the
  // maximum, where both numbers are 600.
  EXPECT_EQ(logged[2], std::make_pair(std::uint64_t{40}, std::uint64_t{80}));
  EXPECT_EQ(logged[6], std::make_pair(std::uint64_t{600}, std::uint64_t{600}));
}

// Refusals at 0, 3 and 6 s take 10, 20 and 40 s, although no wait has run out in between.
TEST_F(Backoff, RefusalsWithinTheWaitStillDouble) {
  MeshChooser chooser(registry_);
  chooser.record_at_capacity(NetworkId{7}, T::Udp);
  vt_.advance(3s);
  chooser.record_at_capacity(NetworkId{7}, T::Udp);
  vt_.advance(3s);
  chooser.record_at_capacity(NetworkId{7}, T::Udp);
  // Counted from the last refusal, at 6 s; a wait that started at the first one would leave 34
  // here.
  EXPECT_EQ(seconds_until_picked(chooser), 40);
}

TEST_F(Backoff, AtCapacityMaximumCapsEveryLaterWait) {
  set("mesh_chooser_at_capacity_max_backoff_secs", configuration::Seconds{15});
  MeshChooser chooser(registry_);
  std::vector<int> waits;
  for (int i = 0; i < 4; ++i) {
    chooser.record_at_capacity(NetworkId{7}, T::Udp);
    // The -1 shows up as a mismatch in the list below if the peer is not picked within the limit.
    waits.push_back(seconds_until_picked(chooser).value_or(-1));
  }
  // The first wait is the initial 10 s. Its double, 20, is cut to 15, and so is 30 after that.
  EXPECT_THAT(waits, ::testing::ElementsAre(10, 15, 15, 15));
}

TEST_F(Backoff, AtCapacityBackoffsArePerTransport) {
  MeshChooser chooser(registry_);
  chooser.record_at_capacity(NetworkId{7}, T::Bluetooth);
  chooser.record_at_capacity(NetworkId{7}, T::Bluetooth);
  chooser.record_at_capacity(NetworkId{7}, T::Tcp);
  // The clock stands still between the refusals: Bluetooth had two, so its second wait of 20 s
  // counts from now, while Tcp had one and gets the initial 10 s.
  EXPECT_EQ(chooser.at_capacity_backoffs().at({NetworkId{7}, T::Bluetooth}).until, now() + 20s);
  EXPECT_EQ(chooser.at_capacity_backoffs().at({NetworkId{7}, T::Tcp}).until, now() + 10s);
  // Neither holds for udp.
  EXPECT_TRUE(picked(chooser, T::Udp));
}

// Each memory keeps the peer out for its own span and no longer.
struct MemoryCase {
  const char* name;
  // Puts the one memory under test into the chooser.
  std::function<void(MeshChooser&)> record;
  // The expected wait of connection 10, network id 7, on udp; 0 when the recorded entry has a
  // different key and must not affect that peer.
  int seconds;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }
};

// Backoff already brings in the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class Memories : public Backoff, public ::testing::WithParamInterface<MemoryCase> {};

// The configured spans of 90, 7 and 45 s differ from each other and from the 10 s and 30 s of the
// remaining memories, so a case that read the wrong parameter would fail.
TEST_P(Memories, FilterForTheirSpanOnly) {
  set("mesh_chooser_peer_block_time_ms", configuration::Milliseconds{90'000});
  set("mesh_chooser_connection_retry_cooldown_ms", configuration::Milliseconds{7'000});
  set("mesh_chooser_eviction_cooldown_secs", configuration::Seconds{45});
  MeshChooser chooser(registry_);
  // Shows that the peer is a candidate before anything is recorded, so a later wait can only come
  // from the recorded memory.
  ASSERT_TRUE(picked(chooser));
  GetParam().record(chooser);
  EXPECT_EQ(seconds_until_picked(chooser), GetParam().seconds);
}

// The cases that expect 0 repeat a call with another network id, transport or connection id, which
// checks each part of the keys.
INSTANTIATE_TEST_SUITE_P(
    Backoff, Memories,
    ::testing::Values(
        MemoryCase{"Block",
                   [](MeshChooser& c) { c.block_remote_peer(testing::announce(7)); },
                   90},
        MemoryCase{"ConnectFailure", [](MeshChooser& c) { c.record_connect_failure(ConnectionId{10}); }, 7},
        MemoryCase{"AtCapacity", [](MeshChooser& c) { c.record_at_capacity(NetworkId{7}, T::Udp); }, 10},
        MemoryCase{"Evicted", [](MeshChooser& c) { c.record_evicted(NetworkId{7}, T::Udp); }, 45},
        // Fixed: not the block time.
        MemoryCase{"PeerTerminated", [](MeshChooser& c) { c.record_peer_terminated(NetworkId{7}, T::Udp); }, 30},
        MemoryCase{"OtherPeersBlock",
                   [](MeshChooser& c) { c.block_remote_peer(testing::announce(8)); },
                   0},
        MemoryCase{"OtherTransportsEviction", [](MeshChooser& c) { c.record_evicted(NetworkId{7}, T::Tcp); }, 0},
        MemoryCase{"OtherConnectionsFailure", [](MeshChooser& c) { c.record_connect_failure(ConnectionId{11}); }, 0},
        MemoryCase{"FailureThenRediscovery",
                   [](MeshChooser& c) {
                     c.record_connect_failure(ConnectionId{10});
                     // Clearing removes the entry, so the peer is eligible at second 0 instead of
                     // 7.
                     c.clear_connect_cooldown(ConnectionId{10});
                   },
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Backoff, PeerWithoutNetworkIdSkipsTheNetworkIdMemories) {
  MeshChooser chooser(registry_);
  // An announce without a network id and a missing announce both return early and add no entry.
  chooser.block_remote_peer(transports::RemoteDiscoveryAnnounce{});
  chooser.block_remote_peer(std::nullopt);
  EXPECT_TRUE(chooser.blocked_peers().empty());
  auto& udp = add_manager(1, T::Udp);
  udp.discover(10, std::nullopt);
  // An eviction of id 0 must not affect a peer that has no id: an absent id is not the same as
  // zero.
  chooser.record_evicted(NetworkId{0}, T::Udp);
  EXPECT_EQ(round(chooser).size(), 1u);
}

TEST_F(Backoff, CleanupRunsOncePerIntervalAndDropsOnlyExpiredEntries) {
  set("mesh_chooser_cleanup_interval_ms", configuration::Milliseconds{60'000});
  MeshChooser chooser(registry_);
  chooser.record_connect_failure(ConnectionId{1});                                                   // 5 s
  chooser.record_peer_terminated(NetworkId{2}, T::Tcp);                                               // 30 s
  chooser.block_remote_peer(testing::announce(3));        // 30 min
  chooser.record_at_capacity(NetworkId{4}, T::Tcp);                                                   // 10 s
  chooser.record_evicted(NetworkId{5}, T::Tcp);                                                       // 30 s
  vt_.advance(40s);
  chooser.cleanup();  // within the interval: nothing goes, though four entries have expired
  EXPECT_EQ(chooser.connect_cooldowns().size(), 1u);
  EXPECT_EQ(chooser.peer_terminated_cooldowns().size(), 1u);
  vt_.advance(20s);
  chooser.cleanup();  // exactly the interval since creation: still not past it
  EXPECT_EQ(chooser.at_capacity_backoffs().size(), 1u);
  vt_.advance(1ms);
  chooser.cleanup();
  EXPECT_TRUE(chooser.connect_cooldowns().empty());
  EXPECT_TRUE(chooser.peer_terminated_cooldowns().empty());
  EXPECT_TRUE(chooser.at_capacity_backoffs().empty());
  EXPECT_TRUE(chooser.eviction_cooldowns().empty());
  // The block has almost 29 of its 30 minutes left, so the sweep that empties the other maps keeps
  // it.
  EXPECT_TRUE(chooser.blocked_peers().contains(NetworkId{3}));
  // The next cleanup waits a whole interval from this one.
  chooser.record_connect_failure(ConnectionId{1});
  vt_.advance(59s);
  chooser.cleanup();
  // The 5 s cool-down ended long ago; the entry is still present because the sweep is not due yet.
  EXPECT_EQ(chooser.connect_cooldowns().size(), 1u);
}

TEST_F(Backoff, HugeConfiguredSpansDoNotOverflowTheClock) {
  set("mesh_chooser_peer_block_time_ms", configuration::Milliseconds{UINT64_MAX});
  set("mesh_chooser_at_capacity_initial_backoff_secs", configuration::Seconds{UINT64_MAX});
  set("mesh_chooser_at_capacity_max_backoff_secs", configuration::Seconds{UINT64_MAX});
  MeshChooser chooser(registry_);
  chooser.block_remote_peer(testing::announce(7));
  // Seventy doublings exceed any 64-bit count even when starting from 1, so an uncapped
  // next_backoff would wrap.
  for (int i = 0; i < 70; ++i) chooser.record_at_capacity(NetworkId{8}, T::Tcp);
  // A sum that wrapped would land in the past or close to now; fifty years is a lower bound that
  // tells the two apart.
  EXPECT_GT(chooser.blocked_peers().at(NetworkId{7}), now() + std::chrono::hours(24 * 365 * 50));
  EXPECT_GT(chooser.at_capacity_backoffs().at({NetworkId{8}, T::Tcp}).until, now());
  // Peer 7 is the blocked one, so this checks the effect of the huge span on a round as well as
  // the stored instant.
  EXPECT_FALSE(picked(chooser));
}

}  // namespace
}  // namespace zelto::mesh_topology
