/*
 * Exercises both ends of a bounded channel of int rows and string errors: order, back-pressure,
 * closing, stopping, restarting and heartbeats. The fixture tests run a body on one thread, spawn
 * the operation that should wait, let it park with settle(), act from the other end and then join
 * it. Tests that need the queue length or the restart state build both ends over one SharedState
 * through Opened and read it directly. The stress tests at the end run producer and consumer on
 * four workers, where no step order can be assumed, so they check sequence rules instead of exact
 * states.
 */
#include "zql/exchange/async_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/test_util.h"
#include "runtime/time.h"
#include "zql/value/item.h"

namespace zelto::zql::exchange {
namespace {

using runtime::Task;
using runtime::testing::make_runtime;
using runtime::testing::yield;

using Ex = AsyncExchange<int, std::string>;

// The row count of the first stress test; the consumer must end with this as its next expected
// number.
constexpr int kRows = 20000;
using Got = ReceiveResult<int, std::string>;

// Heartbeats are off by default, so a test that counts parks for room sees no other kind of wait.
Ex make(std::size_t capacity = 256, std::size_t threshold = kNoHeartbeat) {
  return make_async_exchange<int, std::string>(capacity, threshold);
}

// Expected answers are built in the channel's own type, so one comparison tells a row, an error
// and the empty Got() apart.
Got row(int v) { return Got(v); }
// std::in_place builds the expected inside the optional, and std::unexpect then selects its error
// side.
Got err(std::string e) { return Got(std::in_place, std::unexpect, std::move(e)); }

// Gives the other tasks a few turns, so that a task that can go on has done so.
Task<void> settle(int turns = 20) {
  // Each yield puts this task behind the others that are ready. A task still unfinished after
  // these turns is taken to be parked, which is what the tests conclude from is_finished().
  for (int i = 0; i < turns; ++i) co_await yield();
}

// Drives one exchange from two tasks of a current-thread runtime, where a spawned task runs
// only when the test body waits.
class AsyncExchangeTest : public ::testing::Test {
 protected:
  template <class F>
  void run(F body) {
    // The closure is this function's own parameter, so the body's captures stay alive until
    // block_on returns.
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = make_runtime(1, runtime::Flavor::current_thread);
};

TEST_F(AsyncExchangeTest, FreshExchangeIsIdleUnstoppedAndUncounted) {
  auto ex = make();
  EXPECT_FALSE(ex.sender->is_closed());
  EXPECT_FALSE(ex.sender->is_stopped());
  EXPECT_FALSE(ex.receiver->is_closed());
  EXPECT_FALSE(ex.receiver->is_stopped());
  // No row has been sent, so no pass is streaming and the receiver already counts as reset.
  EXPECT_TRUE(ex.receiver->is_reset());
  EXPECT_EQ(ex.sender->heartbeat_yields(), 0u);
  EXPECT_EQ(ex.sender->yields(), 0u);
  EXPECT_EQ(ex.receiver->yields(), 0u);
}

// The state goes with the last of the two ends, whichever it is.
TEST_F(AsyncExchangeTest, StateLivesUntilBothEndsAreGone) {
  // Counts are compared with this starting value, so exchanges alive elsewhere in the process do
  // not matter.
  const auto before = live_exchanges();
  auto ex = make();
  EXPECT_EQ(live_exchanges(), before + 1);
  ex.receiver.reset();
  EXPECT_EQ(live_exchanges(), before + 1);
  ex.sender.reset();
  EXPECT_EQ(live_exchanges(), before);
}

TEST(AsyncExchangeDeathTest, CapacityZeroIsRefused) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_DEATH((make_async_exchange<int, std::string>(0, kNoHeartbeat)), "an exchange needs at least one slot");
}

TEST_F(AsyncExchangeTest, FullRingHoldsTheSenderBackUntilOneRowIsTaken) {
  run([&]() -> Task<void> {
    auto ex = make();
    // These 256 sends fill the default capacity exactly, so none of them has to wait; the next one
    // does.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(co_await ex.sender->send(i), SendOutcome::Delivered);
    std::atomic<bool> done{false};
    // Named: a coroutine lambda's captures live in the closure, which must outlive the task.
    auto last = [&]() -> Task<SendOutcome> {
      auto out = co_await ex.sender->send(256);
      done = true;
      co_return out;
    };
    auto h = runtime::Handle::current().spawn("send", last());
    co_await settle();
    EXPECT_FALSE(done);
    // One wait counts as one yield, however many turns pass while the sender stays parked.
    EXPECT_EQ(ex.sender->yields(), 1u);
    // Taking row 0 frees one slot, enough for the waiting row 256. The loop below then finds it
    // last, behind rows 1 to 255.
    EXPECT_EQ(co_await ex.receiver->receive(), row(0));
    auto out = co_await h.join();
    EXPECT_EQ(*out, SendOutcome::Delivered);
    for (int i = 1; i <= 256; ++i) EXPECT_EQ(co_await ex.receiver->receive(), row(i));
  });
}

TEST_F(AsyncExchangeTest, RowsAndErrorsArriveInOrderAcrossTheWrap) {
  run([&]() -> Task<void> {
    auto ex = make();
    // 300 rows pass through 256 slots with at most one queued at a time, so the ring has to reuse
    // slots although it is never full.
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(co_await ex.sender->send(i), SendOutcome::Delivered);
      EXPECT_EQ(co_await ex.receiver->receive(), row(i));
    }
    EXPECT_EQ(co_await ex.sender->send(1), SendOutcome::Delivered);
    // The error takes its place in the same queue as the rows, so it must come out between 1 and 2
    // and must not end the stream.
    auto e = co_await ex.sender->error("boom");
    EXPECT_TRUE(e.has_value());
    EXPECT_EQ(co_await ex.sender->send(2), SendOutcome::Delivered);
    EXPECT_EQ(co_await ex.receiver->receive(), row(1));
    EXPECT_EQ(co_await ex.receiver->receive(), err("boom"));
    EXPECT_EQ(co_await ex.receiver->receive(), row(2));
  });
}

TEST_F(AsyncExchangeTest, RingWrapsWithOneSlot) {
  run([&]() -> Task<void> {
    auto ex = make(1);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(co_await ex.sender->send(i), SendOutcome::Delivered);
      EXPECT_EQ(co_await ex.receiver->receive(), row(i));
    }
  });
}

