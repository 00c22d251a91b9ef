#pragma once
// backpress: a bounded broadcast channel that never loses a message.
//
// Every receiver sees, in send order, every message sent while it existed. A message stays in
// the ring until each receiver that existed when it was sent has taken it (or was dropped), and
// it holds one of the channel's permits until then; with all permits held, senders wait
// (send) or are told the channel is full (try_send). A slow receiver therefore slows the senders
// down instead of missing messages, and the ring can never overwrite a message still wanted.
//
// The channel is open while a Sender exists; receivers then deliver what is outstanding and
// report closed. Sending with no receiver hands the message back and leaves the channel usable.
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/wait.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::backpress {

namespace error {
// The only receive failure: every sender is gone and nothing is left to take.
struct RecvError {
  bool operator==(const RecvError&) const = default;
};
}  // namespace error

// A message handed back by a send.
template <class T>
struct SendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

// The permits (ring slots) a channel of `capacity` has: the capacity raised to a power of two.
// 0, and 2^63 - 1 or more, are caller errors that end the process.
std::size_t checked_capacity(std::size_t capacity);

namespace detail {
template <class T>
struct Core final : runtime::detail::WaitCore {
  struct Entry {
    std::uint64_t seq;
    T msg;
    std::size_t remaining;  // receivers that still have to take it
    runtime::Permit permit;
  };
  explicit Core(std::size_t permits) : semaphore(permits), capacity(permits) {}

  runtime::Semaphore semaphore;
  const std::size_t capacity;
  std::deque<Entry> ring;  // ascending seq; fully taken entries leave from the front
  std::uint64_t next_seq = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  runtime::detail::WaitList waiters;

  // Under `mu`: one receiver is done with the entry at `seq`.
  void taken(std::uint64_t seq) {
    auto& e = ring[seq - ring.front().seq];
    if (--e.remaining == 0) e.permit.release();
    while (!ring.empty() && ring.front().remaining == 0) ring.pop_front();
  }
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    std::lock_guard lk(core_->mu);
    ++core_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() {
    if (!core_) return;
    runtime::detail::ReadyList ready;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) runtime::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    runtime::detail::complete_all(ready);
  }

  // Never waits: the number of receivers, or the message back as Full (no free permit) or
  // Closed (no receiver).
  std::expected<std::size_t, SendError<T>> try_send(T value) const {
    auto permit = core_->semaphore.try_acquire(1);
    if (!permit) {
      auto kind = core_->semaphore.is_closed() ? SendError<T>::Kind::Closed : SendError<T>::Kind::Full;
      return std::unexpected(SendError<T>{kind, std::move(value)});
    }
    return push(std::move(value), std::move(*permit));
  }

  // Waits for a free permit (the back-pressure), then sends. Cancelling the wait sends nothing.
  runtime::Task<std::expected<std::size_t, SendError<T>>> send(T value) const {
    auto core = core_;
    auto permit = co_await core->semaphore.acquire(1);
    if (!permit) co_return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
    co_return push(std::move(value), std::move(*permit));
  }

  // A receiver of the messages sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }
  std::size_t capacity() const noexcept { return core_->capacity; }
  std::size_t available_permits() const { return core_->semaphore.available_permits(); }

 private:
  std::expected<std::size_t, SendError<T>> push(T value, runtime::Permit permit) const {
    runtime::detail::ReadyList ready;
    std::size_t n;
    {
      std::lock_guard lk(core_->mu);
      n = core_->receivers;
      if (n == 0) return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(value)});
      core_->ring.push_back({core_->next_seq++, std::move(value), n, std::move(permit)});
      runtime::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    runtime::detail::complete_all(ready);
    return n;
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t next) : core_(std::move(core)), next_(next) {}
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
      next_ = o.next_;
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message, or closed once every sender is gone and nothing is left.
  runtime::Task<std::expected<T, error::RecvError>> recv() {
    auto core = core_;
    for (;;) {
      if (auto v = try_recv_inner(); v) co_return std::move(*v);
      {
        std::lock_guard lk(core->mu);
        if (core->next_seq == next_ && core->senders == 0) co_return std::unexpected(error::RecvError{});
      }
      auto next = next_;
      co_await runtime::detail::async_wait(
          core, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
          [next](detail::Core<T>& c) { return c.next_seq != next || c.senders == 0; }, boost::asio::use_awaitable);
    }
  }

  // The next message if one is ready; none otherwise (also when closed: see is_closed).
  std::optional<T> try_recv() { return try_recv_inner(); }
  // Every sender is gone and this receiver took everything.
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->senders == 0 && core_->next_seq == next_;
  }

 private:
  std::optional<T> try_recv_inner() {
    runtime::detail::ReadyList ready;
    std::optional<T> out;
    {
      std::lock_guard lk(core_->mu);
      if (next_ == core_->next_seq) return std::nullopt;
      out.emplace(core_->ring[next_ - core_->ring.front().seq].msg);
      core_->taken(next_);
      ++next_;
    }
    return out;
  }

  void drop() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      // Everything from next_ on was sent while this receiver existed and counts it.
      for (; next_ < core_->next_seq; ++next_) core_->taken(next_);
      --core_->receivers;
    }
    core_.reset();
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t next_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(core_->mu);
  ++core_->receivers;
  return Receiver<T>(core_, core_->next_seq);
}

// A sender and a first receiver; see checked_capacity for the capacity.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(checked_capacity(capacity));
  return {Sender<T>(core), Receiver<T>(core, 0)};
}

}  // namespace zelto::backpress
