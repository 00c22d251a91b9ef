/*
 * Checks that copies of a TransportIdCounter draw from one sequence, also across threads, and that
 * its shutdown task neither changes the count nor depends on the handle that made it.
 */
#include "utils/transport_id_counter.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "runtime/test_util.h"

namespace zelto::utils {
namespace {

TEST(TransportIdCounter, StartsAtOneAndCopiesShareTheCounter) {
  TransportIdCounter c;
  EXPECT_EQ(c.next(), 1);
  TransportIdCounter copy = c;
  EXPECT_EQ(copy.next(), 2);
  EXPECT_EQ(c.next(), 3);
  EXPECT_EQ(TransportIdCounter().next(), 1);
}

TEST(TransportIdCounter, IdsAreUniqueAcrossThreads) {
  TransportIdCounter c;
  constexpr int kThreads = 4, kEach = 2000;
  // Sized before the threads start and indexed by thread, so each thread appends to its own vector
  // without a lock.
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(c.next());
    });
  for (auto& t : ts) t.join();
  std::set<std::int64_t> all;
  for (const auto& g : got) {
    for (std::size_t i = 1; i < g.size(); ++i) EXPECT_LT(g[i - 1], g[i]);
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  // 8000 distinct ids with smallest 1 and largest 8000 leave no room for a gap.
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(TransportIdCounter, ShutdownDoesNothingAndOutlivesTheHandle) {
  auto rt = runtime::testing::make_runtime(1);
  // The counter handle is destroyed when the lambda returns, before block_on runs the task.
  auto task = [] {
    TransportIdCounter c;
    c.next();
    return c.shutdown();
  }();
  auto residue = rt.block_on(std::move(task));
  EXPECT_TRUE(residue.empty());
  TransportIdCounter c;
  c.next();
  EXPECT_TRUE(rt.block_on(c.shutdown()).empty());
  EXPECT_EQ(c.next(), 2);
}

}  // namespace
}  // namespace zelto::utils