TEST_F(AsyncExchangeTest, CloseDrainsWhatIsQueuedThenAnswersNothing) {
  run([&]() -> Task<void> {
    auto ex = make();
    EXPECT_EQ(co_await ex.sender->send(1), SendOutcome::Delivered);
    EXPECT_EQ(co_await ex.sender->send(2), SendOutcome::Delivered);
    ex.sender->close();
    EXPECT_TRUE(ex.receiver->is_closed());
    // The ring has plenty of room here; the refusal comes from the close alone.
    EXPECT_EQ(co_await ex.sender->send(3), SendOutcome::Stopped);
    auto e = co_await ex.sender->error("late");
    // A refused error is handed back to its caller inside the optional, so it is not lost.
    EXPECT_EQ(e, ErrorResult<std::string>(std::unexpect, std::optional<std::string>("late")));
    EXPECT_EQ(co_await ex.receiver->receive(), row(1));
    EXPECT_EQ(co_await ex.receiver->receive(), row(2));
    // The end of the channel is a lasting state: asking again gives the same empty answer and does
    // not wait.
    EXPECT_EQ(co_await ex.receiver->receive(), Got());
    EXPECT_EQ(co_await ex.receiver->receive(), Got());
  });
}

TEST_F(AsyncExchangeTest, StopFromEitherEndHidesQueuedRows) {
  for (bool from_sender : {false, true}) {
    run([&]() -> Task<void> {
      auto ex = make();
      for (int i = 0; i < 10; ++i) co_await ex.sender->send(i);
      if (from_sender) {
        ex.sender->stop();
      } else {
        ex.receiver->stop();
      }
      EXPECT_TRUE(ex.sender->is_stopped());
      EXPECT_TRUE(ex.receiver->is_stopped());
      // Ten rows are still unread. Unlike close(), a stop makes the receiver answer nothing at
      // once.
      EXPECT_EQ(co_await ex.receiver->receive(), Got());
      std::vector<int> out;
      auto many = co_await ex.receiver->receive_many(out, 10);
      // False is the success value for an ended channel, distinct from an unexpected error.
      EXPECT_EQ(many, ReceiveManyResult<std::string>(false));
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(co_await ex.sender->send(1), SendOutcome::Stopped);
      // An empty batch answers Delivered without looking at the channel.
      std::vector<int> none, one{1};
      EXPECT_EQ(co_await ex.sender->send_batch(std::move(none)), SendOutcome::Delivered);
      EXPECT_EQ(co_await ex.sender->send_batch(std::move(one)), SendOutcome::Stopped);
    });
  }
}

