/*
 * Drives MultiReceiver over scripted fake inputs on a single-threaded runtime. The fixture's make
 * builds a fresh fan-in and keeps raw pointers to its fakes, through which a test queues rows,
 * ends or errors; next then runs one receive_next to completion. The cases cover readiness, wait
 * counting, ended inputs, errors, losing no row and a stopped output.
 */
#include "zql/execution/multi_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/test_util.h"
#include "zql/request/request.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution {
namespace {

using testing::FakeReceiver;
using testing::FakeSender;

value::Item row(std::int64_t n) {
  auto item = value::Item::new_empty();
  item.set_value("n", types::Value(n));
  return item;
}

class MultiReceiverTest : public ::testing::Test {
 protected:
  // The fan-in owns the fakes, so the pointers in fakes_ are good only until the next make. The
  // old fan-in and its pointers are dropped together before new ones are built.
  void make(std::size_t n) {
    fan_in_.reset();
    fakes_.clear();
    std::vector<std::unique_ptr<MultiReceiver::Receiver>> inputs;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = std::make_unique<FakeReceiver>();
      fakes_.push_back(r.get());
      inputs.push_back(std::move(r));
    }
    fan_in_.emplace(std::move(inputs));
  }
  // Blocks until receive_next answers, so an input must already hold a value or an end, or be
  // stopped; with nothing queued anywhere this would not return.
  std::optional<std::pair<value::Item, std::size_t>> next() {
    return rt_.block_on(fan_in_->receive_next(output_, profile_));
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  std::shared_ptr<request::OpProfileData> profile_ = std::make_shared<request::OpProfileData>();
  FakeSender output_;
  std::vector<FakeReceiver*> fakes_;
  std::optional<MultiReceiver> fan_in_;
};

TEST_F(MultiReceiverTest, NothingLeftToReadAnswersAtOnce) {
  make(0);
  EXPECT_FALSE(next());
  make(2);
  fakes_[0]->stop();
  fakes_[1]->stop();
  EXPECT_FALSE(next());
  EXPECT_EQ(fan_in_->wait_count(), 0u);
  EXPECT_EQ(fakes_[0]->receives() + fakes_[1]->receives(), 0);
}

// Input 0 stays empty and its receive is abandoned. Only the winner's waited flag counts, so the
// count remains 0.
TEST_F(MultiReceiverTest, TakesTheInputThatIsReadyWithoutCountingAWait) {
  make(2);
  fakes_[1]->push_row(row(7));
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 1u);
  EXPECT_EQ(got->first.field_as_value("n"), std::optional<types::Value>(types::Value(std::int64_t{7})));
  EXPECT_EQ(fan_in_->wait_count(), 0u);
}

TEST_F(MultiReceiverTest, CountsAWaitWhenNoInputWasReady) {
  make(2);
  auto later = [](FakeReceiver* r) -> runtime::Task<void> {
    // The push comes after a yield so that the race can park on both empty inputs first; the
    // expected count of 1 depends on that.
    co_await runtime::testing::yield();
    r->push_row(row(1));
  };
  auto got = rt_.block_on([](MultiReceiver& fan_in, FakeSender& out, std::shared_ptr<request::OpProfileData> profile,
                             runtime::Task<void> feed) -> runtime::Task<std::optional<std::pair<value::Item, std::size_t>>> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The feed runs on the same executor as receive_next, so the row can arrive only while
    // receive_next is suspended.
    boost::asio::co_spawn(executor, std::move(feed), boost::asio::detached);
    co_return co_await fan_in.receive_next(out, profile);
  }(*fan_in_, output_, profile_, later(fakes_[0])));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 0u);
  EXPECT_EQ(fan_in_->wait_count(), 1u);
}

TEST_F(MultiReceiverTest, AnEndedInputIsNeverReadAgain) {
  make(2);
  fakes_[0]->push_row(value::Item::new_eos());
  fakes_[1]->push_row(row(1));
  fakes_[1]->end();
  auto got = next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, 1u);
  // The first call has already consumed input 0's end of stream. The read count must then stay the
  // same across two more calls, which both report that nothing is left.
  const int first_reads = fakes_[0]->receives();
  EXPECT_FALSE(next());
  EXPECT_TRUE(fan_in_->is_finished(0));
  EXPECT_TRUE(fan_in_->is_finished(1));
  EXPECT_EQ(fakes_[0]->receives(), first_reads);
  EXPECT_FALSE(next());
}

TEST_F(MultiReceiverTest, ForwardsAnErrorOnceAndLogsARefusal) {
  // forwarded is the number of errors the output should record: 1 when it accepts, 0 when it
  // refuses. The debug line is expected exactly in the refusing case.
  struct Case {
    bool refuse;
    std::size_t forwarded;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 0}}) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks({sink});
    // A new output per case keeps the error recorded in the first one from being counted in the
    // second.
    output_ = FakeSender();
    output_.refuse_errors = c.refuse;
    make(2);
    fakes_[1]->push(std::unexpected(errors::Error(zql_shared::EvalError::internal_execution_error("boom"))));
    EXPECT_FALSE(next());
    EXPECT_EQ(output_.errors.size(), c.forwarded);
    bool logged = false;
    for (const auto& e : sink->events()) {
      logged |= e.message == "Failed to forward error: ZQL Internal execution error: boom";
    }
    EXPECT_EQ(logged, c.refuse);
  }
}

// Inputs that are all ready at once: every row is delivered once, none is lost to the race.
TEST_F(MultiReceiverTest, ReadyInputsLoseNoRow) {
  make(3);
  // Rows are dealt round robin: input 0 gets 0, 3, up to 27, input 1 gets 1, 4, up to 28, and
  // input 2 the rest, ten each.
  for (std::int64_t i = 0; i < 30; ++i) fakes_[i % 3]->push_row(row(i));
  for (auto* f : fakes_) f->end();
  std::vector<int> seen(30, 0);
  while (auto got = next()) {
    for (std::int64_t i = 0; i < 30; ++i) {
      if (got->first.field_as_value("n") == std::optional<types::Value>(types::Value(i))) ++seen[i];
    }
  }
  // Comparing exact counts catches both failures: a row lost in a race leaves a 0, and one
  // delivered twice leaves a 2.
  EXPECT_EQ(seen, std::vector<int>(30, 1));
}

// The row is queued before the stop, so receive_next does take it from the input and then gives it
// up on seeing the stopped output.
TEST_F(MultiReceiverTest, DropsARowWhenTheOutputIsStopped) {
  make(1);
  fakes_[0]->push_row(row(1));
  output_.stop();
  EXPECT_FALSE(next());
  EXPECT_TRUE(output_.rows.empty());
}

}  // namespace
}  // namespace zelto::zql::execution
