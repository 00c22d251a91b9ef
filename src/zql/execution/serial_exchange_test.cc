/*
 * Checks the serial link from both ends, mostly with a scripted operator that counts the calls
 * reaching it. The fixture builds a context, a receiver on it and a sender paired with that
 * receiver, then drives each coroutine to its end on a current-thread runtime. Tests that need a
 * fresh stop flag, or that watch the sender being destroyed, build a link of their own. The last
 * test puts a real asynchronous exchange behind an inline stage to follow rows, stop and close
 * through the whole chain.
 */
#include "zql/execution/serial_exchange.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/test_util.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/exchange/async_exchange.h"
#include "zql/execution/execution_context.h"
#include "zql_shared/eval_error.h"
#include "zql/request/testing/blank_request.h"

namespace zelto::zql::execution {
namespace {

using runtime::Task;

std::shared_ptr<ExecutionContext> make_context() {
  RequestIdentity identity;
  // The literal 1 matters: the logging test expects it to be withheld from the logged statement.
  identity.statement = "SELECT * FROM c WHERE a = 1";
  return ExecutionContext::create(request::testing::blank_request(), std::move(identity),
                                  std::make_shared<access::testing::FakeStoreAccess>(), {});
}

Error internal(std::string text) { return Error(zql_shared::EvalError::internal_execution_error(std::move(text))); }

// An inline operator that answers from a script and records every call.
class ScriptedOperator final : public ExecutionOperator {
 public:
  std::deque<exchange::SendOutcome> outcomes;  // Delivered once empty
  std::optional<exchange::ErrorResult<Error>> error_answer;  // success when unset
  int items = 0;
  int errors = 0;
  int closes = 0;
  int stops = 0;
  std::shared_ptr<ExecutionContext> last_context;

