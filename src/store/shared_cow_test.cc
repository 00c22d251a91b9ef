// Copy on write over an atomically counted reference: sharing, private copies, taking the value
// out, and many threads copying, reading and writing at once (run under the thread sanitizer).
#include "store/shared_cow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zelto::store {
namespace {

TEST(SharedCow, CopiesShareUntilWritten) {
  SharedCow<std::string> a(std::string("x"));
  EXPECT_TRUE(a.is_unique());
  SharedCow<std::string> b = a;
  EXPECT_EQ(a.use_count(), 2u);
  EXPECT_EQ(&a.get(), &b.get());
  b.make_mut() += "y";
  EXPECT_EQ(a.get(), "x");
  EXPECT_EQ(b.get(), "xy");
  EXPECT_TRUE(a.is_unique());
  const std::string* before = &a.get();
  a.make_mut() += "z";  // alone: changed in place
  EXPECT_EQ(&a.get(), before);

  SharedCow<std::string> c = a;
  EXPECT_EQ(std::move(c).take(), "xz");  // shared: copied out
  EXPECT_TRUE(a.is_unique());
  EXPECT_EQ(std::move(a).take(), "xz");  // alone: moved out
  SharedCow<std::string>& same = b;
  b = same;  // self-assignment keeps the value
  EXPECT_EQ(b.get(), "xy");
}

TEST(SharedCow, ConcurrentCopiesReadsAndWrites) {
  SharedCow<std::vector<int>> shared(std::vector<int>(64, 0));
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        SharedCow<std::vector<int>> mine = shared;
        if (mine.get()[i % 64] != 0) return;
        mine.make_mut()[i % 64] = t + 1;
        if (mine.get()[i % 64] != t + 1) return;
        SharedCow<std::vector<int>> again = mine;
        again.make_mut().push_back(t);
        std::vector<int> taken = std::move(again).take();
        if (taken.size() != 65) return;
      }
      ok[t] = 1;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << t;
  EXPECT_TRUE(shared.is_unique());
  EXPECT_EQ(shared.get(), std::vector<int>(64, 0));
}

// A holder that finds itself alone may write in place only after every read of the holders that
// let go; the thread sanitizer reports the write otherwise.
TEST(SharedCow, WriteInPlaceAfterOtherHoldersLetGo) {
  for (int round = 0; round < 20; ++round) {
    SharedCow<std::vector<int>> s(std::vector<int>(16, 1));
    std::atomic<int> sum{0};
    std::thread reader([copy = s, &sum] {
      int total = 0;
      for (int x : copy.get()) total += x;
      sum.store(total, std::memory_order_relaxed);
    });
    while (!s.is_unique()) std::this_thread::yield();
    s.make_mut()[0] = 2;
    reader.join();
    EXPECT_EQ(sum.load(), 16);
    EXPECT_EQ(s.get()[0], 2);
  }
}

}  // namespace
}  // namespace zelto::store
