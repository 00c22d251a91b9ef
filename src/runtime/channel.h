#pragma once
// Channels between tasks (and plain threads):
//   oneshot   - one value, once;
//   mpsc      - many senders, one receiver, bounded or unbounded; closed when
//               the last sender is gone, the receiver drains what is queued;
//   broadcast - every receiver sees every value, up to a capacity: either the
//               oldest value falls out and a receiver that fell behind learns
//               by how many values it lagged, or senders wait for room and a
//               receiver that holds them back too long is dropped;
//   watch     - the latest value, with changed() and a borrow under a read
//               lock that synchronous code can take too.
//
// Cancellation: receives only wait for a wake and then take the value
// themselves, so a cancelled receive never holds a message. A bounded send
// first reserves a slot (cancelling that wait takes no slot) and then sends
// without suspending, so a cancelled send either sent whole or not at all;
// a broadcast send that waits for room does the same.
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/detail/wait.h"
#include "runtime/error.h"
#include "runtime/notify.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::runtime {

// A value that could not be sent, handed back.
template <class T>
struct SendError {
  T value;
};

// ---------------------------------------------------------------- oneshot
namespace oneshot {
namespace detail {
template <class T>
struct Core final : runtime::detail::WaitCore {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  runtime::detail::WaitList waiters;
  std::shared_ptr<runtime::detail::NotifyCore> watcher;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Fails, handing the value back, when the receiver is gone.
  std::expected<void, SendError<T>> send(T value) && {
    auto core = std::move(core_);
    runtime::detail::ReadyList ready;
    std::shared_ptr<runtime::detail::NotifyCore> watcher;
    {
      std::lock_guard lk(core->mu);
      core->sender_alive = false;
      // g++ 12 takes parts of a moved std::expected or std::optional for uninitialised
      // (-Wmaybe-uninitialized) where it cannot follow which of its members is alive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
      if (!core->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      core->value.emplace(std::move(value));
      runtime::detail::WaitCore::wake_all(core->waiters, ready);
      watcher = core->watcher;
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watcher(watcher);
    return {};
  }
  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return !core_->receiver_alive;
  }

 private:
  void drop() {
    if (!core_) return;
    runtime::detail::ReadyList ready;
    std::shared_ptr<runtime::detail::NotifyCore> watcher;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_alive = false;
      runtime::detail::WaitCore::wake_all(core_->waiters, ready);
      watcher = core_->watcher;
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watcher(watcher);
    core_.reset();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // The value, or Errc::closed when the sender was dropped without sending
  // (or the value was already taken).
  Task<std::expected<T, std::error_code>> recv() {
    auto core = core_;
    if (auto v = try_recv(); v || v.error() == Errc::closed) {
      runtime::detail::share_deferred_wakes();
      co_return v;
    }
    co_await runtime::detail::async_wait(
        core, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
        [](detail::Core<T>& c) { return c.value.has_value() || !c.sender_alive; }, boost::asio::use_awaitable);
    co_return try_recv_closed();
  }
  // `n` is notified when the value comes or the sender goes (at once when that already
  // happened), until the receiver names another.
  void notify_on(const Notify& n) {
    bool now;
    {
      std::lock_guard lk(core_->mu);
      core_->watcher = n.core();
      now = core_->value.has_value() || !core_->sender_alive;
    }
    if (now) n.notify();
  }

  // Errc::empty while the sender may still send; Errc::closed after.
  std::expected<T, std::error_code> try_recv() {
    std::lock_guard lk(core_->mu);
    if (core_->value) return take_locked();
    return std::unexpected(make_error_code(core_->sender_alive ? Errc::empty : Errc::closed));
  }
  // Waits on the calling (non-worker) thread.
  std::expected<T, std::error_code> blocking_recv() {
    runtime::detail::blocking_wait(*core_, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
                                   [](detail::Core<T>& c) { return c.value.has_value() || !c.sender_alive; });
    return try_recv_closed();
  }

 private:
  std::expected<T, std::error_code> try_recv_closed() {
    std::lock_guard lk(core_->mu);
    if (core_->value) return take_locked();
    return std::unexpected(make_error_code(Errc::closed));
  }
  T take_locked() {
    T v = std::move(*core_->value);
    core_->value.reset();
    core_->sender_alive = false;  // nothing more will come
    return v;
  }
  void drop() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->receiver_alive = false;
    core_->value.reset();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}
}  // namespace oneshot

// ---------------------------------------------------------------- mpsc
namespace mpsc {
namespace detail {
template <class T>
struct Core final : runtime::detail::WaitCore {
  explicit Core(std::optional<std::size_t> capacity) {
    if (capacity) slots.emplace(*capacity);
  }
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_closed = false;
  runtime::detail::WaitList waiters;  // the receiver
  std::optional<Semaphore> slots;     // bounded channels: one permit per free slot
  std::shared_ptr<runtime::detail::NotifyCore> watcher;  // the receiver's
  runtime::detail::WatcherSet room_watchers;              // senders', told of freed slots