  Task<void> execute(std::shared_ptr<ExecutionContext>) override { co_return; }
  Task<exchange::SendOutcome> process_item(value::Item, std::shared_ptr<ExecutionContext> context) override {
    ++items;
    // Kept so that a test can compare it by pointer with the context the link was built on.
    last_context = std::move(context);
    if (outcomes.empty()) co_return exchange::SendOutcome::Delivered;
    auto out = outcomes.front();
    outcomes.pop_front();
    co_return out;
  }
  Task<exchange::ErrorResult<Error>> process_error(Error) override {
    ++errors;
    co_return error_answer.value_or(exchange::ErrorResult<Error>{});
  }
  void close() override { ++closes; }
  void stop() override { ++stops; }
};

// op_ is a borrowed pointer into the operator owned by sender_, so it is valid only while sender_
// lives. The declaration order counts: receiver_ is initialised from context_, and sender_,
// declared last, is destroyed first and closes its operator while the rest still exists.
class SerialExchangeTest : public ::testing::Test {
 protected:
  SerialExchangeTest() {
    auto op = std::make_unique<ScriptedOperator>();
    op_ = op.get();
    sender_ = std::make_unique<SerialSender>(std::move(op), receiver_);
  }
  template <class T>
  T run(Task<T> task) {
    return rt_.block_on(std::move(task));
  }
  exchange::SendOutcome send_batch(std::size_t n) {
    std::vector<value::Item> rows(n, value::Item::new_empty());
    return run(sender_->send_batch(std::move(rows)));
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  std::shared_ptr<ExecutionContext> context_ = make_context();
  SerialReceiver receiver_{context_};
  ScriptedOperator* op_ = nullptr;
  std::unique_ptr<SerialSender> sender_;
};

TEST_F(SerialExchangeTest, SendHandsTheRowToTheInlineOperatorAndAnswersItsOutcome) {
  // Only one outcome is scripted, so the first send answers Reset and the second falls back to
  // Delivered.
  op_->outcomes = {exchange::SendOutcome::Reset};
  EXPECT_EQ(run(sender_->send(value::Item::new_empty())), exchange::SendOutcome::Reset);
  EXPECT_EQ(run(sender_->send(value::Item::new_empty())), exchange::SendOutcome::Delivered);
  EXPECT_EQ(op_->items, 2);
  EXPECT_EQ(op_->last_context, context_);
}

TEST_F(SerialExchangeTest, BatchStopsAtTheFirstOutcomeOtherThanDelivered) {
  // Of the three rows, the first is delivered and the second answers Stopped, so the third never
  // reaches the operator and the count stays at 2.
  op_->outcomes = {exchange::SendOutcome::Delivered, exchange::SendOutcome::Stopped};
  EXPECT_EQ(send_batch(3), exchange::SendOutcome::Stopped);
  EXPECT_EQ(op_->items, 2);
  // An empty batch calls nothing and still counts as delivered.
  EXPECT_EQ(send_batch(0), exchange::SendOutcome::Delivered);
  EXPECT_EQ(op_->items, 2);
  // The script is used up by now, so all four rows are delivered: 2 + 4 = 6.
  EXPECT_EQ(send_batch(4), exchange::SendOutcome::Delivered);
  EXPECT_EQ(op_->items, 6);
}

TEST_F(SerialExchangeTest, CloseReachesTheOperatorOnceAndRefusesLaterRows) {
  sender_->close();
  EXPECT_EQ(op_->closes, 1);
  EXPECT_TRUE(sender_->is_closed());
  // The sender answers by itself here, before the operator is called, which is why items stays 0
  // for the single row and for the batch.
  EXPECT_EQ(run(sender_->send(value::Item::new_empty())), exchange::SendOutcome::Stopped);
  EXPECT_EQ(send_batch(2), exchange::SendOutcome::Stopped);
  EXPECT_EQ(op_->items, 0);
  // The receiver of a serial link never reports a close.
  EXPECT_FALSE(receiver_.is_closed());
  // An explicit close is passed on even when repeated; the closed state holds back only the
  // destructor's own close.
  sender_->close();
  EXPECT_EQ(op_->closes, 2);
}

// An upstream operator that ends without closing (a failure, a cancelled task) still closes its
// inline operator, so the stages behind it finish too; a closed sender is not closed again.
TEST_F(SerialExchangeTest, DroppingAnUnclosedSenderClosesTheInlineOperator) {
  struct CountsCloses final : ExecutionOperator {
    explicit CountsCloses(std::shared_ptr<int> n) : closes(std::move(n)) {}
    // Shared with the test because the operator is destroyed along with its sender, before the
    // count is read.
    std::shared_ptr<int> closes;
    Task<void> execute(std::shared_ptr<ExecutionContext>) override { co_return; }
    void close() override { ++*closes; }
  };
  for (bool closed_first : {false, true}) {
    auto closes = std::make_shared<int>(0);
    {
      // The inner block destroys the sender before the check. Without an earlier close the
      // destructor makes the one call; with it, the destructor adds none.
      SerialSender s(std::make_unique<CountsCloses>(closes), receiver_);
      if (closed_first) s.close();
    }
    EXPECT_EQ(*closes, 1) << closed_first;
  }
}

TEST_F(SerialExchangeTest, StopsShareOneFlagButOnlyTheSenderCallsTheOperator) {
  enum How { by_sender, by_receiver, by_sender_controller, by_receiver_controller };
  for (How how : {by_sender, by_receiver, by_sender_controller, by_receiver_controller}) {
    SCOPED_TRACE(how);
    // Each round needs a new link, because nothing on a serial link clears the stop flag once it
    // is set.
    SerialReceiver receiver(context_);
    auto op = std::make_unique<ScriptedOperator>();
    auto* seen = op.get();
    SerialSender s(std::move(op), receiver);
    // Both handles are taken before the stop, so they can report it only by sharing the flag, not
    // by copying its value.
    auto s_ctl = s.controller();
    auto r_ctl = receiver.controller();
    switch (how) {
      case by_sender: s.stop(); break;
      case by_receiver: receiver.stop(); break;
      case by_sender_controller: s_ctl->stop(); break;
      case by_receiver_controller: r_ctl->stop(); break;
    }
    EXPECT_TRUE(s.is_stopped());
    EXPECT_TRUE(receiver.is_stopped());
    EXPECT_TRUE(s_ctl->is_stopped());
    EXPECT_TRUE(r_ctl->is_stopped());
    // The other three ways store the flag and leave the operator uncalled.
    EXPECT_EQ(seen->stops, how == by_sender ? 1 : 0);
    // Only a close refuses rows: a stopped link still hands them to the operator.
    EXPECT_EQ(run(s.send(value::Item::new_empty())), exchange::SendOutcome::Delivered);
    EXPECT_EQ(seen->items, 1);
    s.close();
  }
}

TEST_F(SerialExchangeTest, ErrorsGoToTheOperatorAndItsAnswerComesBackUnchanged) {
  // With no answer set, the scripted operator returns a default-constructed result, which means
  // success.
  EXPECT_EQ(run(sender_->error(internal("a"))), exchange::ErrorResult<Error>{});
  // Together with the success above, the next two answers cover the forms a result can take: a
  // failure that hands an error back, and a failure that carries none.
  op_->error_answer = exchange::ErrorResult<Error>(std::unexpect, std::optional<Error>(internal("b")));
  EXPECT_EQ(run(sender_->error(internal("b"))), *op_->error_answer);
  op_->error_answer = exchange::ErrorResult<Error>(std::unexpect, std::nullopt);
  EXPECT_EQ(run(sender_->error(internal("c"))), *op_->error_answer);
  // Neither close nor stop keeps an error from the operator.
  sender_->stop();
  sender_->close();
  EXPECT_EQ(run(sender_->error(internal("d"))), *op_->error_answer);
  // All four errors arrived, including the one sent after stop and close.
  EXPECT_EQ(op_->errors, 4);
}

TEST_F(SerialExchangeTest, ReceivingIsRefusedWithALoggedInternalError) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Has to be in place before the first receive, since the refusal is logged during the call.
  logging::ScopedSinks sinks({sink});
  auto got = run(receiver_.receive());
  // The outer value is present and the inner one is an error, so the refusal can't be mistaken for
  // the end of the stream.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().message(), "ZQL Internal execution error: Serial receive() should never be called");
  // Filled beforehand to show that a refused receive_many leaves the caller's vector as it was.
  std::vector<value::Item> out(2, value::Item::new_eos());
  auto many = run(receiver_.receive_many(out, 10));
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), "ZQL Internal execution error: Serial receive_many() should never be called");
  EXPECT_EQ(out.size(), 2u);
  // The statement is named beside the error, its literals withheld.
  std::vector<std::string> lines;
  for (const auto& e : sink->events()) {
    // The sink also captures Debug events, which must not disturb the exact comparison below.
    if (e.level != logging::Level::Info) continue;
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + logging::format_value(f.value);
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ZQL Internal execution error: Serial receive() should never be called in statement "
                       "statement=\"SELECT * FROM c WHERE a = [REDACTED]\"",
                       "ZQL Internal execution error: Serial receive_many() should never be called in statement "
                       "statement=\"SELECT * FROM c WHERE a = [REDACTED]\""}));
}