// Each way of stopping wakes a sender parked on a full ring.
TEST_F(AsyncExchangeTest, ParkedSenderAnswersStoppedOnEveryStop) {
  enum How { receiver_stop, sender_controller };
  for (How how : {receiver_stop, sender_controller}) {
    SCOPED_TRACE(how);
    run([&]() -> Task<void> {
      auto ex = make(4);
      // The controllers are taken before the stop, so the checks below show that handles made
      // earlier see a stop from either end.
      auto sender_ctl = ex.sender->controller();
      auto receiver_ctl = ex.receiver->controller();
      // Four rows fill the four slots, so the spawned fifth send has to park.
      for (int i = 0; i < 4; ++i) co_await ex.sender->send(i);
      auto h = runtime::Handle::current().spawn("send", ex.sender->send(4));
      co_await settle();
      EXPECT_FALSE(h.is_finished());
      switch (how) {
        case receiver_stop: ex.receiver->stop(); break;
        case sender_controller: sender_ctl->stop(); break;
      }
      auto out = co_await h.join();
      EXPECT_EQ(*out, SendOutcome::Stopped);
      // The stop wakes the sender for good: it does not park a second time before answering.
      EXPECT_EQ(ex.sender->yields(), 1u);
      EXPECT_TRUE(sender_ctl->is_stopped());
      EXPECT_TRUE(receiver_ctl->is_stopped());
    });
  }
}

TEST_F(AsyncExchangeTest, ParkedReceiverWakesOnStopAndClose) {
  enum How { sender_stop, receiver_controller, sender_close, sender_dropped };
  for (How how : {sender_stop, receiver_controller, sender_close, sender_dropped}) {
    SCOPED_TRACE(how);
    run([&]() -> Task<void> {
      auto ex = make();
      auto receiver_ctl = ex.receiver->controller();
      auto h = runtime::Handle::current().spawn("receive", ex.receiver->receive());
      co_await settle();
      EXPECT_FALSE(h.is_finished());
      EXPECT_EQ(ex.receiver->yields(), 1u);
      switch (how) {
        case sender_stop: ex.sender->stop(); break;
        case receiver_controller: receiver_ctl->stop(); break;
        case sender_close: ex.sender->close(); break;
        // Destroying the sending end must work like close() for a waiting receiver, since nobody
        // is left to send or to close.
        case sender_dropped: ex.sender.reset(); break;
      }
      auto out = co_await h.join();
      EXPECT_EQ(*out, Got());
    });
  }
}

// A producer task that fails half-way drops its sender: its consumer gets what was queued and
// then learns that nothing more will come, instead of waiting for ever.
TEST_F(AsyncExchangeTest, ProducerThatEndsAbnormallyDoesNotHangItsConsumer) {
  run([&]() -> Task<void> {
    auto ex = make();
    // The sender is a parameter, so the coroutine frame owns it and releases it when the exception
    // ends the task. The lambda captures nothing, so its closure need not outlive the call.
    auto producer = [](std::unique_ptr<AsyncSender<int, std::string>> s) -> Task<void> {
      co_await s->send(7);
      throw std::runtime_error("producer failed");
    };
    auto h = runtime::Handle::current().spawn("producer", producer(std::move(ex.sender)));
    EXPECT_EQ(co_await ex.receiver->receive(), row(7));
    EXPECT_EQ(co_await ex.receiver->receive(), Got());
    auto joined = co_await h.join();
    // The exception surfaces as a join without a value and does not pass through the channel as an
    // error.
    EXPECT_FALSE(joined.has_value());
  });
}

TEST_F(AsyncExchangeTest, BatchLargerThanTheRingIsQueuedAsRowsAreTaken) {
  run([&]() -> Task<void> {
    auto ex = make();
    std::vector<int> rows(300);
    for (int i = 0; i < 300; ++i) rows[i] = i;
    auto h = runtime::Handle::current().spawn("batch", ex.sender->send_batch(std::move(rows)));
    co_await settle();
    EXPECT_FALSE(h.is_finished());
    // 256 of the 300 rows fit, so the batch is parked with 44 left. It parks once for all of them,
    // not once for each row.
    EXPECT_EQ(ex.sender->yields(), 1u);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(co_await ex.receiver->receive(), row(i));
    EXPECT_EQ(*co_await h.join(), SendOutcome::Delivered);
  });
}

// Receives until the channel ends, keeping the rows.
Task<void> take_all(AsyncReceiver<int, std::string>& receiver, std::vector<int>& taken) {
  // Callers must send rows only, because the second dereference below reads the row without
  // checking for an error. Both references must outlive the task running this.
  for (;;) {
    auto got = co_await receiver.receive();
    if (!got) co_return;
    taken.push_back(**got);
  }
}

// The ends of one state the test can look into.
struct Opened {
  // Must stay the first member: members are initialised in declaration order, and both ends are
  // built from this pointer.
  std::shared_ptr<SharedState<int, std::string>> state;
  AsyncSender<int, std::string> sender;
  AsyncReceiver<int, std::string> receiver;
  explicit Opened(std::size_t capacity = 256, std::size_t threshold = kNoHeartbeat)
      : state(SharedState<int, std::string>::create(capacity, threshold)), sender(state), receiver(state) {}
  std::size_t queued() {
    // The count is read under the state's mutex, as a parked or spawned operation may share the
    // buffer.
    std::lock_guard lk(state->mu);
    return state->buffer.count;
  }
  ResetState reset_state() const { return state->reset_state_now(); }
};

