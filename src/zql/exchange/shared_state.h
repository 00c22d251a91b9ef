// What the two ends of a cross-task exchange share: the ring of slots behind one short-held
// mutex, the flags and the restart state as atomics beside it, the two notifiers and the yield
// counters that let an operator tell whether it recently gave its worker back.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "logging/panic.h"
#include "zql/exchange/notify.h"

namespace zelto::zql::exchange {

// The restart protocol between a consumer and its producer (see async_exchange.h).
enum class ResetState : std::size_t {
  // No pass in progress: nothing queued since creation or since the sender's last reset.
  Idle = 0,
  // The sender has begun a pass.
  Streaming = 1,
  // The receiver asked for a restart while a pass was streaming.
  ResetRequested = 2,
  // The receiver asked for a restart while no pass was in progress.
  ResetRequestedIdle = 3,
};

// Twice the worker count of the runtime the first caller runs in (1 for a single-threaded
// runtime), or twice the machine's parallelism outside any runtime; computed once per process.
std::size_t default_heartbeat_threshold();

namespace detail {
// The threshold as the calling thread would compute it, without the process-wide cache.
std::size_t heartbeat_threshold_here();
}  // namespace detail

// A threshold that switches the heartbeat off for an exchange.
inline constexpr std::size_t kNoHeartbeat = std::numeric_limits<std::size_t>::max();

// The ring. A slot holds nothing, one row or one error; rows and errors keep their order.
// Every operation runs under the owning state's mutex.
template <class T, class E>
struct SharedBuffer {
  using Value = std::expected<T, E>;

  explicit SharedBuffer(std::size_t cap) : slots(cap), capacity(cap) {}

  // Only when count < capacity. A value left in the slot by `clear` is released here.
  void push(Value v) {
    slots[tail] = std::move(v);
    tail = (tail + 1) % capacity;
    ++count;
  }
  // Only when count > 0.
  Value pop() {
    Value v = std::move(*slots[head]);
    slots[head].reset();
    head = (head + 1) % capacity;
    --count;
    return v;
  }
  // The values still in slots are never delivered; they go when their slot is next written or
  // with the state.
  void clear() { head = tail = count = 0; }
  bool full() const { return count == capacity; }

  std::vector<std::optional<Value>> slots;
  std::size_t head = 0;
  std::size_t tail = 0;
  std::size_t count = 0;
  const std::size_t capacity;
};

namespace detail {
// Exchanges whose shared state still exists, of every row type.
std::atomic<std::int64_t>& live_exchange_count() noexcept;
}  // namespace detail

// Exchanges not yet released by both ends; tests read it to check that a request leaves no
// channel behind.
inline std::int64_t live_exchanges() noexcept {
  return detail::live_exchange_count().load(std::memory_order_acquire);
}

template <class T, class E>
class SharedState {
 public:
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;
  ~SharedState() { detail::live_exchange_count().fetch_sub(1, std::memory_order_acq_rel); }

  using Value = typename SharedBuffer<T, E>::Value;

  // Every creator passes 256 slots. A ring without slots could never take a value, so
  // capacity 0 is a broken invariant of the caller.
  static std::shared_ptr<SharedState> create(std::size_t capacity, std::size_t heartbeat_threshold) {
    if (capacity == 0) zelto::panic("an exchange needs at least one slot");
    return std::shared_ptr<SharedState>(new SharedState(capacity, heartbeat_threshold));
  }

  // Flags and restart state: release stores (or read-modify-write steps), acquire loads.
  bool is_stopped() const { return stopped->load(std::memory_order_acquire); }
  bool is_closed() const { return closed.load(std::memory_order_acquire); }
  bool stopped_or_closed() const { return is_stopped() || is_closed(); }
  ResetState reset_state_now() const { return ResetState(reset_state.load(std::memory_order_acquire)); }

  void set_stopped() { stopped->store(true, std::memory_order_release); }
  void set_closed() { closed.store(true, std::memory_order_release); }

  // One test-and-queue step under the lock; wakes the receiver when the value went in. The value
  // is moved from only on success.
  bool try_push(Value& v) {
    {
      std::lock_guard lk(mu);
      if (buffer.full()) return false;
      buffer.push(std::move(v));
    }
    receiver_notify->notify_one();
    return true;
  }

  // The park step: the caller tested its condition after its registration; a notification since
  // then (or a stored permit) ends the wait at once without counting. Answers whether it parked.
  static runtime::Task<bool> park(const Notify& n, std::atomic<std::size_t>& yields) {
    if (n.try_take()) co_return false;
    yields.fetch_add(1, std::memory_order_relaxed);
    co_await n.wait();
    co_return true;
  }

