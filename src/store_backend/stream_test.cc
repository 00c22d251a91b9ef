/*
 * Checks what a consumer sees of a stream: values in order, then at most one error, then the end.
 * A scripted source replays fixed batches and counts calls made after its end, while the fixture
 * drives the reads and turns items into texts. The last test runs a long buffered walk beside a
 * second task on one thread and measures how often that task gets a turn.
 */
#include "store_backend/stream.h"

#include <gtest/gtest.h>

#include "runtime/test_util.h"

namespace zelto::store_backend {
namespace {

using runtime::Task;

// Hands out the given batches, then ends with `error` (if any) or a clean end.
class Script final : public StreamSource<int> {
 public:
  // The counter lives in the caller because the stream destroys its source at the end or on an
  // error, and a count kept here would go with it. It must outlive this object.
  Script(std::vector<std::vector<int>> batches, std::optional<BackendError> error, int* calls_after_end)
      : batches_(std::move(batches)), error_(std::move(error)), calls_after_end_(calls_after_end) {}
  Task<std::expected<bool, BackendError>> fill(std::vector<int>& out) override {
    if (next_ < batches_.size()) {
      auto& b = batches_[next_++];
      out.insert(out.end(), b.begin(), b.end());
      // Returns true even when the batch was empty, which lets a case check that the reader simply
      // asks again.
      co_return true;
    }
    // The first call past the batches is the legitimate one that reports the end; only later calls
    // count.
    if (done_) ++*calls_after_end_;
    done_ = true;
    if (error_) co_return std::unexpected(*error_);
    co_return false;
  }

 private:
  std::vector<std::vector<int>> batches_;
  std::optional<BackendError> error_;
  int* calls_after_end_;
  std::size_t next_ = 0;
  bool done_ = false;
};

class StreamTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> t) {
    return rt_.handle().block_on(std::move(t));
  }
  Stream<int> make(std::vector<std::vector<int>> batches, std::optional<BackendError> error) {
    return Stream<int>(std::make_unique<Script>(std::move(batches), std::move(error), &calls_after_end_));
  }
  // Items as text: numbers, "E:<message>" for an error.
  std::vector<std::string> items(Stream<int> s) {
    std::vector<std::string> out;
    while (auto item = run(s.next())) out.push_back(*item ? std::to_string(**item) : "E:" + item->error().message());
    return out;
  }
  runtime::Runtime rt_ = runtime::testing::make_runtime();
  int calls_after_end_ = 0;
};

using V = std::vector<std::string>;

TEST_F(StreamTest, AnErrorIsTheLastItemAfterEveryValue) {
  struct Case {
    std::vector<std::vector<int>> batches;
    std::optional<BackendError> error;
    V expected;
  };
  // With batches {1, 2} and {3} and an error, the source is asked three times, and the third
  // answer becomes the final item.
  const std::vector<Case> cases = {
      {{}, std::nullopt, {}},
      {{{1, 2}, {3}}, std::nullopt, {"1", "2", "3"}},
      {{{1, 2}, {3}}, BackendError::sqlite(11, "malformed"), {"1", "2", "3", "E:malformed"}},
      {{}, BackendError::send_error(), {"E:error sending signal"}},
      {{{}, {4}}, std::nullopt, {"4"}},  // an empty fill is not the end
  };
  for (const auto& c : cases) EXPECT_EQ(items(make(c.batches, c.error)), c.expected);
  EXPECT_EQ(calls_after_end_, 0) << "a source is not asked again after its end or error";
}

TEST_F(StreamTest, BatchesAndCollect) {
  auto s = make({{1, 2}, {3}}, BackendError::pool("gone"));
  auto first = run(s.next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1);
  // One value was taken by next(), so this returns the remaining {2} from the buffer without
  // asking the source.
  auto b = run(s.next_batch());
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, std::vector<int>{2}) << "the rest of the buffered batch first";
  b = run(s.next_batch());
  EXPECT_EQ(**b, std::vector<int>{3});
  b = run(s.next_batch());
  ASSERT_TRUE(b.has_value());
  ASSERT_FALSE(b->has_value());
  EXPECT_EQ(b->error().message(), "gone");
  // Delivering the error clears it, and the source was already dropped, so the stream now reads as
  // ended and does not repeat the error.
  EXPECT_FALSE(run(s.next_batch()).has_value());
  EXPECT_TRUE(s.is_finished());

  // The temporary stream lives until the end of the full expression, and run() completes collect()
  // within it, so the coroutine never outlives its stream.
  auto whole = run(make({{1}, {2, 3}}, std::nullopt).collect());
  EXPECT_EQ(whole, (std::vector<int>{1, 2, 3}));
  auto cut = run(make({{1}, {2, 3}}, BackendError::poisoned()).collect());
  ASSERT_FALSE(cut.has_value()) << "a cut stream never collects as complete";
  EXPECT_EQ(cut.error().kind(), BackendErrorKind::Poisoned);
}

TEST_F(StreamTest, ReadyMadeStreams) {
  EXPECT_EQ(items(Stream<int>()), V{});
  EXPECT_EQ(items(Stream<int>::from_values({7, 8})), (V{"7", "8"}));
  EXPECT_EQ(items(Stream<int>::from_values({7}, BackendError::table_not_found())), (V{"7", "E:table not found"}));
  EXPECT_EQ(items(Stream<int>::failed(BackendError::table_not_found())), (V{"E:table not found"}));
  auto s = Stream<int>::from_values({5, 6});
  // A plain call, not a task, so it needs no run().
  EXPECT_EQ(s.try_next_buffered(), 5);
  EXPECT_EQ(s.try_next_buffered(), 6);
  EXPECT_EQ(s.try_next_buffered(), std::nullopt);
}


// A walk over a long result that is already read ahead never waits; it still gives the other
// tasks of its runtime turns, or one worker's walk would starve them (a connection's keep-alives
// among them) until it ended.
TEST(StreamTurns, AWalkThatNeverWaitsLetsOtherTasksRun) {
  // Outlives the runtime, which ends the other task when it goes.
  int turns_seen = 0;
  // With a single thread the other task can advance only when the walk gives up its turn.
  auto rt = runtime::testing::make_runtime(0, runtime::Flavor::current_thread);
  // The counter is passed as a parameter, not captured: the lambda object dies with this
  // statement, while the coroutine frame keeps its own reference to the counter.
  auto other = rt.handle().spawn("other", [](int& turns) -> Task<void> {
    for (int i = 0; i < 1000; ++i) {
      ++turns;
      co_await runtime::yield();
    }
  }(turns_seen));
  std::vector<int> values(1000);
  auto stream = Stream<int>::from_values(std::move(values));
  // The other task's turns counted at each item of the walk.
  const std::vector<int> seen = rt.block_on([](Stream<int>& s, const int& turns) -> Task<std::vector<int>> {
    std::vector<int> at;
    while (auto item = co_await s.next()) at.push_back(turns);
    co_return at;
  }(stream, turns_seen));
  ASSERT_EQ(seen.size(), 1000u);
  // The difference leaves out turns taken before the first item. With one yield per 64 items, 1000
  // items give 15 yields, well inside both bounds.
  const int during = seen.back() - seen.front();
  EXPECT_GT(during, 0) << "the other task never ran while the walk went on";
  EXPECT_LT(during, 100) << "a turn at every item would slow every walk";
  // The other task may still have most of its 1000 rounds left, so it is stopped, not awaited.
  other.abort();
}

}  // namespace
}  // namespace zelto::store_backend