TEST_F(AsyncExchangeTest, StopDuringAnOverflowingBatchDropsOnlyThePendingRows) {
  run([&]() -> Task<void> {
    Opened ex;
    for (int i = 0; i < 100; ++i) co_await ex.sender.send(i);
    std::vector<int> rows(200);
    for (int i = 0; i < 200; ++i) rows[i] = 100 + i;
    auto h = runtime::Handle::current().spawn("batch", ex.sender.send_batch(std::move(rows)));
    co_await settle();
    // 100 + 200 > 256: what fits goes in at once, the rest waits.
    EXPECT_EQ(ex.queued(), 256u);
    // Taking 10 rows makes room for 10 of the 44 waiting ones, so the queue is back at 256 and 34
    // rows remain with the batch.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(co_await ex.receiver.receive(), row(i));
    co_await settle();
    EXPECT_EQ(ex.queued(), 256u);
    EXPECT_FALSE(h.is_finished());
    ex.sender.controller()->stop();
    EXPECT_EQ(*co_await h.join(), SendOutcome::Stopped);
    // The stop neither adds the 34 pending rows nor removes queued ones. The queued rows stay in
    // the buffer, though a receive would no longer return them.
    EXPECT_EQ(ex.queued(), 256u);
  });
}

TEST_F(AsyncExchangeTest, ReceiveManyTakesWhatIsQueuedUpToMax) {
  struct Case {
    int queued;
    std::size_t max;
    std::size_t expected;
  };
  // The first value is taken before max is considered, so max 0 acts like max 1. With 100 queued
  // and max 64, 64 rows are taken and 36 stay.
  for (auto c : {Case{10, 64, 10}, Case{100, 64, 64}, Case{5, 0, 1}, Case{5, 1, 1}, Case{5, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, max " << c.max);
    run([&]() -> Task<void> {
      Opened ex;
      for (int i = 0; i < c.queued; ++i) co_await ex.sender.send(i);
      // The leading -1 shows that rows are appended and that earlier contents of the vector are
      // kept.
      std::vector<int> out{-1};
      auto got = co_await ex.receiver.receive_many(out, c.max);
      EXPECT_EQ(got, ReceiveManyResult<std::string>(true));
      std::vector<int> want{-1};
      for (std::size_t i = 0; i < c.expected; ++i) want.push_back(int(i));
      EXPECT_EQ(out, want);
      EXPECT_EQ(ex.queued(), c.queued - c.expected);
    });
  }
}

TEST_F(AsyncExchangeTest, ReceiveManyStopsAtAnError) {
  run([&]() -> Task<void> {
    Opened ex;
    co_await ex.sender.send(1);
    co_await ex.sender.error("bad");
    co_await ex.sender.send(2);
    std::vector<int> out;
    // Row 1 is appended, then the error is met, taken and returned. A caller must therefore look
    // at the output vector even when the answer is an error; row 2 stays queued.
    auto got = co_await ex.receiver.receive_many(out, 10);
    EXPECT_EQ(got, ReceiveManyResult<std::string>(std::unexpect, "bad"));
    EXPECT_EQ(out, std::vector<int>{1});
    EXPECT_EQ(co_await ex.receiver.receive(), row(2));
    // An error first: nothing appended.
    co_await ex.sender.error("first");
    got = co_await ex.receiver.receive_many(out, 10);
    EXPECT_EQ(got, ReceiveManyResult<std::string>(std::unexpect, "first"));
    // The 1 is left over from the first call, as the vector was not cleared in between.
    EXPECT_EQ(out, std::vector<int>{1});
  });
}

TEST_F(AsyncExchangeTest, IsResetFollowsThePasses) {
  run([&]() -> Task<void> {
    Opened ex;
    EXPECT_TRUE(ex.receiver.is_reset());
    // The first row of a pass moves the state from idle to streaming; there is no separate call to
    // begin one.
    co_await ex.sender.send(1);
    EXPECT_FALSE(ex.receiver.is_reset());
    EXPECT_EQ(ex.reset_state(), ResetState::Streaming);
    ex.sender.reset();
    EXPECT_TRUE(ex.receiver.is_reset());
    EXPECT_EQ(ex.reset_state(), ResetState::Idle);
    // The sender's reset keeps a finished pass's rows.
    EXPECT_EQ(ex.queued(), 1u);
  });
}

// Covers each sender action against a request made during a pass and one made between passes. The
// difference matters to the producer: during a pass it must be told to start over, while between
// passes its next row already belongs to a new pass.
TEST_F(AsyncExchangeTest, RestartRequestsAndHowTheSenderAnswersThem) {
  enum Then { send, batch, error, sender_reset };
  // One row of the table: the starting situation, the sender's action, and the state and queue
  // length expected before and after it.
  struct Case {
    bool streaming;  // a pass is streaming when the receiver asks
    Then then;
    ResetState requested;
    SendOutcome outcome;  // for send and batch
    std::size_t queued_after;
    ResetState after;
  };
  // In the idle cases the two old rows are cleared and the new values stay, so a batch of two
  // leaves 2. In the streaming cases a send or batch is dropped too and leaves 0, but an error is
  // still queued and leaves 1.
  const Case cases[] = {
      {false, send, ResetState::ResetRequestedIdle, SendOutcome::Delivered, 1, ResetState::Streaming},
      {false, batch, ResetState::ResetRequestedIdle, SendOutcome::Delivered, 2, ResetState::Streaming},
      {false, error, ResetState::ResetRequestedIdle, SendOutcome::Delivered, 1, ResetState::Streaming},
      {false, sender_reset, ResetState::ResetRequestedIdle, SendOutcome::Delivered, 0, ResetState::Idle},
      {true, send, ResetState::ResetRequested, SendOutcome::Reset, 0, ResetState::Idle},
      {true, batch, ResetState::ResetRequested, SendOutcome::Reset, 0, ResetState::Idle},
      {true, error, ResetState::ResetRequested, SendOutcome::Delivered, 1, ResetState::Idle},
      {true, sender_reset, ResetState::ResetRequested, SendOutcome::Delivered, 0, ResetState::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "streaming " << c.streaming << ", then " << c.then);
    run([&]() -> Task<void> {
      Opened ex;
      co_await ex.sender.send(1);
      co_await ex.sender.send(2);
      // Ending the pass here leaves rows 1 and 2 queued, so the counts below also show that the
      // later request clears a finished pass.
      if (!c.streaming) ex.sender.reset();
      ex.receiver.reset();
      EXPECT_EQ(ex.reset_state(), c.requested);
      EXPECT_TRUE(ex.receiver.is_reset());
      // A second request changes nothing and wakes nobody.
      ex.state->sender_notify->try_take();
      // The line above used up any wake-up left by the first request, so one found after this call
      // could come only from the second.
      ex.receiver.reset();
      EXPECT_EQ(ex.reset_state(), c.requested);
      EXPECT_FALSE(ex.state->sender_notify->try_take());
      switch (c.then) {
        case send: EXPECT_EQ(co_await ex.sender.send(10), c.outcome); break;
        case batch: {
          std::vector<int> rows{10, 11};
          EXPECT_EQ(co_await ex.sender.send_batch(std::move(rows)), c.outcome);
          break;
        }
        case error: EXPECT_TRUE((co_await ex.sender.error("e")).has_value()); break;
        case sender_reset: ex.sender.reset(); break;
      }
      EXPECT_EQ(ex.queued(), c.queued_after);
      EXPECT_EQ(ex.reset_state(), c.after);
      if (c.queued_after > 0) {
        // The first value received must be the new one, which rules out that a leftover row 1 or 2
        // makes up the count.
        auto first = co_await ex.receiver.receive();
        EXPECT_EQ(first, c.then == error ? err("e") : row(10));
      }
    });
  }
}

// A receiver asks for a restart while its producer waits on a full ring: the producer wakes and
// abandons its pass; the receiver sees only the next pass.
TEST_F(AsyncExchangeTest, RestartWakesASenderWaitingForRoom) {
  run([&]() -> Task<void> {
    Opened ex(4);
    for (int i = 0; i < 4; ++i) co_await ex.sender.send(i);
    auto h = runtime::Handle::current().spawn("send", ex.sender.send(4));
    co_await settle();
    EXPECT_FALSE(h.is_finished());
    // Nothing is received here, so the request itself has to wake the sender; no slot becomes free
    // otherwise.
    ex.receiver.reset();
    EXPECT_EQ(*co_await h.join(), SendOutcome::Reset);
    EXPECT_EQ(ex.queued(), 0u);
    EXPECT_EQ(ex.reset_state(), ResetState::Idle);
    // The old rows are gone, so this receive parks until row 100 of the next pass arrives.
    auto next = runtime::Handle::current().spawn("receive", ex.receiver.receive());
    co_await settle();
    EXPECT_FALSE(next.is_finished());
    EXPECT_EQ(co_await ex.sender.send(100), SendOutcome::Delivered);
    EXPECT_EQ(*co_await next.join(), row(100));
  });
}

// A receive that meets a pending request waits for the producer to act, and never returns rows
// of the abandoned pass.
TEST_F(AsyncExchangeTest, ReceiveWaitsForTheProducerToRestart) {
  for (bool close_instead : {false, true}) {
    run([&]() -> Task<void> {
      Opened ex;
      co_await ex.sender.send(1);
      // Row 1 is still in the ring, yet the receive below must wait, because that row belongs to
      // the pass being given up.
      ex.receiver.reset();
      auto h = runtime::Handle::current().spawn("receive", ex.receiver.receive());
      co_await settle();
      EXPECT_FALSE(h.is_finished());
      if (close_instead) {
        ex.sender.close();
        // Closing ends the wait with nothing instead of handing out row 1; otherwise a producer
        // that ends without restarting would leave the receiver parked.
        EXPECT_EQ(*co_await h.join(), Got());
      } else {
        // This send carries out the restart and loses its own row. Row 2 never arrives, and the
        // receiver goes on waiting until row 3 opens the new pass.
        EXPECT_EQ(co_await ex.sender.send(2), SendOutcome::Reset);
        co_await settle();
        EXPECT_FALSE(h.is_finished());
        EXPECT_EQ(co_await ex.sender.send(3), SendOutcome::Delivered);
        EXPECT_EQ(*co_await h.join(), row(3));
      }
    });
  }
}

// With threshold 8 and a receiver parked on an empty ring that does not get to run, the 9th send
// gives the worker back until the receiver has taken a row.
TEST_F(AsyncExchangeTest, HeartbeatMakesTheSenderWaitForAParkedReceiver) {
  run([&]() -> Task<void> {
    Opened ex(256, 8);
    std::vector<int> taken;
    auto consumer = runtime::Handle::current().spawn("receive", take_all(ex.receiver, taken));
    co_await settle();
    EXPECT_TRUE(ex.state->receiver_waiting.load());
    // Nine sends in a row: the receiver cannot run in between on this one thread.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(co_await ex.sender.send(i), SendOutcome::Delivered);
    EXPECT_EQ(ex.sender.heartbeat_yields(), 1u);
    // The heartbeat gave the thread to the consumer, so rows were taken before the loop of sends
    // ended.
    EXPECT_FALSE(taken.empty());
    // The consumer loops until the channel ends, so this must come before the join.
    ex.sender.close();
    co_await consumer.join();
    EXPECT_EQ(taken.size(), 9u);
  });
}

// Rows cleared by a restart are no longer waiting for the receiver. A producer that abandoned its
// pass and waited for its next input must not then park for a heartbeat that counts them: its
// receiver, parked on the empty ring, would never take a row to wake it.
TEST_F(AsyncExchangeTest, HeartbeatForgetsRowsClearedByARestart) {
  run([&]() -> Task<void> {
    // Rows 0 and 1 fill both slots and row 2 has to wait. After the restart none of these may
    // count towards the threshold of 3.
    Opened ex(2, 3);
    // With no permits, this holds the producer between its abandoned pass and row 3 until the
    // consumer has parked.
    runtime::Semaphore next_input(0);
    co_await ex.sender.send(0);
    co_await ex.sender.send(1);
    auto producer_body = [&]() -> Task<void> {
      auto restarted = co_await ex.sender.send(2);  // waits for room
      EXPECT_EQ(restarted, SendOutcome::Reset);
      auto permit = co_await next_input.acquire(1);
      auto sent = co_await ex.sender.send(3);
      EXPECT_EQ(sent, SendOutcome::Delivered);
    };
    auto producer = runtime::Handle::current().spawn("producer", producer_body());
    co_await settle();
    // Wakes the producer, which clears the ring, gets Reset for row 2 and goes on to wait at the
    // semaphore.
    ex.receiver.reset();
    co_await settle();
    std::vector<int> taken;
    // Started only now, so it finds an empty ring and parks, which is the state in which a
    // heartbeat could hold the sender back.
    auto consumer = runtime::Handle::current().spawn("consumer", take_all(ex.receiver, taken));
    co_await settle();
    next_input.add_permits(1);
    co_await settle(50);
    // Checked before joining, so a producer that is stuck fails the test here; the stop below then
    // lets both tasks end.
    EXPECT_TRUE(producer.is_finished());
    EXPECT_EQ(taken, std::vector<int>{3});
    ex.sender.stop();
    co_await producer.join();
    co_await consumer.join();
  });
}

TEST_F(AsyncExchangeTest, HeartbeatLeavesABusyReceiverAlone) {
  run([&]() -> Task<void> {
    Opened ex(256, 8);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(co_await ex.sender.send(i), SendOutcome::Delivered);
      // The queue peaks at 200 of 256 rows, well past the threshold of 8, but the same task does
      // the receiving and so is never parked. A backlog alone must not cause a heartbeat wait.
      if (i % 200 == 199) {
        for (int j = 0; j < 200; ++j) co_await ex.receiver.receive();
      }
    }
    EXPECT_EQ(ex.sender.heartbeat_yields(), 0u);
    // Switched off: never waits either, whatever the receiver does.
    Opened off(256, kNoHeartbeat);
    // Set by hand to imitate a parked receiver; nothing would ever wake a sender that waited for
    // it.
    off.state->receiver_waiting = true;
    for (int i = 0; i < 200; ++i) co_await off.sender.send(i);
    EXPECT_EQ(off.sender.heartbeat_yields(), 0u);
  });
}

// Waits abandoned by cancellation take nothing: a cancelled receive leaves the next row to the
// next receive, and a cancelled send does not queue its row.
TEST_F(AsyncExchangeTest, CancelledWaitsTakeAndQueueNothing) {
  run([&]() -> Task<void> {
    // With one slot, row 1 fills the ring, so the send of row 2 below parks and can be cancelled
    // while waiting.
    Opened ex(1);
    auto r = runtime::Handle::current().spawn("receive", ex.receiver.receive());
    co_await settle();
    r.abort();
    // A join without a value confirms that the receive was cancelled and did not finish with a
    // row.
    EXPECT_FALSE((co_await r.join()).has_value());
    co_await ex.sender.send(1);
    auto s = runtime::Handle::current().spawn("send", ex.sender.send(2));
    co_await settle();
    s.abort();
    EXPECT_FALSE((co_await s.join()).has_value());
    EXPECT_EQ(co_await ex.receiver.receive(), row(1));
    // Row 1 has been taken, so an empty ring proves that the cancelled row 2 was not put into the
    // freed slot.
    EXPECT_EQ(ex.queued(), 0u);
    co_await ex.sender.send(3);
    EXPECT_EQ(co_await ex.receiver.receive(), row(3));
  });
}

TEST_F(AsyncExchangeTest, CarriesItemRows) {
  run([&]() -> Task<void> {
    // Uses a row type other than int; the end-of-stream item is an ordinary row to the channel,
    // which ends by close().
    auto ex = make_async_exchange<value::Item, std::string>(256, default_heartbeat_threshold());
    co_await ex.sender->send(value::Item::new_empty());
    co_await ex.sender->send(value::Item::new_eos());
    ex.sender->close();
    auto first = co_await ex.receiver->receive();
    auto second = co_await ex.receiver->receive();
    EXPECT_TRUE(first && first->has_value() && !(*first)->is_eos());
    EXPECT_TRUE(second && second->has_value() && (*second)->is_eos());
    auto end = co_await ex.receiver->receive();
    EXPECT_FALSE(end.has_value());
  });
}

TEST(HeartbeatThresholdTest, TwiceTheWorkersOfTheCallingRuntime) {
  // hardware_concurrency() may return 0 when the number is unknown, so at least one worker is
  // assumed. This call is made outside a runtime.
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(detail::heartbeat_threshold_here(), 2 * hw);
  auto four = make_runtime(4);
  // Inside a runtime its own worker count is used: 4 workers give 8, and the single-threaded one
  // below gives 2.
  EXPECT_EQ(four.block_on([]() -> Task<std::size_t> { co_return detail::heartbeat_threshold_here(); }()), 8u);
  auto single = make_runtime(1, runtime::Flavor::current_thread);
  EXPECT_EQ(single.block_on([]() -> Task<std::size_t> { co_return detail::heartbeat_threshold_here(); }()), 2u);
  // Computed once (by whichever caller came first in this process): the same answer from any
  // context.
  auto first = four.block_on([]() -> Task<std::size_t> { co_return default_heartbeat_threshold(); }());
  EXPECT_EQ(default_heartbeat_threshold(), first);
  EXPECT_EQ(single.block_on([]() -> Task<std::size_t> { co_return default_heartbeat_threshold(); }()), first);
}

// Producer and consumer on different workers with small rings, batches, many-receives, errors and
// restarts racing: every row arrives once and in order.
TEST(AsyncExchangeStressTest, ConcurrentEndsKeepOrderAndLoseNothing) {
  auto rt = make_runtime(4);
  // One slot forces constant hand-over, three make batches of five overflow, and 256 lets batches
  // and many-receives run mostly without waiting.
  for (std::size_t capacity : {1u, 3u, 256u}) {
    SCOPED_TRACE(capacity);
    auto ex = make_async_exchange<int, std::string>(capacity, 8);
    auto producer = [](std::unique_ptr<AsyncSender<int, std::string>> s) -> Task<int> {
      int next = 0;
      int errors = 0;
      while (next < kRows) {
        // Multiples of 7 begin a batch: 0 to 4 go together, 5 and 6 singly, then 7 begins the
        // next. The last batch begins at 19999 and holds just that row, because of the bound on
        // next.
        if (next % 7 == 0) {
          std::vector<int> batch;
          for (int i = 0; i < 5 && next < kRows; ++i) batch.push_back(next++);
          auto out = co_await s->send_batch(std::move(batch));
          EXPECT_EQ(out, SendOutcome::Delivered);
        } else if (next % 1000 == 1) {
          auto e = co_await s->error("e" + std::to_string(next));
          EXPECT_TRUE(e.has_value());
          ++errors;
          auto out = co_await s->send(next++);
          EXPECT_EQ(out, SendOutcome::Delivered);
        } else {
          auto out = co_await s->send(next++);
          EXPECT_EQ(out, SendOutcome::Delivered);
        }
      }
      // Lets the consumer drain the rest and then receive false, which is its only way out of the
      // loop.
      s->close();
      co_return errors;
    };
    auto consumer = [](std::unique_ptr<AsyncReceiver<int, std::string>> r) -> Task<int> {
      int expected = 0;
      int errors = 0;
      std::vector<int> out;
      for (;;) {
        out.clear();
        auto got = co_await r->receive_many(out, 16);
        // Rows taken before the error are in the vector, so control falls through to the check
        // below instead of skipping it.
        if (!got) {
          ++errors;
        } else if (!*got) {
          break;
        }
        for (int v : out) {
          EXPECT_EQ(v, expected);
          // Continues from the row actually seen, so one gap is reported once and not again for
          // each later row.
          expected = v + 1;
        }
      }
      EXPECT_EQ(expected, kRows);
      co_return errors;
    };
    auto h = rt.handle();
    auto p = h.spawn("producer", producer(std::move(ex.sender)));
    auto c = h.spawn("consumer", consumer(std::move(ex.receiver)));
    auto errors = rt.block_on(c.join());
    ASSERT_TRUE(errors.has_value());
    auto sent = rt.block_on(p.join());
    ASSERT_TRUE(sent.has_value());
    EXPECT_GT(*sent, 0);
    // Errors are counted on both sides, since the row sequence alone would not show a lost or
    // doubled one.
    EXPECT_EQ(*errors, *sent);
  }
}

// Stops and restarts from the consumer while the producer streams passes on another worker: the
// producer always ends, and the consumer never sees a row from before its restart request.
TEST(AsyncExchangeStressTest, RestartsAndStopsRaceWithAStreamingProducer) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 20; ++round) {
    auto st = SharedState<int, std::string>::create(4, 8);
    auto producer = [](std::shared_ptr<SharedState<int, std::string>> st) -> Task<void> {
      AsyncSender<int, std::string> s(st);
      // A pass is numbered rows then -1; a restarted pass begins again at 0.
      for (;;) {
        bool restarted = false;
        // A full pass is 50 rows, 0 to 49, followed by -1, so 51 values in all.
        for (int i = 0; i < 50 && !restarted; ++i) {
          auto out = co_await s.send(i);
          if (out == SendOutcome::Stopped) co_return;
          restarted = out == SendOutcome::Reset;
        }
        // The Reset answer has already put the state back to idle, so the pass starts again
        // without a call to reset().
        if (restarted) continue;
        auto out = co_await s.send(-1);
        if (out == SendOutcome::Stopped) co_return;
        // Also reached when the -1 was answered with Reset; the pass is over either way and the
        // next one starts at 0.
        s.reset();
      }
    };
    auto consumer = [](std::shared_ptr<SharedState<int, std::string>> st, int round) -> Task<void> {
      AsyncReceiver<int, std::string> r(st);
      int expected = 0;
      for (int n = 0; n < 3000; ++n) {
        // The gap between requests grows from 37 receives in round 0 to 56 in round 19. Below 51 a
        // request always cuts a pass short; from 51 on, a pass can run through to its -1.
        if (n % (37 + round) == 0) {
          r.reset();
          // After the request only a fresh pass may show: it starts at 0.
          expected = 0;
        }
        auto got = co_await r.receive();
        if (!got) break;
        int v = **got;
        if (v == -1) {
          // A pass may end only after rows 0 to 49 have all been seen, so a -1 left over from an
          // abandoned pass fails here.
          EXPECT_EQ(expected, 50);
          expected = 0;
        } else {
          EXPECT_EQ(v, expected);
          expected = v + 1;
        }
      }
      // The producer streams passes without end, so this stop is what makes its next send answer
      // Stopped and lets it return.
      r.stop();
    };
    auto h = rt.handle();
    auto p = h.spawn("producer", producer(st));
    auto c = h.spawn("consumer", consumer(st, round));
    // The consumer is joined first because the producer cannot finish before the consumer's stop.
    // A value from each join means that neither task ended with an exception.
    EXPECT_TRUE(rt.block_on(c.join()).has_value());
    EXPECT_TRUE(rt.block_on(p.join()).has_value());
  }
}

}  // namespace
}  // namespace zelto::zql::exchange
