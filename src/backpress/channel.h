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
//
// A receiver that stops taking would hold the senders back for ever; a sender that has waited
// long enough drops the receivers still holding the oldest message (drop_lagging). A dropped
// receiver reports lagged from then on and may resubscribe to what is sent later.
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::backpress {

namespace error {
// Closed: every sender is gone and nothing is left to take. Lagged: the receiver held the
// senders back too long and was dropped; nothing more reaches it.
struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind = Kind::Closed;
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
// Where one receiver stands, under the core's `mu`.
struct Cursor {
  std::uint64_t next;
  bool lagged = false;
};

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
  std::vector<std::shared_ptr<Cursor>> cursors;  // the receivers, for drop_lagging
  runtime::detail::WaitList waiters;

  // Under `mu`: one receiver is done with the entry at `seq`.
  void taken(std::uint64_t seq) {
    auto& e = ring[seq - ring.front().seq];
    if (--e.remaining == 0) e.permit.release();
    while (!ring.empty() && ring.front().remaining == 0) ring.pop_front();
  }

  // Under `mu`: the receiver at `cursor` lets go of everything it has not taken and leaves.
  void detach(Cursor& cursor) {
    for (; cursor.next < next_seq; ++cursor.next) taken(cursor.next);
    --receivers;
    std::erase_if(cursors, [&](const auto& c) { return c.get() == &cursor; });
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

  // Waits for a free permit and holds it for send_reserved: none when the channel closed.
  // Cancelling the wait (a time limit, say) takes no permit and loses no message.
  runtime::Task<std::optional<runtime::Permit>> reserve() const {
    auto core = core_;
    auto permit = co_await core->semaphore.acquire(1);
    if (!permit) co_return std::nullopt;
    co_return std::move(*permit);
  }
  std::expected<std::size_t, SendError<T>> send_reserved(T value, runtime::Permit permit) const {
    return push(std::move(value), std::move(permit));
  }

  // A receiver of the messages sent from now on.
  Receiver<T> subscribe() const;

  // Drops every receiver that has not taken the oldest message still held (the ones keeping
  // the channel full); each then reports lagged. The number dropped: 0 when none holds a
  // message back.
  std::size_t drop_lagging() const {
    runtime::detail::ReadyList ready;
    std::size_t dropped = 0;
    {
      std::lock_guard lk(core_->mu);
      if (core_->ring.empty()) return 0;
      const std::uint64_t oldest = core_->ring.front().seq;
      auto laggards = core_->cursors;
      for (auto& c : laggards) {
        if (c->next > oldest) continue;
        c->lagged = true;
        core_->detach(*c);
        ++dropped;
      }
      if (dropped != 0) runtime::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    runtime::detail::complete_all(ready);
    return dropped;
  }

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
  // Under the core's `mu`: a receiver of what is sent from now on, counted as one.
  static Receiver attach(std::shared_ptr<detail::Core<T>> core) {
    auto cursor = std::make_shared<detail::Cursor>(detail::Cursor{core->next_seq});
    core->cursors.push_back(cursor);
    return Receiver(std::move(core), std::move(cursor));
  }

  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), cursor_(std::move(o.cursor_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
      cursor_ = std::move(o.cursor_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The next message; closed once every sender is gone and nothing is left, lagged once the
  // senders dropped this receiver.
  runtime::Task<std::expected<T, error::RecvError>> recv() {
    auto core = core_;
    auto cursor = cursor_;
    for (;;) {
      if (auto v = try_recv_inner(); v) co_return std::move(*v);
      {
        std::lock_guard lk(core->mu);
        if (cursor->lagged) co_return std::unexpected(error::RecvError{error::RecvError::Kind::Lagged});
        if (core->next_seq == cursor->next && core->senders == 0) co_return std::unexpected(error::RecvError{});
      }
      // The frame keeps the cursor alive; the predicate takes a plain pointer so that the awaited
      // call's argument has nothing to destroy.
      const detail::Cursor* at = cursor.get();
      co_await runtime::detail::async_wait(
          core, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
          [at](detail::Core<T>& c) { return c.next_seq != at->next || c.senders == 0 || at->lagged; },
          boost::asio::use_awaitable);
    }
  }

  // The next message if one is ready; none otherwise (also when closed or lagged: see
  // is_closed and lagged).
  std::optional<T> try_recv() { return try_recv_inner(); }
  // Nothing more will come: every sender is gone and this receiver took everything, or it
  // was dropped for lagging.
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return cursor_->lagged || (core_->senders == 0 && core_->next_seq == cursor_->next);
  }
  bool lagged() const {
    std::lock_guard lk(core_->mu);
    return cursor_->lagged;
  }
  // A new receiver of what is sent from now on (after a lag, the way back in).
  Receiver resubscribe() const {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
    return attach(core_);
  }

 private:
  Receiver(std::shared_ptr<detail::Core<T>> core, std::shared_ptr<detail::Cursor> cursor)
      : core_(std::move(core)), cursor_(std::move(cursor)) {}

  std::optional<T> try_recv_inner() {
    runtime::detail::ReadyList ready;
    std::optional<T> out;
    {
      std::lock_guard lk(core_->mu);
      auto& next = cursor_->next;
      if (cursor_->lagged || next == core_->next_seq) return std::nullopt;
      out.emplace(core_->ring[next - core_->ring.front().seq].msg);
      core_->taken(next);
      ++next;
    }
    return out;
  }

  void drop() {
    if (!core_) return;
    {
      std::lock_guard lk(core_->mu);
      // Everything from the cursor on was sent while this receiver existed and counts it; a
      // lagged receiver let go of it when it was dropped.
      if (!cursor_->lagged) core_->detach(*cursor_);
    }
    core_.reset();
    cursor_.reset();
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::shared_ptr<detail::Cursor> cursor_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(core_->mu);
  ++core_->receivers;
  return Receiver<T>::attach(core_);
}

// A sender and a first receiver; see checked_capacity for the capacity.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(checked_capacity(capacity));
  std::lock_guard lk(core->mu);
  return {Sender<T>(core), Receiver<T>::attach(core)};
}

}  // namespace zelto::backpress
