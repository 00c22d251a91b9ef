// The ends of a cross-task exchange: the producer and the consumer run as separate tasks,
// possibly at once on different workers, and meet only in their SharedState.
//
// The end-of-stream row means nothing here; "nothing" from `receive` means that no further value
// will ever come. Queued values are still delivered after `close`, never after `stop`.
//
// Restarts: a producer's first send of a pass moves the state from Idle to Streaming and its
// `reset` at the end of the pass moves it back. A consumer's `reset` during a pass makes the
// producer's next send (or the wake-up of one waiting for room) clear the ring and answer Reset;
// between passes it makes the next send clear the ring and go on. Either way the consumer's
// `receive` waits until the producer has acted, and sees only values queued after the restart.
//
// Dropping the sender closes the channel: a producer that ends abnormally must not leave its
// consumer waiting for ever.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "zql/exchange/exchange.h"
#include "zql/exchange/shared_state.h"

namespace zelto::zql::exchange {

// The stop handle of one end. Its `stop` wakes that same end (a sender waiting for room, a
// receiver waiting for a value); the `stop` of an end wakes the other end.
class AsyncController final : public Controller {
 public:
  AsyncController(std::shared_ptr<std::atomic<bool>> stopped, std::shared_ptr<Notify> notify)
      : stopped_(std::move(stopped)), notify_(std::move(notify)) {}
  void stop() override {
    stopped_->store(true, std::memory_order_release);
    notify_->notify_one();
  }
  bool is_stopped() const override { return stopped_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_;
  std::shared_ptr<Notify> notify_;
};

template <class T, class E>
class AsyncSender final : public Sender<T, E> {
 public:
  using State = SharedState<T, E>;
  using Value = typename State::Value;