  bool recv_ready() const { return !queue.empty() || senders == 0 || receiver_closed; }

  // Pushes a value whose slot (if bounded) is already held. Once the receiver is gone the value
  // comes back instead: the receiver drained the queue as it went, so a value queued after that
  // would stay there, and whatever it holds (a reply's sender, say) would never end, for as long
  // as any sender lives. A sender that checked for the receiver before can meet this.
  std::optional<T> push(T value) {
    runtime::detail::ReadyList ready;
    std::shared_ptr<runtime::detail::NotifyCore> w;
    {
      std::lock_guard lk(mu);
      if (receiver_closed) return std::optional<T>(std::move(value));
      queue.push_back(std::move(value));
      wake_one(waiters, ready);
      w = watcher;
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watcher(w);
    return std::nullopt;
  }
  runtime::detail::LiveWatchers room_watchers_now() {
    std::lock_guard lk(mu);
    return room_watchers.live();
  }
};
}  // namespace detail

template <class T>
class Sender;

// A reserved slot of a bounded channel; dropping it frees the slot.
template <class T>
class SendPermit {
 public:
  SendPermit(SendPermit&&) noexcept = default;
  SendPermit& operator=(SendPermit&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      permit_ = std::move(o.permit_);
    }
    return *this;
  }
  // A slot given back unused is freed room like a received value's.
  ~SendPermit() { release(); }

  // Sends without waiting (the slot is held); a value the receiver, gone meanwhile, would never
  // take ends here, as the ones queued at its end did.
  void send(T value) && {
    permit_.forget();
    (void)core_->push(std::move(value));
    core_.reset();
  }

 private:
  friend class Sender<T>;
  SendPermit(std::shared_ptr<detail::Core<T>> core, Permit p) : core_(std::move(core)), permit_(std::move(p)) {}
  void release() noexcept {
    if (!core_) return;
    permit_ = Permit();
    runtime::detail::notify_watchers(std::exchange(core_, nullptr)->room_watchers_now());
  }
  std::shared_ptr<detail::Core<T>> core_;
  Permit permit_;
};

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
    std::shared_ptr<runtime::detail::NotifyCore> watcher;
    {
      std::lock_guard lk(core_->mu);
      if (--core_->senders == 0) {
        runtime::detail::WaitCore::wake_all(core_->waiters, ready);
        watcher = core_->watcher;
      }
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watcher(watcher);
  }

  // `n` is notified whenever a slot is freed (received, or reserved and given back unused) or
  // the receiver closes, for as long as `n` lives: how a sender holding a value back learns when
  // to try again without waiting. Every sender may name a flag of its own, and all are told.
  // Named before the try that may find the channel full, no slot freed after that try goes
  // unnoticed.
  void notify_on_room(const Notify& n) const {
    std::lock_guard lk(core_->mu);
    core_->room_watchers.add(n.core());
  }

  // Waits for a free slot (bounded), then sends. Errc-free failure: the
  // value comes back when the receiver is gone.
  Task<std::expected<void, SendError<T>>> send(T value) const {
    auto permit = co_await reserve();
    if (!permit) co_return std::unexpected(SendError<T>{std::move(value)});
    std::move(*permit).send(std::move(value));
    co_return std::expected<void, SendError<T>>{};
  }

  // Waits for a free slot. Cancelling the wait reserves nothing.
  Task<std::expected<SendPermit<T>, std::error_code>> reserve() const {
    auto core = core_;
    if (core->slots) {
      auto p = co_await core->slots->acquire(1);
      if (!p) co_return std::unexpected(p.error());
      co_return SendPermit<T>(core, std::move(*p));
    }
    {
      std::lock_guard lk(core->mu);
      if (core->receiver_closed) co_return std::unexpected(make_error_code(Errc::closed));
    }
    co_return SendPermit<T>(core, Permit());
  }

  // Reserves a slot without waiting: Errc::full while none is free (or others wait for one),
  // Errc::closed once the receiver is gone.
  std::expected<SendPermit<T>, std::error_code> try_reserve() const {
    if (core_->slots) {
      auto got = core_->slots->try_acquire(1);
      if (!got) {
        return std::unexpected(make_error_code(got.error() == Errc::closed ? Errc::closed : Errc::full));
      }
      return SendPermit<T>(core_, std::move(*got));
    }
    std::lock_guard lk(core_->mu);
    if (core_->receiver_closed) return std::unexpected(make_error_code(Errc::closed));
    return SendPermit<T>(core_, Permit());
  }

