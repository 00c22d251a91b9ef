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
//
// The channel is the runtime's broadcast under its WaitForRoom policy; this facade gives it the
// store's capacity rule and error types.
#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.h"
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

template <class T>
class Receiver;

template <class T>
class Sender {
  using Inner = runtime::broadcast::Sender<T, runtime::broadcast::WaitForRoom>;
  using Result = std::expected<std::size_t, SendError<T>>;
  using RunResult = std::expected<std::size_t, SendError<std::vector<T>>>;

 public:
  explicit Sender(Inner inner) : inner_(std::move(inner)) {}

  // Never waits: the number of receivers, or the message back as Full (no free permit) or
  // Closed (no receiver).
  Result try_send(T value) const { return mapped(inner_.try_send(std::move(value))); }
  // try_send for a message whose receivers need not wake for it yet: the ones waiting for it wake
  // at the next message sent otherwise, at wake_receivers, or once the channel holds more entries
  // than half its capacity (a run is one entry, however many permits it holds), so a run of
  // messages wakes them once. Anyone who looks takes it at once.
  Result try_send_quiet(T value) const { return mapped(inner_.try_send_quiet(std::move(value))); }
  // Wakes the receivers waiting for quiet messages; nothing when none is unwoken.
  void wake_receivers() const { inner_.wake_receivers(); }

  // A run of messages that leave together: receivers take them one by one, in order, exactly as
  // if each had been sent alone, but the run crosses as one entry and wakes them once. It holds
  // run_slots(size) permits until every receiver has taken its last message, so the channel
  // still holds no more messages than its capacity, or one run longer than that and nothing else.
  // Never waits: the messages back as Full or Closed, as try_send; a quiet run as try_send_quiet.
  RunResult try_send_run(std::vector<T> values, bool quiet = false) const {
    const std::size_t slots = run_slots(values.size());
    return mapped_run(inner_.try_send_run(std::move(values), slots, quiet));
  }
  // Into room reserved (reserve(run_slots(size))) for it; Closed when there is no receiver.
  RunResult send_run_reserved(std::vector<T> values, runtime::Permit permit, bool quiet = false) const {
    return mapped_run(inner_.send_run_reserved(std::move(values), std::move(permit), quiet));
  }
  // The permits a run of `n` messages holds: one a message, at most the capacity.
  std::size_t run_slots(std::size_t n) const noexcept {
    return std::clamp<std::size_t>(n, 1, capacity());
  }

  // Waits for a free permit (the back-pressure), then sends. Cancelling the wait sends nothing.
  runtime::Task<Result> send(T value) const {
    auto r = co_await inner_.send(std::move(value));
    if (!r) co_return std::unexpected(SendError<T>{SendError<T>::Kind::Closed, std::move(r.error().value)});
    co_return *r;
  }

  // Waits until `n` permits (at most the capacity) are free and holds them, for send_reserved
  // (one permit's room: a message keeps all it is given) or to let go of at once; none when the
  // channel closed. Cancelling the wait (a time limit, say) takes no
  // permit and loses no message.
  runtime::Task<std::optional<runtime::Permit>> reserve(std::size_t n = 1) const { return inner_.reserve(n); }
  Result send_reserved(T value, runtime::Permit permit) const {
    return mapped(inner_.send_reserved(std::move(value), std::move(permit)));
  }

  // A receiver of the messages sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(inner_.subscribe()); }

  // Drops every receiver that has not taken the oldest message still held (the ones keeping
  // the channel full); each then reports lagged. The number dropped: 0 when none holds a
  // message back.
  std::size_t drop_lagging() const { return inner_.drop_lagging(); }

  std::size_t receiver_count() const { return inner_.receiver_count(); }
  std::size_t capacity() const noexcept { return inner_.capacity(); }
  std::size_t available_permits() const { return inner_.available_permits(); }

 private:
  static Result mapped(std::expected<std::size_t, std::pair<std::error_code, T>> r) {
    if (r) return *r;
    auto kind = r.error().first == runtime::Errc::full ? SendError<T>::Kind::Full : SendError<T>::Kind::Closed;
    return std::unexpected(SendError<T>{kind, std::move(r.error().second)});
  }
  static RunResult mapped_run(std::expected<std::size_t, std::pair<std::error_code, std::vector<T>>> r) {
    if (r) return *r;
    using Error = SendError<std::vector<T>>;
    auto kind = r.error().first == runtime::Errc::full ? Error::Kind::Full : Error::Kind::Closed;
    return std::unexpected(Error{kind, std::move(r.error().second)});
  }

  Inner inner_;
};

template <class T>
class Receiver {
  using Inner = runtime::broadcast::Receiver<T, runtime::broadcast::WaitForRoom>;

 public:
  explicit Receiver(Inner inner) : inner_(std::move(inner)) {}

  // The next message; closed once every sender is gone and nothing is left, lagged once the
  // senders dropped this receiver.
  runtime::Task<std::expected<T, error::RecvError>> recv() {
    auto r = co_await inner_.recv();
    if (r) co_return std::move(*r);
    const bool lagged = r.error().kind == runtime::broadcast::RecvError::Kind::lagged;
    co_return std::unexpected(error::RecvError{lagged ? error::RecvError::Kind::Lagged : error::RecvError::Kind::Closed});
  }

  // The next message if one is ready; none otherwise (also when closed or lagged: see
  // is_closed and lagged).
  std::optional<T> try_recv() {
    auto r = inner_.try_recv();
    if (r) return std::move(*r);
    return std::nullopt;
  }
  // Nothing more will come: every sender is gone and this receiver took everything, or it
  // was dropped for lagging.
  bool is_closed() const { return inner_.is_closed(); }
  bool lagged() const { return inner_.dropped(); }
  // A new receiver of what is sent from now on (after a lag, the way back in).
  Receiver resubscribe() const { return Receiver(inner_.resubscribe()); }

 private:
  Inner inner_;
};

// A sender and a first receiver; see checked_capacity for the capacity.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto [tx, rx] = runtime::broadcast::channel<T, runtime::broadcast::WaitForRoom>(checked_capacity(capacity));
  return {Sender<T>(std::move(tx)), Receiver<T>(std::move(rx))};
}

}  // namespace zelto::backpress