  // The cleared values no longer count as unconsumed: a heartbeat that went on counting them
  // would park the sender for a receiver that has nothing to take, and neither would wake.
  void clear_ring() {
    {
      std::lock_guard lk(mu);
      buffer.clear();
    }
    heartbeat_count.store(0, std::memory_order_relaxed);
  }

  // The sender-side restart step: true only when a pass streaming at the request must be
  // abandoned.
  bool maybe_reset() {
    switch (reset_state_now()) {
      case ResetState::Idle: {
        auto old = ResetState(reset_state.exchange(std::size_t(ResetState::Streaming), std::memory_order_acq_rel));
        if (old == ResetState::ResetRequestedIdle) {
          // The request came between the read and the swap.
          clear_ring();
          receiver_notify->notify_one();
        }
        return false;
      }
      case ResetState::Streaming:
        return false;
      case ResetState::ResetRequested:
        clear_ring();
        reset_state.store(std::size_t(ResetState::Idle), std::memory_order_release);
        receiver_notify->notify_one();
        return true;
      case ResetState::ResetRequestedIdle:
        clear_ring();
        reset_state.store(std::size_t(ResetState::Streaming), std::memory_order_release);
        receiver_notify->notify_one();
        return false;
    }
    return false;
  }

  // The sender's end of a pass.
  void sender_reset() {
    // The ring is emptied before the state leaves a request, so a receiver waiting for the
    // restart never sees values from before it.
    for (;;) {
      auto s = reset_state.load(std::memory_order_acquire);
      if (s == std::size_t(ResetState::ResetRequested) || s == std::size_t(ResetState::ResetRequestedIdle))
        clear_ring();
      if (reset_state.compare_exchange_weak(s, std::size_t(ResetState::Idle), std::memory_order_acq_rel)) break;
    }
    receiver_notify->notify_one();
  }

  // The receiver's restart request; wakes the sender only when the state changed. Retried while
  // the sender moves the state between the tests, so that a request is never lost.
  void receiver_reset() {
    for (;;) {
      auto s = reset_state.load(std::memory_order_acquire);
      std::size_t to;
      if (s == std::size_t(ResetState::Streaming)) {
        to = std::size_t(ResetState::ResetRequested);
      } else if (s == std::size_t(ResetState::Idle)) {
        to = std::size_t(ResetState::ResetRequestedIdle);
      } else {
        return;  // already requested
      }
      if (reset_state.compare_exchange_strong(s, to, std::memory_order_acq_rel)) break;
    }
    sender_notify->notify_one();
  }

  static bool is_request(ResetState s) {
    return s == ResetState::ResetRequested || s == ResetState::ResetRequestedIdle;
  }

  // Once per send, batch or error, before the first attempt to queue `n` values: a producer
  // that keeps queuing while its consumer is parked gives its worker back once `threshold`
  // values have gone unconsumed.
  runtime::Task<void> heartbeat(std::size_t n) {
    auto old = heartbeat_count.fetch_add(n, std::memory_order_relaxed);
    if (old < heartbeat_threshold) co_return;
    if (!receiver_waiting.load(std::memory_order_acquire)) {
      heartbeat_count.store(0, std::memory_order_relaxed);
      co_return;
    }
    // The receiver resets the count when it takes a value, and wakes us when it does.
    bool parked = co_await park(*sender_notify, heartbeat_yields);
    if (!parked) heartbeat_count.store(0, std::memory_order_relaxed);
  }

  // Flags, notifiers and counters. The stop flag and the notifiers are shared on their own so
  // that a stop handle can outlive the ends without keeping the ring alive.
  std::atomic<std::size_t> reset_state{std::size_t(ResetState::Idle)};
  const std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // Wakes the receiver: new values, stop, close, restart progress.
  const std::shared_ptr<Notify> receiver_notify = std::make_shared<Notify>();
  // Wakes the sender: room, a value taken, stop, restart request.
  const std::shared_ptr<Notify> sender_notify = std::make_shared<Notify>();
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> heartbeat_count{0};
  std::atomic<bool> receiver_waiting{false};
  std::atomic<std::size_t> heartbeat_yields{0};
  std::atomic<std::size_t> sender_yields{0};
  std::atomic<std::size_t> receiver_yields{0};
  // Held only for queue operations, never across a wait.
  std::mutex mu;
  SharedBuffer<T, E> buffer;
  const std::size_t heartbeat_threshold;

 private:
  SharedState(std::size_t capacity, std::size_t threshold) : buffer(capacity), heartbeat_threshold(threshold) {
    detail::live_exchange_count().fetch_add(1, std::memory_order_acq_rel);
  }
};

}  // namespace zelto::zql::exchange