  // Sends without waiting: Errc::full or Errc::closed hand the value back.
  std::expected<void, std::pair<std::error_code, T>> try_send(T value) const {
    Permit p;
    if (core_->slots) {
      auto got = core_->slots->try_acquire(1);
      if (!got) {
        auto ec = got.error() == Errc::closed ? make_error_code(Errc::closed) : make_error_code(Errc::full);
        return std::unexpected(std::pair{ec, std::move(value)});
      }
      p = std::move(*got);
    } else {
      std::lock_guard lk(core_->mu);
      if (core_->receiver_closed) return std::unexpected(std::pair{make_error_code(Errc::closed), std::move(value)});
    }
    p.forget();
    if (auto back = core_->push(std::move(value))) {
      return std::unexpected(std::pair{make_error_code(Errc::closed), std::move(*back)});
    }
    return {};
  }

  bool is_closed() const {
    std::lock_guard lk(core_->mu);
    return core_->receiver_closed;
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;

  // `n` is notified of every value sent and of the last sender's end (at once when something
  // is queued or the senders are gone), until the receiver names another.
  void notify_on(const Notify& n) {
    bool now;
    {
      std::lock_guard lk(core_->mu);
      core_->watcher = n.core();
      now = core_->recv_ready();
    }
    if (now) n.notify();
  }

  // The replaced receiver is released as if destroyed: a sender waiting for room must learn
  // that nobody will ever receive.
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; Errc::closed once every sender is gone (or close() was
  // called) and the queue is drained.
  Task<std::expected<T, std::error_code>> recv() {
    auto core = core_;
    for (;;) {
      if (auto v = try_recv(); v || v.error() == Errc::closed) {
        runtime::detail::share_deferred_wakes();
        co_return v;
      }
      co_await runtime::detail::async_wait(
          core, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
          [](detail::Core<T>& c) { return c.recv_ready(); }, boost::asio::use_awaitable);
    }
  }

  std::expected<T, std::error_code> try_recv() {
    std::optional<T> v;
    runtime::detail::LiveWatchers room;
    {
      std::lock_guard lk(core_->mu);
      if (core_->queue.empty()) {
        bool closed = core_->senders == 0 || core_->receiver_closed;
        return std::unexpected(make_error_code(closed ? Errc::closed : Errc::empty));
      }
      v.emplace(std::move(core_->queue.front()));
      core_->queue.pop_front();
      if (core_->slots) room = core_->room_watchers.live();
    }
    if (core_->slots) {
      core_->slots->add_permits(1);
      runtime::detail::notify_watchers(room);
    }
    return std::move(*v);
  }

  // Waits on the calling (non-worker) thread.
  std::expected<T, std::error_code> blocking_recv() {
    for (;;) {
      if (auto v = try_recv(); v || v.error() == Errc::closed) return v;
      runtime::detail::blocking_wait(*core_, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
                                     [](detail::Core<T>& c) { return c.recv_ready(); });
    }
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    {
      std::lock_guard lk(core_->mu);
      core_->receiver_closed = true;
    }
    if (core_->slots) core_->slots->close();
    runtime::detail::notify_watchers(core_->room_watchers_now());
  }

 private:
  void release() noexcept {
    if (!core_) return;
    close();
    std::deque<T> drop;  // destroyed after the lock is released
    {
      std::lock_guard lk(core_->mu);
      drop.swap(core_->queue);
    }
    core_.reset();
  }
  std::shared_ptr<detail::Core<T>> core_;
};

// A channel holding at most `capacity` (>= 1) queued values.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::Core<T>>(std::nullopt);
  return {Sender<T>(core), Receiver<T>(core)};
}
}  // namespace mpsc

// ---------------------------------------------------------------- broadcast
namespace broadcast {

// What a full channel does, chosen by the channel's type:
//   DropOldest  - a send never waits: the oldest value falls out, and a
//                 receiver that missed values learns how many and goes on with
//                 the oldest value still kept;
//   WaitForRoom - a value stays until every receiver that existed when it was
//                 sent has taken it (or is gone), holding one of the channel's
//                 permits until then, so senders wait for room instead of
//                 overwriting. A receiver that stops taking would hold the
//                 senders back for ever: a sender that has waited as long as it
//                 will (its own time limit) drops the receivers holding the
//                 oldest value (drop_lagging), and they report lagged from then
//                 on; resubscribe is the way back in.
struct DropOldest {};
struct WaitForRoom {};

// Receive failure: closed, or lagged. Under DropOldest a lag is passing: the
// receiver skipped `skipped` values and continues with the oldest value still
// kept. Under WaitForRoom it is final: the receiver was dropped (`skipped` 0).
struct RecvError {
  enum class Kind { closed, lagged, empty };
  Kind kind;
  std::uint64_t skipped = 0;
  bool operator==(const RecvError&) const = default;
};

namespace detail {
// Where one receiver stands, under the core's `mu`.
struct Cursor {
  std::uint64_t next;
  bool dropped = false;    // WaitForRoom: dropped for lagging
  std::size_t within = 0;  // WaitForRoom: the values already taken of the run at `next`
};

// The values of a channel, oldest first, in a circle of slots that grows by doubling and is
// reused after that: a send or a receive in steady state allocates and frees nothing, which it
// would otherwise do under the channel's lock.
template <class E>
class Ring {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  E& operator[](std::size_t i) noexcept { return *slots_[(head_ + i) & (slots_.size() - 1)]; }
  E& front() noexcept { return *slots_[head_]; }
  void push_back(E e) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(e));
    ++size_;
  }
  E pop_front() {
    E e = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return e;
  }

