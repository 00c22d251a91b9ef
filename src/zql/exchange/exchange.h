// The interfaces every exchange between operators offers: a bounded single-producer,
// single-consumer channel that carries rows and, in the same stream, errors.
//
// Two kinds of ends implement them: the cross-task ends of async_exchange.h, which meet in a
// shared ring, and the same-task ends of serial_exchange.h, which hand each row straight to an
// inline operator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/task.h"

namespace zelto::zql::exchange {

// The answer of a send. The numbers are part of the contract with the operators, which answer
// the same way from their inline `process_item`.
enum class SendOutcome : std::uint8_t {
  // The channel was stopped or closed; the rows were dropped, not queued.
  Stopped = 0,
  // The consumer asked for the current pass to restart; the rows were dropped, the queue cleared.
  Reset = 1,
  // Every row was queued (or handed to the inline operator).
  Delivered = 2,
};

// The answer of `error`: success when the error was queued; otherwise the error handed back, or
// nothing when an inline operator consumed it without passing it on.
template <class E>
using ErrorResult = std::expected<void, std::optional<E>>;

// The answer of `receive`: a row, an error, or nothing (nullopt), which means that no further
// value will come through this channel.
template <class T, class E>
using ReceiveResult = std::optional<std::expected<T, E>>;

// The answer of `receive_many`: true when at least one row was appended, false for "nothing".
template <class E>
using ReceiveManyResult = std::expected<bool, E>;

// A stop handle kept by the operator controllers. Never waits; callable from any thread.
class Controller {
 public:
  virtual ~Controller() = default;
  virtual void stop() = 0;
  virtual bool is_stopped() const = 0;
};

// The producing end.
template <class T, class E>
class Sender {
 public:
  virtual ~Sender() = default;

  // Queues one row, waiting for room.
  virtual runtime::Task<SendOutcome> send(T row) = 0;
  // Queues one error.
  virtual runtime::Task<ErrorResult<E>> error(E err) = 0;
  // The producer sends nothing more; the receiver still gets what is queued.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Stops the channel and wakes the receiver.
  virtual void stop() = 0;
  // Stopped from either end.
  virtual bool is_stopped() const = 0;
  virtual std::unique_ptr<Controller> controller() const = 0;
  // Times this sender parked because its consumer was parked with values unconsumed.
  virtual std::size_t heartbeat_yields() const = 0;
  // Times this sender parked for room.
  virtual std::size_t yields() const = 0;
  // Queues several rows in order.
  virtual runtime::Task<SendOutcome> send_batch(std::vector<T> rows) = 0;
  // Carries out a pending restart request; true when the current pass must be abandoned.
  virtual bool maybe_reset() = 0;
  // End of a pass on the producer side.
  virtual void reset() = 0;
};

// The consuming end.
template <class T, class E>
class Receiver {
 public:
  virtual ~Receiver() = default;

  // Takes the oldest queued value, waiting for one. Safe to abandon: a receive that has not
  // completed has taken nothing from the channel.
  virtual runtime::Task<ReceiveResult<T, E>> receive() = 0;
  // The producer closed the channel (values may still be queued).
  virtual bool is_closed() const = 0;
  // Stops the channel and wakes the sender.
  virtual void stop() = 0;
  virtual bool is_stopped() const = 0;
  virtual std::unique_ptr<Controller> controller() const = 0;
  // Times this receiver parked.
  virtual std::size_t yields() const = 0;
  // Asks the producer to restart its pass.
  virtual void reset() = 0;
  // No pass is streaming.
  virtual bool is_reset() const = 0;
  // Takes one value, waiting for it, then up to `max` - 1 further rows already queued; appends
  // the rows to `out`.
  virtual runtime::Task<ReceiveManyResult<E>> receive_many(std::vector<T>& out, std::size_t max) = 0;
};

}  // namespace zelto::zql::exchange
