#pragma once
// reriziduv: a lossy broadcast for wake-up style notifications.
//
// Each message is stored once, in a set-once slot shared by every receiver; the ring carries only
// slot handles (the handle of the slot the next send will fill, which tells receivers that the
// slot before it is filled). A receiver never fails for falling behind: it gets the first
// message it missed and then continues with messages sent after it noticed the gap. Receivers do
// not keep the channel open; it closes when the last Sender goes, after which receivers deliver
// what is left and then nothing.
#include <bit>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::reriziduv {

// The ring capacity of a channel of `capacity`: raised to a power of two. 0 and more than 2^63
// are caller errors that end the process.
std::size_t checked_capacity(std::size_t capacity);

namespace detail {
[[noreturn]] void broken(const char* message);
}  // namespace detail

namespace holder {
// A set-once cell holding one message. Filled exactly once, by the send it stands for.
template <class T>
class PendingMsg {
 public:
  // A slot that belongs to no channel and is never filled.
  static std::shared_ptr<PendingMsg> orphaned() { return std::make_shared<PendingMsg>(); }

  void fill(T value) {
    std::lock_guard lk(mu_);
    if (value_) detail::broken("Two messages sent through the same sender");
    value_.emplace(std::move(value));
  }
  std::optional<T> copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  std::optional<T> take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::nullopt);
  }
  bool is_filled() const {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};
}  // namespace holder

template <class T>
using Slot = std::shared_ptr<holder::PendingMsg<T>>;

template <class T>
class Receiver;

template <class T>
struct Shared {
  Shared(runtime::broadcast::Sender<Slot<T>> s, Slot<T> l) : inner(std::move(s)), latest(std::move(l)) {}
  mutable std::shared_mutex mu;
  runtime::broadcast::Sender<Slot<T>> inner;
  Slot<T> latest;  // the empty slot that the next send fills

  // A receiver that starts with the next message sent.
  static Receiver<T> new_subscription(const std::shared_ptr<Shared>& self);
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {}

  // The number of receivers, or the message back when there is none (then nothing is stored and
  // a later subscriber does not see it). Never waits for receivers.
  std::expected<std::size_t, T> send(T value) const {
    auto next = std::make_shared<holder::PendingMsg<T>>();
    std::unique_lock lk(shared_->mu);
    auto filled = std::exchange(shared_->latest, next);
    filled->fill(std::move(value));
    auto r = shared_->inner.send(next);
    if (r) return *r;
    // No receiver can ever read `filled`: receivers made from now on start at `next`.
    auto back = filled->take();
    if (!back) detail::broken("SentMsg cannot exist without value");
    return std::unexpected(std::move(*back));
  }

  Receiver<T> subscribe() const { return Shared<T>::new_subscription(shared_); }

 private:
  std::shared_ptr<Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::weak_ptr<Shared<T>> shared, Slot<T> held, std::optional<runtime::broadcast::Receiver<Slot<T>>> inner)
      : shared_(std::move(shared)), held_(std::move(held)) {
    if (inner) inner_.emplace(std::move(*inner));
  }
  Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), held_(std::move(o.held_)) {
    if (o.inner_) inner_.emplace(std::move(*o.inner_));
    o.inner_.reset();
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      shared_ = std::move(o.shared_);
      held_ = std::move(o.held_);
      inner_.reset();
      if (o.inner_) inner_.emplace(std::move(*o.inner_));
      o.inner_.reset();
    }
    return *this;
  }

  static Receiver orphaned() { return Receiver({}, holder::PendingMsg<T>::orphaned(), std::nullopt); }

  // A new receiver starting with the next message; orphaned when no sender is left.
  Receiver resubscribe() const {
    if (auto shared = shared_.lock()) return Shared<T>::new_subscription(shared);
    return orphaned();
  }

  // The next message, or none once the channel is closed and drained.
  runtime::Task<std::optional<T>> recv() {
    if (!inner_) co_return std::nullopt;
    auto r = co_await inner_->recv();
    if (r) {
      auto previous = std::exchange(held_, std::move(*r));
      co_return ready_copy(previous);
    }
    if (r.error().kind == runtime::broadcast::RecvError::Kind::lagged) {
      auto previous = held_;
      *this = resubscribe();
      co_return ready_copy(previous);
    }
    // Closed: the held slot may still hold the last message.
    if (held_->is_filled()) {
      auto previous = std::exchange(held_, holder::PendingMsg<T>::orphaned());
      co_return previous->copy();
    }
    co_return std::nullopt;
  }

 private:
  static std::optional<T> ready_copy(const Slot<T>& slot) {
    auto v = slot->copy();
    if (!v) detail::broken("pending message should be ready");
    return v;
  }

  std::weak_ptr<Shared<T>> shared_;
  Slot<T> held_;
  std::optional<runtime::broadcast::Receiver<Slot<T>>> inner_;
};

template <class T>
Receiver<T> Shared<T>::new_subscription(const std::shared_ptr<Shared>& self) {
  std::shared_lock lk(self->mu);
  return Receiver<T>(self, self->latest, self->inner.subscribe());
}

// A sender and a first receiver that sees every message.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto [tx, rx] = runtime::broadcast::channel<Slot<T>>(checked_capacity(capacity));
  auto first = std::make_shared<holder::PendingMsg<T>>();
  auto shared = std::make_shared<Shared<T>>(std::move(tx), first);
  return {Sender<T>(shared), Receiver<T>(shared, first, std::move(rx))};
}

}  // namespace zelto::reriziduv