 private:
  void grow() {
    std::vector<std::optional<E>> bigger(slots_.empty() ? 8 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) bigger[i].emplace(std::move((*this)[i]));
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<E>> slots_;  // a power of two of them
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T, class Policy>
struct Core final : runtime::detail::WaitCore {
  static constexpr bool kBackPressure = std::is_same_v<Policy, WaitForRoom>;
  // A run (WaitForRoom) is one entry of several values, which each receiver takes one by one:
  // its first is `value`, the others `run[1]` on (`run[0]` is the first's moved-from place).
  struct Entry {
    T value;
    std::size_t remaining = 0;  // WaitForRoom: receivers that still have to take it
    Permit permit;              // WaitForRoom: the slots it holds
    std::vector<T> run;         // WaitForRoom: empty, or the run's values
  };
  // What a call let go of under `mu`, released once it is out: freeing a permit wakes a waiting
  // sender, and the last reference to a value may free much, neither of which the other side
  // of the channel should wait for.
  struct Released {
    boost::container::small_vector<Entry, 2> entries;
    boost::container::small_vector<Permit, 2> permits;
  };
  explicit Core(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {
    if constexpr (kBackPressure) room.emplace(capacity);
  }

  const std::size_t capacity;
  Ring<Entry> ring;            // values first_seq, first_seq + 1, ..., next_seq - 1
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;  // the sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::optional<Semaphore> room;                 // WaitForRoom: one permit per free slot
  std::vector<std::shared_ptr<Cursor>> cursors;  // WaitForRoom: the receivers, for drop_lagging
  bool unwoken = false;                          // WaitForRoom: a quiet value went in since the last wake
  runtime::detail::WaitList waiters;

  // Under `mu`: a receiver of what is sent from now on.
  std::shared_ptr<Cursor> attach() {
    auto cursor = std::make_shared<Cursor>(Cursor{next_seq});
    ++receivers;
    if constexpr (kBackPressure) cursors.push_back(cursor);
    return cursor;
  }

  // Under `mu`, WaitForRoom: one receiver is done with the value at `seq`.
  void taken(std::uint64_t seq, Released& released) {
    auto& e = ring[seq - first_seq];
    if (--e.remaining == 0) released.permits.push_back(std::move(e.permit));
    while (!ring.empty() && ring.front().remaining == 0) {
      released.entries.push_back(ring.pop_front());
      ++first_seq;
    }
  }

  // Under `mu`: the receiver at `cursor` lets go of everything it has not
  // taken and leaves.
  void detach(Cursor& cursor, Released& released) {
    --receivers;
    if constexpr (kBackPressure) {
      for (; cursor.next < next_seq; ++cursor.next) taken(cursor.next, released);
      cursor.within = 0;
      std::erase_if(cursors, [&](const auto& c) { return c.get() == &cursor; });
    }
  }

  // Stores a value (under WaitForRoom with the slot `permit` holds); hands it
  // back when there is no receiver. A quiet value (WaitForRoom) wakes nobody while the ring stays
  // at most half full, so the receivers always hear of values well before the room runs out.
  std::expected<std::size_t, SendError<T>> push(T value, Permit permit, bool quiet = false) {
    std::vector<T> none;
    auto r = push_entry(value, none, std::move(permit), quiet);
    if (!r) return std::unexpected(SendError<T>{std::move(value)});
    return *r;
  }

  // WaitForRoom: stores a run of two or more values as one entry holding `permit`; hands the
  // values back when there is no receiver.
  std::expected<std::size_t, SendError<std::vector<T>>> push_run(std::vector<T> values, Permit permit, bool quiet) {
    T first = std::move(values.front());
    auto r = push_entry(first, values, std::move(permit), quiet);
    if (r) return *r;
    values.front() = std::move(first);
    return std::unexpected(SendError<std::vector<T>>{std::move(values)});
  }

  // push and push_run: the value and the run are taken only when there is a receiver.
  std::expected<std::size_t, std::monostate> push_entry(T& value, std::vector<T>& run, Permit permit, bool quiet) {
    runtime::detail::ReadyList ready;
    std::optional<Entry> fell_out;
    std::size_t n;
    {
      std::lock_guard lk(mu);
      n = receivers;
      if (n == 0) return std::unexpected(std::monostate{});
      if constexpr (kBackPressure) {
        ring.push_back(Entry{std::move(value), n, std::move(permit), std::move(run)});
      } else {
        ring.push_back(Entry{std::move(value), 0, Permit(), {}});
        if (ring.size() > capacity) {
          fell_out.emplace(ring.pop_front());
          ++first_seq;
        }
      }
      ++next_seq;
      if (kBackPressure && quiet && ring.size() * 2 <= capacity) {
        unwoken = true;
      } else {
        unwoken = false;
        wake_all(waiters, ready);
      }
    }
    runtime::detail::complete_all(ready);
    return n;
  }

  // Wakes the receivers waiting for the quiet values sent since the last wake.
  void wake_unwoken() {
    runtime::detail::ReadyList ready;
    {
      std::lock_guard lk(mu);
      if (!std::exchange(unwoken, false)) return;
      wake_all(waiters, ready);
    }
    runtime::detail::complete_all(ready);
  }

  std::expected<T, RecvError> try_recv(Cursor& cursor) {
    Released released;  // before the lock: let go of after it
    std::lock_guard lk(mu);
    if (cursor.dropped) return std::unexpected(RecvError{RecvError::Kind::lagged, 0});
    if (cursor.next < first_seq) {
      std::uint64_t skipped = first_seq - cursor.next;
      cursor.next = first_seq;
      return std::unexpected(RecvError{RecvError::Kind::lagged, skipped});
    }
    if (cursor.next < next_seq) {
      auto& e = ring[cursor.next - first_seq];
      std::optional<T> v;
      if constexpr (kBackPressure) {
        // The last receiver to take a value takes the value itself: nobody reads it again.
        T& at = cursor.within == 0 ? e.value : e.run[cursor.within];
        if (e.remaining == 1) {
          v.emplace(std::move(at));
        } else {
          v.emplace(at);
        }
        if (!e.run.empty() && ++cursor.within < e.run.size()) return std::move(*v);
        cursor.within = 0;
        taken(cursor.next, released);
      } else {
        v.emplace(e.value);
      }
      ++cursor.next;
      return std::move(*v);
    }
    return std::unexpected(RecvError{senders == 0 ? RecvError::Kind::closed : RecvError::Kind::empty, 0});
  }
};
}  // namespace detail

template <class T, class Policy = DropOldest>
class Receiver;

template <class T, class Policy = DropOldest>
class Sender {
  using Core = detail::Core<T, Policy>;

 public:
  explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}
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

  // DropOldest: never waits, the oldest value falls out when the buffer is
  // full. Returns the number of receivers, or hands the value back when there
  // are none.
  std::expected<std::size_t, SendError<T>> send(T value) const
    requires(!Core::kBackPressure)
  {
    return core_->push(std::move(value), Permit());
  }

  // WaitForRoom: waits for room, then sends; the value comes back when there
  // is no receiver. Cancelling the wait sends nothing and holds no room.
  Task<std::expected<std::size_t, SendError<T>>> send(T value) const
    requires Core::kBackPressure
  {
    auto core = core_;
    auto permit = co_await core->room->acquire(1);
    if (!permit) co_return std::unexpected(SendError<T>{std::move(value)});
    co_return core->push(std::move(value), std::move(*permit));
  }

  // WaitForRoom: sends without waiting; Errc::full (no room) or Errc::closed
  // (no receiver) hand the value back.
  std::expected<std::size_t, std::pair<std::error_code, T>> try_send(T value) const
    requires Core::kBackPressure
  {
    return offer(std::move(value), false);
  }

  // WaitForRoom: try_send of a value whose receivers need not wake for it yet, for a sender whose
  // run of values matters as a whole: the receivers waiting for it wake at the next value sent
  // otherwise, at wake_receivers, or once the ring is more than half full, so a run costs them one
  // wake-up instead of one a value. A receiver that looks (try_recv, or a recv that finds values)
  // takes it at once.
  std::expected<std::size_t, std::pair<std::error_code, T>> try_send_quiet(T value) const
    requires Core::kBackPressure
  {
    return offer(std::move(value), true);
  }
  // WaitForRoom: wakes the receivers waiting for quiet values; nothing when none is unwoken.
  void wake_receivers() const
    requires Core::kBackPressure
  {
    core_->wake_unwoken();
  }

  // WaitForRoom: waits until `n` slots (at most the capacity) are free and holds them, for
  // send_reserved (which keeps all a permit holds until its value is taken) or to let go of at
  // once; none when the channel's room is closed. Cancelling the wait holds nothing.
  Task<std::optional<Permit>> reserve(std::size_t n = 1) const
    requires Core::kBackPressure
  {
    auto core = core_;
    auto permit = co_await core->room->acquire(std::clamp<std::size_t>(n, 1, core->capacity));
    if (!permit) co_return std::nullopt;
    co_return std::move(*permit);
  }
  // Sends into reserved room without waiting; the value comes back (Errc::closed)
  // when there is no receiver, and the room with it.
  std::expected<std::size_t, std::pair<std::error_code, T>> send_reserved(T value, Permit permit,
                                                                          bool quiet = false) const
    requires Core::kBackPressure
  {
    auto r = core_->push(std::move(value), std::move(permit), quiet);
    if (!r) return std::unexpected(std::pair{make_error_code(Errc::closed), std::move(r.error().value)});
    return *r;
  }

  // WaitForRoom: a run of values sent as one entry, which holds `slots` permits (1 up to the
  // capacity) until every receiver has taken its last value. Receivers take its values one by
  // one, in order, as if each had been sent alone, but a run is woken for once. Never waits:
  // Errc::full (not that many permits free) or Errc::closed (no receiver) hand the values back. A
  // run of one value is sent as that value.
  std::expected<std::size_t, std::pair<std::error_code, std::vector<T>>> try_send_run(std::vector<T> values,
                                                                                      std::size_t slots,
                                                                                      bool quiet = false) const
    requires Core::kBackPressure
  {
    auto permit = core_->room->try_acquire(std::clamp<std::size_t>(slots, 1, core_->capacity));
    if (!permit) {
      auto ec = make_error_code(core_->room->is_closed() ? Errc::closed : Errc::full);
      return std::unexpected(std::pair{ec, std::move(values)});
    }
    return send_run_reserved(std::move(values), std::move(*permit), quiet);
  }
  // WaitForRoom: try_send_run into reserved room; the values come back (Errc::closed) when there
  // is no receiver, and the room with them. Nothing is sent for no values.
  std::expected<std::size_t, std::pair<std::error_code, std::vector<T>>> send_run_reserved(std::vector<T> values,
                                                                                           Permit permit,
                                                                                           bool quiet = false) const
    requires Core::kBackPressure
  {
    if (values.empty()) return receiver_count();
    if (values.size() == 1) {
      auto r = core_->push(std::move(values.front()), std::move(permit), quiet);
      if (r) return *r;
      values.front() = std::move(r.error().value);
    } else {
      auto r = core_->push_run(std::move(values), std::move(permit), quiet);
      if (r) return *r;
      values = std::move(r.error().value);
    }
    return std::unexpected(std::pair{make_error_code(Errc::closed), std::move(values)});
  }

  // WaitForRoom: drops every receiver that has not taken the oldest value
  // still held (the ones keeping the channel full); each then reports lagged.
  // The number dropped: 0 when none holds a value back.
  std::size_t drop_lagging() const
    requires Core::kBackPressure
  {
    runtime::detail::ReadyList ready;
    typename Core::Released released;
    std::size_t dropped = 0;
    {
      std::lock_guard lk(core_->mu);
      if (core_->ring.empty()) return 0;
      const std::uint64_t oldest = core_->first_seq;
      auto laggards = core_->cursors;
      for (auto& c : laggards) {
        if (c->next > oldest) continue;
        c->dropped = true;
        core_->detach(*c, released);
        ++dropped;
      }
      if (dropped != 0) runtime::detail::WaitCore::wake_all(core_->waiters, ready);
    }
    runtime::detail::complete_all(ready);
    return dropped;
  }
  std::size_t available_permits() const
    requires Core::kBackPressure
  {
    return core_->room->available_permits();
  }

  // A receiver that sees values sent from now on.
  Receiver<T, Policy> subscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver<T, Policy>(core_, core_->attach());
  }

  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }
  std::size_t capacity() const noexcept { return core_->capacity; }

