#pragma once
// A keyed timer queue: items go in with a deadline and come back out once it
// has passed, earliest first (equal deadlines in insertion order). Items are
// removed or rescheduled by the key their insertion returned. One delay is
// armed for the whole queue, for its earliest deadline.
//
// The queue belongs to one task. Waiting on it does not notice insertions
// made meanwhile: a task that also inserts waits on the queue beside its
// insertion source (a select) and waits again after inserting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "time/backend.h"

namespace zelto::time {

template <class T>
struct Expired {
  T data;
  Instant deadline;
};

namespace detail {
[[noreturn]] void delay_queue_broken(const char* message);
}  // namespace detail

template <class T>
class DelayQueue {
 public:
  using Key = std::uint64_t;

  DelayQueue() = default;
  DelayQueue(DelayQueue&&) = default;
  DelayQueue& operator=(DelayQueue&&) = default;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  Key insert_at(T data, Instant deadline) {
    if (!next_key_) detail::delay_queue_broken("DelayQueue key space exhausted");
    Key key = *next_key_;
    next_key_ = key == UINT64_MAX ? std::nullopt : std::optional<Key>(key + 1);
    if (!entries_.try_emplace(key, Expired<T>{std::move(data), deadline}).second) {
      detail::delay_queue_broken("Duplicated key");
    }
    if (!order_.emplace(deadline, key).second) detail::delay_queue_broken("Duplicated item in queue");
    return key;
  }

  Key insert(T data, Duration after) { return insert_at(std::move(data), Instant::now() + after); }

  Expired<T> remove(Key key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) detail::delay_queue_broken("Key not found");
    if (order_.erase({it->second.deadline, key}) == 0) detail::delay_queue_broken("Key not in queue");
    Expired<T> out = std::move(it->second);
    entries_.erase(it);
    return out;
  }

  void reset_at(Key key, Instant deadline) {
    auto it = entries_.find(key);
    if (it == entries_.end()) detail::delay_queue_broken("Key not found");
    if (order_.erase({it->second.deadline, key}) == 0) detail::delay_queue_broken("Key not in queue");
    if (!order_.emplace(deadline, key).second) detail::delay_queue_broken("Duplicated item in queue");
    it->second.deadline = deadline;
  }

  // The next item whose deadline has passed, waiting for it as needed;
  // nothing when the queue is empty (the end of the stream for now); the
  // error when a virtual wait was cancelled.
  runtime::Task<std::optional<std::expected<Expired<T>, Cancelled>>> next() {
    for (;;) {
      if (order_.empty()) co_return std::nullopt;
      auto [deadline, key] = *order_.begin();
      if (deadline <= Instant::now()) {
        order_.erase(order_.begin());
        auto it = entries_.find(key);
        if (it == entries_.end()) detail::delay_queue_broken("Key not found");
        Expired<T> out = std::move(it->second);
        entries_.erase(it);
        co_return std::optional<std::expected<Expired<T>, Cancelled>>(std::move(out));
      }
      auto woke = co_await delay_until(deadline).wait();
      if (!woke) co_return std::optional<std::expected<Expired<T>, Cancelled>>(std::unexpected(Cancelled{}));
    }
  }

  // Completes when the earliest item is due; never while the queue is empty.
  // It may complete with nothing due when the item it waited for was removed
  // meanwhile; next() then finds out.
  runtime::Task<void> next_ready() {
    if (order_.empty()) {
      // Nothing can become due until an insertion, which this wait does not
      // see: wait until cancelled.
      auto [never_tx, never_rx] = runtime::oneshot::channel<Unit>();
      (void)co_await never_rx.recv();
      co_return;
    }
    auto deadline = order_.begin()->first;
    if (deadline <= Instant::now()) co_return;
    (void)co_await delay_until(deadline).wait();
  }

  // The next expired item, waiting as long as it takes; the queue must hold
  // an item.
  runtime::Task<Expired<T>> next_expired() {
    co_await next_ready();
    for (;;) {
      auto item = co_await next();
      if (!item || !*item) detail::delay_queue_broken("DelayQueue emptied or cancelled under next_expired");
      co_return std::move(**item);
    }
  }

  std::optional<Instant> earliest_deadline() const {
    if (order_.empty()) return std::nullopt;
    return order_.begin()->first;
  }

 private:
  std::unordered_map<Key, Expired<T>> entries_;
  std::optional<Key> next_key_ = 1;
  std::set<std::pair<Instant, Key>> order_;
};

}  // namespace zelto::time