TEST_F(SerialExchangeTest, CountersAndStatesOfALinkWithoutQueue) {
  EXPECT_EQ(sender_->heartbeat_yields(), 0u);
  EXPECT_EQ(sender_->yields(), 0u);
  EXPECT_EQ(receiver_.yields(), 0u);
  EXPECT_FALSE(receiver_.is_reset());
  // Resetting either end has no effect, so the state read before is read again afterwards.
  receiver_.reset();
  sender_->reset();
  EXPECT_FALSE(receiver_.is_reset());
  EXPECT_FALSE(sender_->maybe_reset());
  EXPECT_FALSE(receiver_.is_closed());
}

// A pass-through inline stage behind a serial link, feeding a cross-task exchange: rows reach
// the consumer in the upstream task, the consumer's stop comes back to the upstream sender as
// Stopped, and the upstream close closes the exchange behind the stage.
class PassThrough final : public ExecutionOperator {
 public:
  explicit PassThrough(std::unique_ptr<ItemSender> out) : out_(std::move(out)) {}
  Task<void> execute(std::shared_ptr<ExecutionContext>) override { co_return; }
  Task<exchange::SendOutcome> process_item(value::Item item, std::shared_ptr<ExecutionContext>) override {
    co_return co_await out_->send(std::move(item));
  }
  Task<exchange::ErrorResult<Error>> process_error(Error e) override { co_return co_await out_->error(std::move(e)); }
  // Passing close and stop on is what lets the ends of the chain learn of each other; a stage that
  // kept them would leave its output open.
  void close() override { out_->close(); }
  void stop() override { out_->stop(); }

 private:
  std::unique_ptr<ItemSender> out_;
};

TEST_F(SerialExchangeTest, InlineStageForwardsIntoACrossTaskExchange) {
  for (bool consumer_stops : {false, true}) {
    // Both sends below finish before anything is received, so the exchange has to hold two items
    // without a waiting consumer.
    auto ex = exchange::make_async_exchange<value::Item, Error>(256, exchange::kNoHeartbeat);
    SerialSender upstream(std::make_unique<PassThrough>(std::move(ex.sender)), receiver_);
    EXPECT_EQ(run(upstream.send(value::Item::new_empty())), exchange::SendOutcome::Delivered);
    EXPECT_EQ(run(upstream.send(value::Item::new_eos())), exchange::SendOutcome::Delivered);
    if (consumer_stops) {
      // The stop is made on the exchange behind the stage, not on the serial link, so Stopped can
      // come only from the stage's own output.
      ex.receiver->stop();
      EXPECT_EQ(run(upstream.send(value::Item::new_empty())), exchange::SendOutcome::Stopped);
      // Leaving the round destroys upstream unclosed, and its destructor then closes the stage and
      // the exchange.
      continue;
    }
    upstream.close();
    EXPECT_TRUE(ex.receiver->is_closed());
    std::vector<value::Item> out;
    // Closing doesn't discard what is queued: the row and the end-of-stream item both still come
    // out, the latter counted as an ordinary item.
    auto got = run(ex.receiver->receive_many(out, 10));
    EXPECT_EQ(got, exchange::ReceiveManyResult<Error>(true));
    EXPECT_EQ(out.size(), 2u);
    // Closed and drained, the exchange now answers with an empty optional, the end of the stream.
    EXPECT_FALSE(run(ex.receiver->receive()).has_value());
  }
}

}  // namespace
}  // namespace zelto::zql::execution