 private:
  std::expected<std::size_t, std::pair<std::error_code, T>> offer(T value, bool quiet) const {
    auto permit = core_->room->try_acquire(1);
    if (!permit) {
      auto ec = make_error_code(core_->room->is_closed() ? Errc::closed : Errc::full);
      return std::unexpected(std::pair{ec, std::move(value)});
    }
    return send_reserved(std::move(value), std::move(*permit), quiet);
  }

  std::shared_ptr<Core> core_;
};

template <class T, class Policy>
class Receiver {
  using Core = detail::Core<T, Policy>;

 public:
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), cursor_(std::move(o.cursor_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
      cursor_ = std::move(o.cursor_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; RecvError::lagged when values were lost to this receiver
  // (see RecvError); RecvError::closed once every sender is gone and this
  // receiver has seen everything.
  Task<std::expected<T, RecvError>> recv() {
    // The frame keeps the core and the cursor alive; the predicate takes a
    // plain pointer so that the awaited call's argument has nothing to destroy.
    auto core = core_;
    auto cursor = cursor_;
    for (;;) {
      auto v = core->try_recv(*cursor);
      if (v || v.error().kind != RecvError::Kind::empty) {
        runtime::detail::share_deferred_wakes();
        co_return v;
      }
      const detail::Cursor* at = cursor.get();
      co_await runtime::detail::async_wait(
          core, &Core::waiters, runtime::detail::make_wait_node(),
          [at](Core& c) { return c.next_seq != at->next || c.senders == 0 || at->dropped; },
          boost::asio::use_awaitable);
    }
  }

  std::expected<T, RecvError> try_recv() { return core_->try_recv(*cursor_); }

  // WaitForRoom: nothing more will come, because every sender is gone and this
  // receiver took everything, or because it was dropped for lagging.
  bool is_closed() const
    requires Core::kBackPressure
  {
    std::lock_guard lk(core_->mu);
    return cursor_->dropped || (core_->senders == 0 && core_->next_seq == cursor_->next);
  }
  // WaitForRoom: dropped for lagging.
  bool dropped() const
    requires Core::kBackPressure
  {
    std::lock_guard lk(core_->mu);
    return cursor_->dropped;
  }

  // A second receiver at the position of the newest value.
  Receiver resubscribe() const {
    std::lock_guard lk(core_->mu);
    return Receiver(core_, core_->attach());
  }

 private:
  friend class Sender<T, Policy>;
  Receiver(std::shared_ptr<Core> core, std::shared_ptr<detail::Cursor> cursor)
      : core_(std::move(core)), cursor_(std::move(cursor)) {}

  void release() {
    if (!core_) return;
    {
      typename Core::Released released;
      std::lock_guard lk(core_->mu);
      // A receiver dropped for lagging already let go when it was dropped.
      if (!cursor_->dropped) core_->detach(*cursor_, released);
    }
    core_.reset();
    cursor_.reset();
  }

  std::shared_ptr<Core> core_;
  std::shared_ptr<detail::Cursor> cursor_;
};

// A sender and a first receiver of a channel keeping at most `capacity`
// (>= 1) values.
template <class T, class Policy = DropOldest>
std::pair<Sender<T, Policy>, Receiver<T, Policy>> channel(std::size_t capacity) {
  Sender<T, Policy> tx(std::make_shared<detail::Core<T, Policy>>(capacity));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}
}  // namespace broadcast

// ---------------------------------------------------------------- watch
namespace watch {

// Work a sender runs itself for each new value (and at its end), on the sending thread, once
// the cell's locks are released: how a reader whose work is short and never blocks learns of a
// value without a task being woken for it. `sent` must take no lock a sender may hold while
// sending, must not wait, and may run on several senders' threads at once.
class SendHook {
 public:
  virtual void sent() noexcept = 0;

 protected:
  ~SendHook() = default;
};

namespace detail {
// The hooks of a cell, held weakly: a hook dropped by its owner drops out.
using HookSet = runtime::detail::WeakSet<SendHook, 1>;

inline void run_hooks(const HookSet::Live& hooks) noexcept {
  for (const auto& h : hooks) h->sent();
}

template <class T>
struct Core final : runtime::detail::WaitCore {
  template <class U>
  explicit Core(U&& v) : value(std::forward<U>(v)) {}
  std::shared_mutex value_mu;  // guards `value`
  T value;
  std::atomic<std::uint64_t> version{0};
  bool sender_alive = true;  // under `mu`
  std::size_t receivers = 1;  // under `mu`
  runtime::detail::WaitList waiters;
  runtime::detail::WatcherSet watchers;  // under `mu`
  HookSet hooks;  // under `mu`
};
}  // namespace detail

// A read-locked view of the current value. Senders wait while it exists, so
// keep it short and never hold it across a suspension point.
template <class T>
class Ref {
 public:
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }
  // Whether this value had not been seen by the receiver that borrowed it.
  bool has_changed() const { return changed_; }

 private:
  template <class U>
  friend class Sender;
  template <class U>
  friend class Receiver;
  Ref(std::shared_mutex& mu, const T* value, bool changed) : lock_(mu), value_(value), changed_(changed) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
  bool changed_;
};

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!core_) return;
    runtime::detail::ReadyList ready;
    runtime::detail::LiveWatchers watchers;
    detail::HookSet::Live hooks;
    {
      std::lock_guard lk(core_->mu);
      core_->sender_alive = false;
      runtime::detail::WaitCore::wake_all(core_->waiters, ready);
      watchers = core_->watchers.live();
      hooks = core_->hooks.live();
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watchers(watchers);
    detail::run_hooks(hooks);
  }