  explicit AsyncSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  AsyncSender(AsyncSender&& o) noexcept = default;
  AsyncSender& operator=(AsyncSender&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~AsyncSender() override { release(); }

  runtime::Task<SendOutcome> send(T row) override {
    auto st = state_;
    if (st->stopped_or_closed()) co_return SendOutcome::Stopped;
    if (st->maybe_reset()) co_return SendOutcome::Reset;
    co_await st->heartbeat(1);
    Value v(std::move(row));
    if (st->try_push(v)) co_return SendOutcome::Delivered;
    for (;;) {
      // The registration is the permit on sender_notify: a wake-up after the test below is kept.
      if (st->stopped_or_closed()) co_return SendOutcome::Stopped;
      if (st->maybe_reset()) co_return SendOutcome::Reset;
      if (st->try_push(v)) co_return SendOutcome::Delivered;
      co_await State::park(*st->sender_notify, st->sender_yields);
    }
  }

  runtime::Task<ErrorResult<E>> error(E err) override {
    auto st = state_;
    if (st->stopped_or_closed()) co_return std::unexpected(std::optional<E>(std::move(err)));
    // A pending restart is carried out, but an error is never answered with Reset.
    st->maybe_reset();
    co_await st->heartbeat(1);
    Value v(std::unexpect, std::move(err));
    if (st->try_push(v)) co_return ErrorResult<E>{};
    for (;;) {
      if (st->stopped_or_closed()) co_return std::unexpected(std::optional<E>(std::move(v).error()));
      if (st->try_push(v)) co_return ErrorResult<E>{};
      co_await State::park(*st->sender_notify, st->sender_yields);
    }
  }

  void close() override {
    state_->set_closed();
    state_->receiver_notify->notify_one();
  }
  bool is_closed() const override { return state_->is_closed(); }
  void stop() override {
    state_->set_stopped();
    state_->receiver_notify->notify_one();
  }
  bool is_stopped() const override { return state_->is_stopped(); }
  std::unique_ptr<Controller> controller() const override {
    return std::make_unique<AsyncController>(state_->stopped, state_->sender_notify);
  }
  std::size_t heartbeat_yields() const override {
    return state_->heartbeat_yields.load(std::memory_order_acquire);
  }
  std::size_t yields() const override { return state_->sender_yields.load(std::memory_order_acquire); }

  runtime::Task<SendOutcome> send_batch(std::vector<T> rows) override {
    auto st = state_;
    if (rows.empty()) co_return SendOutcome::Delivered;
    if (st->stopped_or_closed()) co_return SendOutcome::Stopped;
    if (st->maybe_reset()) co_return SendOutcome::Reset;
    co_await st->heartbeat(rows.size());
    {
      std::unique_lock lk(st->mu);
      auto& ring = st->buffer;
      if (ring.count + rows.size() <= ring.capacity) {
        for (auto& r : rows) ring.push(Value(std::move(r)));
        lk.unlock();
        st->receiver_notify->notify_one();
        co_return SendOutcome::Delivered;
      }
    }
    // Does not fit: queue what fits and the rest as rows are taken.
    std::size_t next = 0;
    auto push_some = [&] {
      std::lock_guard lk(st->mu);
      auto& ring = st->buffer;
      while (next < rows.size() && !ring.full()) ring.push(Value(std::move(rows[next++])));
    };
    for (;;) {
      push_some();
      st->receiver_notify->notify_one();
      if (next == rows.size()) co_return SendOutcome::Delivered;
      // Rows already queued stay queued.
      if (st->stopped_or_closed()) co_return SendOutcome::Stopped;
      if (st->maybe_reset()) co_return SendOutcome::Reset;
      push_some();
      if (next == rows.size()) {
        st->receiver_notify->notify_one();
        co_return SendOutcome::Delivered;
      }
      co_await State::park(*st->sender_notify, st->sender_yields);
    }
  }

  bool maybe_reset() override { return state_->maybe_reset(); }
  void reset() override { state_->sender_reset(); }

 private:
  void release() noexcept {
    if (state_ && !state_->is_closed()) close();
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

template <class T, class E>
class AsyncReceiver final : public Receiver<T, E> {
 public:
  using State = SharedState<T, E>;
  using Value = typename State::Value;

  explicit AsyncReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  runtime::Task<ReceiveResult<T, E>> receive() override {
    auto st = state_;
    if (st->is_stopped()) co_return std::nullopt;
    bool ended = co_await wait_for_reset(st);
    if (ended) co_return std::nullopt;
    {
      std::lock_guard lk(st->mu);
      if (st->buffer.count > 0) co_return take_locked(*st);
      if (st->is_closed()) co_return std::nullopt;
    }
    for (;;) {
      // The registration is the permit on receiver_notify: a wake-up after the test below is kept.
      if (st->is_stopped()) co_return std::nullopt;
      bool ended_now = co_await wait_for_reset(st);
      if (ended_now) co_return std::nullopt;
      {
        std::lock_guard lk(st->mu);
        if (st->buffer.count > 0) co_return take_locked(*st);
        if (st->is_closed()) co_return std::nullopt;
      }
      co_await park_waiting(st);
    }
  }

  bool is_closed() const override { return state_->is_closed(); }
  void stop() override {
    state_->set_stopped();
    state_->sender_notify->notify_one();
  }
  bool is_stopped() const override { return state_->is_stopped(); }
  std::unique_ptr<Controller> controller() const override {
    return std::make_unique<AsyncController>(state_->stopped, state_->receiver_notify);
  }
  std::size_t yields() const override { return state_->receiver_yields.load(std::memory_order_acquire); }
  void reset() override { state_->receiver_reset(); }
  bool is_reset() const override { return state_->reset_state_now() != ResetState::Streaming; }

  runtime::Task<ReceiveManyResult<E>> receive_many(std::vector<T>& out, std::size_t max) override {
    auto st = state_;
    auto first = co_await receive();
    if (!first) co_return false;
    if (!first->has_value()) co_return std::unexpected(std::move(first->error()));
    out.push_back(std::move(**first));
    if (max < 2) co_return true;
    std::unique_lock lk(st->mu);
    // Already queued: the drain never waits and leaves the heartbeat alone.
    std::size_t k = std::min(st->buffer.count, max - 1);
    for (std::size_t i = 0; i < k; ++i) {
      Value v = st->buffer.pop();
      if (!v) {
        lk.unlock();
        st->sender_notify->notify_one();
        co_return std::unexpected(std::move(v).error());
      }
      out.push_back(std::move(*v));
    }
    lk.unlock();
    if (k > 0) st->sender_notify->notify_one();
    co_return true;
  }

 private:
  // Under the lock, with a value queued.
  static ReceiveResult<T, E> take_locked(State& st) {
    Value v = st.buffer.pop();
    st.heartbeat_count.store(0, std::memory_order_relaxed);
    st.sender_notify->notify_one();
    return ReceiveResult<T, E>(std::move(v));
  }

  // Parks on receiver_notify as a waiting receiver, which the sender's heartbeat looks at.
  static runtime::Task<void> park_waiting(std::shared_ptr<State> st) {
    struct Waiting {
      State& s;
      explicit Waiting(State& st) : s(st) { s.receiver_waiting.store(true, std::memory_order_release); }
      ~Waiting() { s.receiver_waiting.store(false, std::memory_order_release); }
    } waiting(*st);
    co_await State::park(*st->receiver_notify, st->receiver_yields);
  }

  // While a restart request is pending, waits until the producer has acted on it. True when the
  // channel was stopped or closed meanwhile.
  static runtime::Task<bool> wait_for_reset(std::shared_ptr<State> st) {
    if (!State::is_request(st->reset_state_now())) co_return false;
    // Wakes a sender parked for room or for the heartbeat.
    st->sender_notify->notify_one();
    for (;;) {
      if (!State::is_request(st->reset_state_now())) co_return false;
      if (st->stopped_or_closed()) co_return true;
      co_await park_waiting(st);
    }
  }

  std::shared_ptr<State> state_;
};

// A new exchange of `capacity` (>= 1) slots: its sender and its receiver.
template <class T, class E>
struct AsyncExchange {
  std::unique_ptr<AsyncSender<T, E>> sender;
  std::unique_ptr<AsyncReceiver<T, E>> receiver;
};

template <class T, class E>
AsyncExchange<T, E> make_async_exchange(std::size_t capacity, std::size_t heartbeat_threshold) {
  auto st = SharedState<T, E>::create(capacity, heartbeat_threshold);
  return {std::make_unique<AsyncSender<T, E>>(st), std::make_unique<AsyncReceiver<T, E>>(st)};
}

}  // namespace zelto::zql::exchange
