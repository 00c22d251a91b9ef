/*
 * Checks the bookkeeping of the mesh state, directly and through a tracker, and then what its
 * streams hand out. The stream tests first take the events of the initial state, so that later
 * expectations cover only the differences that follow. Sends are made before the stream is polled
 * again, which is how several changes end up in one difference. Asking `take` for more events than
 * there are would block while the tracker lives, not fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/test_util.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::transports {
namespace {

base::PeerPubkey key(std::uint8_t n) {
  std::uint8_t b[] = {0x04, n, n};
  return base::PeerPubkey(b);
}

TEST(MeshState, OverlaySessionsAreCounted) {
  MeshStateTracker tracker;
  tracker.send(MeshEvent::overlay_up(key(1), 7));
  EXPECT_EQ(tracker.version(), 1u);
  // A second session, then its end: the count goes 1, 2, 1 and neither step reports a change.
  tracker.send(MeshEvent::overlay_up(key(1), 7));
  tracker.send(MeshEvent::overlay_down(key(1)));
  EXPECT_EQ(tracker.version(), 1u);  // only the first session woke anyone
  auto s = tracker.snapshot();
  ASSERT_TRUE(s.overlay.contains(key(1)));
  // `since` is 1 from the first event, one session is left, and the flag is still 7.
  EXPECT_EQ(s.overlay.at(key(1)), (OvlPeerState{1, 1, 7}));
  EXPECT_EQ(s.event_number, 3u);
  // The last session ends, so the entry goes and the version moves from 1 to 2.
  tracker.send(MeshEvent::overlay_down(key(1)));
  EXPECT_TRUE(tracker.snapshot().overlay.empty());
  EXPECT_EQ(tracker.version(), 2u);
}

TEST(MeshState, IgnoredEventsStillCount) {
  MeshStateTracker tracker;
  // The three events are turned down for different reasons: no legacy entry, active mark only, no
  // overlay entry.
  tracker.send(MeshEvent::legacy_down(key(1)));
  tracker.send(MeshEvent::legacy_up(key(1), false, true));  // active mark only
  tracker.send(MeshEvent::overlay_down(key(2)));
  EXPECT_EQ(tracker.version(), 0u);
  auto s = tracker.snapshot();
  EXPECT_EQ(s.event_number, 3u);
  EXPECT_TRUE(s.legacy.empty());
}

TEST(MeshState, RemovingAnOverlayPreferringConnectionReleasesASession) {
  MeshState s;
  EXPECT_TRUE(s.handle_event(MeshEvent::overlay_up(key(1), 0)));
  EXPECT_FALSE(s.handle_event(MeshEvent::overlay_up(key(1), 0)));
  EXPECT_TRUE(s.handle_event(MeshEvent::legacy_up(key(1), true)));
  // The connection is the third event, so both of its numbers are 3.
  EXPECT_EQ(s.legacy.at(key(1)), (LegacyPeerState{3, 3, 1, 1}));
  // Event 4 removes the connection; the nested overlay down is event 5 and takes the sessions from
  // 2 to 1.
  EXPECT_TRUE(s.handle_event(MeshEvent::legacy_down(key(1))));
  EXPECT_EQ(s.event_number, 5u);  // the released session counts as an event of its own
  EXPECT_EQ(s.overlay.at(key(1)).sessions, 1u);
  // A connection that did not prefer the overlay leaves the sessions alone.
  EXPECT_TRUE(s.handle_event(MeshEvent::legacy_up(key(1), false)));
  EXPECT_TRUE(s.handle_event(MeshEvent::legacy_down(key(1))));
  EXPECT_EQ(s.overlay.at(key(1)).sessions, 1u);
}

TEST(MeshState, ActiveConnectionChanges) {
  MeshState s;
  EXPECT_FALSE(s.handle_active_conn_change(key(1), 1, 0));  // no entry: nothing, but counted
  EXPECT_EQ(s.event_number, 1u);
  // Becomes event 2, since the change for an unknown peer above already used 1.
  s.handle_event(MeshEvent::legacy_up(key(1), false));
  // Clearing the mark takes no event number, so the counter stays at 2 below.
  EXPECT_TRUE(s.handle_active_conn_change(key(1), 0, 1));
  EXPECT_EQ(s.legacy.at(key(1)).active, 0);
  EXPECT_EQ(s.event_number, 2u);
  EXPECT_FALSE(s.handle_active_conn_change(key(1), 0, 1));  // already inactive
  EXPECT_FALSE(s.handle_active_conn_change(key(1), 1, 1));  // other combinations change nothing
  EXPECT_FALSE(s.handle_active_conn_change(key(1), 0, 2));
  EXPECT_EQ(s.event_number, 2u);
  // With indicator 1, codes other than 1 set the mark. This takes number 3, which goes to
  // `changed_at` while `since` stays 2.
  EXPECT_TRUE(s.handle_active_conn_change(key(1), 1, 5));
  EXPECT_EQ(s.legacy.at(key(1)), (LegacyPeerState{2, 3, 0, 1}));
}

class MeshStream : public ::testing::Test {
 protected:
  // Takes `n` events from the stream.
  std::vector<MeshEvent> take(MeshEventStream& stream, std::size_t n) {
    // The coroutine uses the lambda's captures by reference; they stay valid because block_on
    // finishes before the closure is destroyed.
    return rt_.block_on([&]() -> runtime::Task<std::vector<MeshEvent>> {
      std::vector<MeshEvent> out;
      for (std::size_t i = 0; i < n; ++i) {
        auto e = co_await stream.next();
        EXPECT_TRUE(e.has_value());
        // EXPECT_TRUE does not stop the function, so leave before an empty result is dereferenced.
        if (!e) break;
        out.push_back(std::move(*e));
      }
      co_return out;
    }());
  }
  static void sort(std::vector<MeshEvent>& events) {
    // The maps give peers in no fixed order. Sorting by peer alone, and stably, keeps the order of
    // events within a peer, which the tests do check.
    std::stable_sort(events.begin(), events.end(), [](const MeshEvent& a, const MeshEvent& b) { return a.peer < b.peer; });
  }
  runtime::Runtime rt_ = runtime::testing::make_runtime(1);
};

TEST_F(MeshStream, ALateSubscriberFirstSeesTheCurrentState) {
  MeshStateTracker tracker;
  for (std::uint8_t i = 1; i <= 3; ++i) tracker.send(MeshEvent::legacy_up(key(i), i == 2));
  tracker.send(MeshEvent::overlay_up(key(9), 4));
  auto stream = tracker.subscribe();
  EXPECT_EQ(tracker.subscriber_count(), 1u);
  // Three connections give two events each, the entry and its active mark, and the overlay entry
  // gives one: 7.
  auto events = take(stream, 7);
  sort(events);
  std::vector<MeshEvent> expected;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    expected.push_back(MeshEvent::legacy_up(key(i), i == 2));
    expected.push_back(MeshEvent::legacy_up(key(i), i == 2, true));
  }
  expected.push_back(MeshEvent::overlay_up(key(9), 4));
  EXPECT_EQ(events, expected);

  // Nothing else was pending: the next event is the next change.
  tracker.send(MeshEvent::legacy_down(key(1)));
  // The active mark is taken down before the entry itself.
  EXPECT_EQ(take(stream, 2), (std::vector<MeshEvent>{MeshEvent::legacy_down(key(1), true), MeshEvent::legacy_down(key(1))}));
}

TEST_F(MeshStream, AReconnectBetweenWakesIsADisconnectAndAConnect) {
  MeshStateTracker tracker;
  tracker.send(MeshEvent::legacy_up(key(1), false));
  auto stream = tracker.subscribe();
  // Drains the initial state, leaving the stream with a copy in which the peer has `since` 1.
  ASSERT_EQ(take(stream, 2).size(), 2u);
  tracker.send(MeshEvent::legacy_down(key(1)));
  // The stream has not run since the down, so it compares `since` 1 with 3 and gives all four
  // events from one difference.
  tracker.send(MeshEvent::legacy_up(key(1), true));
  EXPECT_EQ(take(stream, 4), (std::vector<MeshEvent>{MeshEvent::legacy_down(key(1), true), MeshEvent::legacy_down(key(1)),
                                                     MeshEvent::legacy_up(key(1), true),
                                                     MeshEvent::legacy_up(key(1), true, true)}));
  // An overlay entry made again is an end and a start.
  tracker.send(MeshEvent::overlay_up(key(2), 1));
  EXPECT_EQ(take(stream, 1), (std::vector<MeshEvent>{MeshEvent::overlay_up(key(2), 1)}));
  tracker.send(MeshEvent::overlay_down(key(2)));
  // The overlay entry was made by event 4 and is made again by event 6, now with flag 3.
  tracker.send(MeshEvent::overlay_up(key(2), 3));
  EXPECT_EQ(take(stream, 2), (std::vector<MeshEvent>{MeshEvent::overlay_down(key(2)), MeshEvent::overlay_up(key(2), 3)}));
}

TEST_F(MeshStream, ActiveMarksReachSubscribers) {
  MeshStateTracker tracker;
  tracker.send(MeshEvent::legacy_up(key(1), true));
  auto stream = tracker.subscribe();
  ASSERT_EQ(take(stream, 2).size(), 2u);
  // The entry keeps its `since`, so only the active mark is reported and not a lost connection.
  tracker.handle_active_conn_change(key(1), 0, 1);
  EXPECT_EQ(take(stream, 1), (std::vector<MeshEvent>{MeshEvent::legacy_down(key(1), true)}));
  // The old mark was already down, so there is just an up, carrying the preference stored in the
  // entry.
  tracker.handle_active_conn_change(key(1), 1, 0);
  EXPECT_EQ(take(stream, 1), (std::vector<MeshEvent>{MeshEvent::legacy_up(key(1), true, true)}));
}

// Borrows the stream: the caller must keep it alive until the task has ended.
runtime::Task<std::size_t> count_until_end(MeshEventStream& stream) {
  std::size_t n = 0;
  while (co_await stream.next()) ++n;
  co_return n;
}

TEST_F(MeshStream, StreamsEndWithTheTracker) {
  // Held by pointer so that the test can destroy the tracker, and with it the version sender,
  // while the stream lives on.
  auto tracker = std::make_unique<MeshStateTracker>();
  tracker->send(MeshEvent::legacy_up(key(1), false));
  auto stream = tracker->subscribe();
  auto waiting = rt_.handle().spawn("mesh_subscriber", count_until_end(stream));
  // Whether the subscriber already waits or not, it sees the peer and then the end.
  tracker.reset();
  // Joined before `stream` goes out of scope, as the task still refers to it.
  auto n = rt_.block_on(waiting.join());
  ASSERT_TRUE(n.has_value());
  // The entry and its active mark, both handed out before the end. The stream shares ownership of
  // the state, so it can read it without the tracker.
  EXPECT_EQ(*n, 2u);
}

}  // namespace
}  // namespace zelto::transports