  // Stores the value unless no receiver is left (then hands it back).
  std::expected<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lk(core_->mu);
      if (core_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    }
    send_replace(std::move(value));
    return {};
  }
  // Stores the value in any case and returns the previous one.
  T send_replace(T value) const {
    {
      std::unique_lock lk(core_->value_mu);
      std::swap(value, core_->value);
      core_->version.fetch_add(1);
    }
    notify();
    return value;
  }
  // Changes the value in place under the write lock, and notifies.
  template <class F>
  void send_modify(F&& f) const {
    {
      std::unique_lock lk(core_->value_mu);
      std::forward<F>(f)(core_->value);
      core_->version.fetch_add(1);
    }
    notify();
  }
  Ref<T> borrow() const { return Ref<T>(core_->value_mu, &core_->value, false); }
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const {
    std::lock_guard lk(core_->mu);
    return core_->receivers;
  }

 private:
  void notify() const {
    runtime::detail::ReadyList ready;
    runtime::detail::LiveWatchers watchers;
    detail::HookSet::Live hooks;
    {
      std::lock_guard lk(core_->mu);
      runtime::detail::WaitCore::wake_all(core_->waiters, ready);
      watchers = core_->watchers.live();
      hooks = core_->hooks.live();
    }
    runtime::detail::complete_all(ready);
    runtime::detail::notify_watchers(watchers);
    detail::run_hooks(hooks);
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t seen) : core_(std::move(core)), seen_(seen) {}
  Receiver(const Receiver& o) : core_(o.core_), seen_(o.seen_) {
    std::lock_guard lk(core_->mu);
    ++core_->receivers;
  }
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), seen_(o.seen_) {}
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    --core_->receivers;
  }

  // The current value; does not mark it seen.
  Ref<T> borrow() const {
    return Ref<T>(core_->value_mu, &core_->value, core_->version.load() != seen_);
  }
  // The current value, marked seen.
  Ref<T> borrow_and_update() {
    Ref<T> r(core_->value_mu, &core_->value, false);
    auto v = core_->version.load();  // under the read lock: no send in between
    r.changed_ = v != seen_;
    seen_ = v;
    return r;
  }
  bool has_changed() const { return core_->version.load() != seen_; }
  // The sender is gone and nothing new is left: what changed() would report without waiting.
  bool is_closed() const {
    {
      std::lock_guard lk(core_->mu);
      if (core_->sender_alive) return false;
    }
    // Its last value was stored before it went.
    return !has_changed();
  }
  // `n` is notified of every new value and of the sender's end (at once when a value not seen
  // here is waiting or the sender is gone), for as long as `n` lives. The flag watches the cell,
  // not this receiver: every receiver of the cell may name flags of its own, and all are told.
  void notify_on(const Notify& n) {
    bool now;
    {
      std::lock_guard lk(core_->mu);
      core_->watchers.add(n.core());
      now = !core_->sender_alive;
    }
    if (now || has_changed()) n.notify();
  }
  // `hook` is run by every later send and by the sender's end, for as long as it lives. Like
  // `notify_on`, it watches the cell, not this receiver. What was sent before is the caller's to
  // look at afterwards: this reads nothing of this receiver, which a hook already running on a
  // sender's thread may be reading.
  void run_on_send(const std::shared_ptr<SendHook>& hook) {
    std::lock_guard lk(core_->mu);
    core_->hooks.add(hook);
  }

  // Waits for a value not seen yet and marks it seen; Errc::closed when the
  // sender is gone and nothing new is left.
  Task<std::expected<void, std::error_code>> changed() {
    auto core = core_;
    for (;;) {
      auto v = core->version.load();
      if (v != seen_) {
        seen_ = v;
        runtime::detail::share_deferred_wakes();
        co_return std::expected<void, std::error_code>{};
      }
      bool closed;
      {
        std::lock_guard lk(core->mu);
        closed = !core->sender_alive;
      }
      if (closed) co_return std::unexpected(make_error_code(Errc::closed));
      auto seen = seen_;
      co_await runtime::detail::async_wait(
          core, &detail::Core<T>::waiters, runtime::detail::make_wait_node(),
          [seen](detail::Core<T>& c) { return c.version.load() != seen || !c.sender_alive; },
          boost::asio::use_awaitable);
    }
  }

  // Waits until `pred` holds for the current value (checked now, then at
  // each new version, each check marking that version seen).
  template <class Pred>
  Task<std::expected<void, std::error_code>> wait_for(Pred pred) {
    for (;;) {
      {
        auto r = borrow_and_update();
        if (pred(*r)) co_return std::expected<void, std::error_code>{};
      }
      auto c = co_await changed();
      if (!c) co_return c;
    }
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lk(core_->mu);
  ++core_->receivers;
  return Receiver<T>(core_, core_->version.load());
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto core = std::make_shared<detail::Core<T>>(std::move(initial));
  return {Sender<T>(core), Receiver<T>(core, 0)};
}
}  // namespace watch

}  // namespace zelto::runtime
