#pragma once
// Shared state of one spawned task or blocking job, between the runtime that
// runs it and the JoinHandle / AbortHandle / TaskSet that observe it.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "runtime/detail/wait.h"
#include "runtime/error.h"

namespace zelto::runtime::detail {

class RuntimeCore;
class TaskCore;

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Told when a task of a set finishes.
class DoneSink {
 public:
  virtual ~DoneSink() = default;
  virtual void task_done(const std::shared_ptr<TaskCore>& task) = 0;
};

std::uint64_t next_task_id() noexcept;

class TaskCore : public WaitCore, public std::enable_shared_from_this<TaskCore> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  explicit TaskCore(std::string_view name) : id(next_task_id()), name(name) {}
  virtual bool has_value() const = 0;  // under `mu`, or after `done`

  const std::uint64_t id;
  const std::string name;
  bool blocking = false;
  std::atomic<bool> aborted{false};
  std::atomic<bool> done_flag{false};

  // Guarded by `mu`.
  bool done = false;
  bool taken = false;
  std::optional<JoinError> error;
  std::exception_ptr exception;
  std::optional<Strand> strand;  // set while an asynchronous task may still run
  std::shared_ptr<DoneSink> sink;
  WaitList joiners;

  // Only touched on the task's strand.
  boost::asio::cancellation_signal signal;

  // The runtime's registry of live tasks (guarded by the runtime's mutex).
  std::weak_ptr<RuntimeCore> runtime;
  // Intrusive links: registering a task allocates nothing.
  TaskCore* registry_prev = nullptr;
  TaskCore* registry_next = nullptr;
  bool registered = false;

  // Asks the task to stop at its next suspension point; a queued blocking job
  // will not start. No effect once the task has finished.
  void abort();

  // Records the end of the task; the value, if any, was stored before.
  // `e` is the exception that ended it, or null.
  void finish(std::exception_ptr e);
  void finish_cancelled() { finish(nullptr); }

  // Parks the calling thread until the task has finished.
  void wait_blocking();

  // Moves the outcome out; a second call is a usage error and aborts.
  // Returns the error, or nothing when a value is ready.
  std::optional<JoinError> take_outcome();
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<Stored<T>> value;
  bool has_value() const override { return value.has_value(); }

  std::expected<T, JoinError> take() {
    if (auto err = take_outcome()) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
};

}  // namespace zelto::runtime::detail
