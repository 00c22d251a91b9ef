/*
 * Runs DelayQueue on virtual time, so that the instant at which an item comes out can be compared
 * exactly with its deadline. Most tests fill a queue and hand it to drain(), which awaits next()
 * until the queue is empty while the clock moves from deadline to deadline. The rest stop a wait
 * midway, by abort or by discarding its trigger, and check that the queue still holds its items.
 */
#include "time/delay_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "time/virtual_time.h"

namespace zelto::time {
namespace {

using namespace std::chrono_literals;

// Drains everything the queue yields, on virtual time, with the instant each
// item came out.
std::vector<std::pair<std::string, Instant>> drain(VirtualTime& vt, DelayQueue<std::string>& q) {
  return vt.run([](DelayQueue<std::string>& q) -> runtime::Task<std::vector<std::pair<std::string, Instant>>> {
    std::vector<std::pair<std::string, Instant>> out;
    // An empty optional ends the loop because the queue ran out; the inner check ends it when the
    // wait was cancelled.
    while (auto item = co_await q.next()) {
      if (!*item) break;
      out.emplace_back((*item)->data, Instant::now());
    }
    co_return out;
  }(q));
}

TEST(DelayQueue, YieldsByDeadlineThenInsertionOrder) {
  VirtualTime vt;
  auto t0 = vt.now();
  DelayQueue<std::string> q;
  q.insert_at("30", t0 + 30s);
  q.insert_at("10", t0 + 10s);
  q.insert_at("20", t0 + 20s);
  auto a = q.insert_at("a", t0 + 40s);
  q.insert_at("b", t0 + 40s);
  // Equal deadlines are ordered by key, and a reset keeps the key, so "a" stays ahead of "b"
  // although it was put back later.
  q.reset_at(a, t0 + 40s);  // keeps its place among equal deadlines
  auto got = drain(vt, q);
  using P = std::pair<std::string, Instant>;
  EXPECT_EQ(got, (std::vector<P>{{"10", t0 + 10s}, {"20", t0 + 20s}, {"30", t0 + 30s}, {"a", t0 + 40s}, {"b", t0 + 40s}}));
}

TEST(DelayQueue, DueNowComesOutWithoutWaiting) {
  VirtualTime vt;
  DelayQueue<std::string> q;
  q.insert_at("now", vt.now());
  auto got = drain(vt, q);
  ASSERT_EQ(got.size(), 1u);
  // next() compares the deadline with the clock before it makes a delay, so no trigger was ever
  // registered.
  EXPECT_TRUE(vt.fired().empty());
}

TEST(DelayQueue, RemoveAndResetRescheduleItems) {
  VirtualTime vt;
  auto t0 = vt.now();
  DelayQueue<std::string> q;
  auto k1 = q.insert_at("gone", t0 + 5s);
  auto k2 = q.insert_at("later", t0 + 6s);
  EXPECT_EQ(q.remove(k1).data, "gone");
  q.reset_at(k2, t0 + 60s);
  auto got = drain(vt, q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, t0 + 60s);
}

TEST(DelayQueue, EmptyStreamEndsAndResumesAfterInsertion) {
  VirtualTime vt;
  DelayQueue<std::string> q;
  EXPECT_TRUE(drain(vt, q).empty());
  // The deadline is relative to Instant::now(), which is the virtual clock here. The earlier end
  // of the stream left no mark on the queue.
  q.insert("x", 1s);
  EXPECT_EQ(drain(vt, q).size(), 1u);
}

TEST(DelayQueue, EarlierInsertionWhileWaitingComesOutAtItsOwnDeadline) {
  VirtualTime vt;
  auto t0 = vt.now();
  DelayQueue<std::string> q;
  q.insert_at("late", t0 + 100s);
  auto waiting = vt.spawn("wait", q.next());
  vt.advance(1s);
  // The owner cancels its wait to insert, then waits again.
  waiting.abort();
  // Lets the aborted task finish before the queue is touched again, since the queue serves one
  // task at a time.
  vt.run_until_idle();
  q.insert_at("early", t0 + 10s);
  auto got = drain(vt, q);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::string("early"), t0 + 10s));
}

TEST(DelayQueue, CancelledVirtualWaitYieldsTheErrorOnce) {
  VirtualTime vt;
  DelayQueue<std::string> q;
  q.insert("x", 1s);
  auto h = vt.spawn("wait", q.next());
  vt.run_until_idle();
  vt.control()->discard_all();
  vt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  auto r = h.blocking_join();
  // The outer check is the join, the next one says that the stream has not ended, and the last
  // must find the error in place of an item.
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE(r->value().has_value());
  // An item leaves the queue only once it is due, so the cancelled wait lost nothing and a fresh
  // one still yields it.
  EXPECT_EQ(drain(vt, q).size(), 1u);
}

TEST(DelayQueue, NextExpiredWaitsForTheEarliest) {
  VirtualTime vt;
  auto t0 = vt.now();
  DelayQueue<int> q;
  q.insert_at(2, t0 + 2s);
  q.insert_at(1, t0 + 1s);
  auto e = vt.run(q.next_expired());
  EXPECT_EQ(e.data, 1);
  // The clock stopped at the earlier deadline, one second in, without running on to the item due
  // at two.
  EXPECT_EQ(vt.now(), t0 + 1s);
}

TEST(DelayQueueDeathTest, MisusedKeysAbort) {
  DelayQueue<int> q;
  // Keys count from 1, so this is the key the first insertion will return, used before it exists.
  EXPECT_DEATH(q.reset_at(1, Instant(1, 0)), "Key not found");
  auto k = q.insert_at(1, Instant(1, 0));
  q.remove(k);
  // The death check runs in a child process. Keys are not handed out twice, so a stale one cannot
  // hit a newer item.
  EXPECT_DEATH(q.remove(k), "Key not found");
}

}  // namespace
}  // namespace zelto::time
