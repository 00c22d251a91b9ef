/*
 * Exercises the notifier first through the channel's current value alone, then with runtime tasks
 * that sleep in changed() until a notify or the notifier's destruction wakes them. Expected
 * numbers follow from the order of the notify calls, because revisions count up from 1 across all
 * names rather than per name. The last test runs plain threads against runtime tasks, so it checks
 * rules that hold under any interleaving and inspects the final map only after the announcers are
 * joined.
 */
#include "zql_shared/collection_change_notifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::zql_shared {
namespace {

using runtime::Task;
using Receiver = CollectionChangeNotifier::Receiver;
using Revisions = CollectionChangeInfo::Revisions;

// Returns a copy, so the borrow ends with this statement and a comparison never holds the
// channel's value while the test notifies again.
Revisions revisions(const Receiver& rx) { return *rx.borrow()->collection_revisions(); }

TEST(CollectionChangeNotifierTest, RecordsTheRevisionOfEachCollection) {
  CollectionChangeNotifier n;
  {
    auto rx = n.subscribe();
    EXPECT_EQ(rx.borrow()->revision(), 0u);
    EXPECT_TRUE(revisions(rx).empty());
  }
  n.notify("a");  // no receiver: still recorded
  n.notify("b");
  n.notify("a");
  // Subscribing after three notifies counts them as already seen, hence no pending change although
  // the value stands at revision 3.
  auto late = n.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow()->revision(), 3u);
  // "a" was announced first and third, so its entry moved from 1 to 3, while "b" keeps 2.
  EXPECT_EQ(revisions(late), (Revisions{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(late.borrow()->revision_of("b"), 2u);
  EXPECT_EQ(late.borrow()->revision_of("c"), std::nullopt);
  n.notify(std::string(system_collections::kIndexes));
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow()->revision_of("system:indexes"), 4u);
}

TEST(CollectionChangeNotifierTest, ReadersKeepTheirSnapshot) {
  CollectionChangeNotifier n;
  n.notify("a");
  auto rx = n.subscribe();
  // Holding this pointer makes the map shared, so the next notify has to write into a copy of it.
  const auto snapshot = rx.borrow()->collection_revisions();
  n.notify("a");
  n.notify("b");
  EXPECT_EQ(*snapshot, (Revisions{{"a", 1}}));
  EXPECT_EQ(revisions(rx), (Revisions{{"a", 2}, {"b", 3}}));
}

// A sleeper is woken once for several changes and finds every changed collection by revision.
TEST(CollectionChangeNotifierTest, ChangesBetweenTwoLooksAreSeenAsOneButNoneIsLost) {
  auto rt = runtime::testing::make_runtime();
  CollectionChangeNotifier n;
  n.notify("old");
  auto rx = n.subscribe();
  // The watermark is 1, from "old"; reading with the update also marks that value as seen, so only
  // later notifies count as a change.
  const std::uint64_t watermark = rx.borrow_and_update()->revision();
  n.notify("x");
  n.notify("y");
  n.notify("x");
  // Three notifies are already pending, so this completes without sleeping and marks the newest as
  // seen; nothing is left to report afterwards.
  EXPECT_TRUE(rt.block_on(rx.changed()).has_value());
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> affected;
  for (const auto& [name, rev] : *rx.borrow_and_update()->collection_revisions()) {
    // With the watermark at 1, "x" (4) and "y" (3) pass and "old" (1) does not. The map is ordered
    // by name, which fixes the order of the result.
    if (rev > watermark) affected.push_back(name);
  }
  EXPECT_EQ(affected, (std::vector<std::string>{"x", "y"}));
}

TEST(CollectionChangeNotifierTest, ShutdownClosesNothingDroppingCloses) {
  auto rt = runtime::testing::make_runtime();
  auto n = std::make_unique<CollectionChangeNotifier>();
  auto waiter = [](Receiver rx) -> Task<std::uint64_t> {
    auto c = co_await rx.changed();
    EXPECT_TRUE(c.has_value());
    co_return rx.borrow()->revision();
  };
  // Shut down before the notify below, so that the wake-up proves the notifier still works
  // afterwards.
  rt.block_on(n->shutdown());
  // The receiver is created here, before the notify, so the change is seen even if the task first
  // runs after it.
  auto woken = rt.handle().spawn("waiter", waiter(n->subscribe()));
  n->notify("a");
  EXPECT_EQ(woken.blocking_join().value(), 1u);

  auto rx = n->subscribe();
  auto closed = rt.handle().spawn("closed", [](Receiver rx) -> Task<bool> {
    auto c = co_await rx.changed();
    co_return !c.has_value();
  }(n->subscribe()));
  // The receivers were made after "a" was announced and have nothing pending, so changed() can end
  // only through the closing.
  n.reset();
  EXPECT_TRUE(closed.blocking_join().value());
  EXPECT_FALSE(rt.block_on(rx.changed()).has_value());
  EXPECT_EQ(rx.borrow()->revision(), 1u);  // the last value stays readable
}

// Announcers on plain threads and subscribers on the runtime at once: revisions are handed out
// one by one, every subscriber sees them only grow, snapshots never change under a reader, and
// every subscriber reaches the final value.
TEST(CollectionChangeNotifierTest, ConcurrentAnnouncersAndSubscribers) {
  constexpr int kAnnouncers = 4;
  constexpr int kEach = 300;
  constexpr std::uint64_t kTotal = kAnnouncers * kEach;
  auto rt = runtime::testing::make_runtime(3);
  CollectionChangeNotifier n;

  auto subscriber = [](Receiver rx, std::uint64_t total) -> Task<int> {
    int faults = 0;
    std::uint64_t last = 0;
    Revisions last_seen;
    for (;;) {
      std::shared_ptr<const Revisions> map;
      std::uint64_t revision;
      {
        // The borrow is confined to this block: kept across the co_await below, it would hold up
        // the announcers' write lock.
        auto ref = rx.borrow_and_update();
        map = ref->collection_revisions();
        revision = ref->revision();
      }
      if (revision < last) ++faults;
      for (const auto& [name, rev] : *map) {
        // An entry above the overall revision would mean that the map and the counter come from
        // different changes.
        if (rev > revision) ++faults;
        if (auto it = last_seen.find(name); it != last_seen.end() && it->second > rev) ++faults;
      }
      const Revisions copy = *map;
      last = revision;
      last_seen = copy;
      // Intermediate values may be skipped, but the last one stays in the channel, so each
      // subscriber gets to 1200 and stops.
      if (revision == total) {
        if (*map != copy) ++faults;
        co_return faults;
      }
      if (!co_await rx.changed()) co_return faults + 1000;
      if (*map != copy) ++faults;  // the snapshot was copied on write, never changed
    }
  };
  std::vector<runtime::JoinHandle<int>> subs;
  for (int s = 0; s < 3; ++s) subs.push_back(rt.handle().spawn("subscriber", subscriber(n.subscribe(), kTotal)));

  std::vector<std::thread> announcers;
  for (int a = 0; a < kAnnouncers; ++a) {
    announcers.emplace_back([&n, a] {
      // Each announcer cycles through seven names of its own, which leaves 4 * 7 = 28 entries in
      // the final map.
      for (int i = 0; i < kEach; ++i) n.notify("c" + std::to_string(a) + "_" + std::to_string(i % 7));
    });
  }
  // A subscriber that arrives midway.
  subs.push_back(rt.handle().spawn("late subscriber", subscriber(n.subscribe(), kTotal)));
  for (auto& t : announcers) t.join();
  for (auto& s : subs) EXPECT_EQ(s.blocking_join().value(), 0);

  auto rx = n.subscribe();
  const auto final = rx.borrow();
  EXPECT_EQ(final->revision(), kTotal);
  EXPECT_EQ(final->collection_revisions()->size(), static_cast<std::size_t>(kAnnouncers * 7));
  // Indexed by the revision itself, from 1 to kTotal, so slot 0 stays unused.
  std::vector<bool> handed_out(kTotal + 1, false);
  for (const auto& [name, rev] : *final->collection_revisions()) {
    ASSERT_TRUE(rev >= 1 && rev <= kTotal);
    EXPECT_FALSE(handed_out[rev]) << "revision " << rev << " recorded twice";
    handed_out[rev] = true;
  }
}

}  // namespace
}  // namespace zelto::zql_shared
