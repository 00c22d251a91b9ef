#pragma once
// How long the transactions a store keeps open under an id have been running: one watch per
// store, one task that sleeps until the next transaction is due to be logged, instead of a task and
// a timer per transaction. Keeping a transaction costs a slot under a lock: no allocation once the
// slots have grown to the most transactions kept at once, and a wake-up of the task only when it
// had nothing planned or the new transaction is due before its plan. A transaction that ends
// before its first line leaves the task to wake at that line's instant, find nothing, and plan
// nothing until the next one.
//
// A transaction is logged first `before` after it started, then every `period`, with a rising
// level (duration_trace_level); ticks missed while the task could not run are skipped, not
// logged in a burst.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/log.h"
#include "runtime/once_cell.h"
#include "store/error.h"
#include "time/instant.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::store_transaction_handle::duration_watch {

using store::error::Uuid;

// DEBUG up to B + 2I, INFO up to B + 5I, WARN up to B + 10I, ERROR after.
logging::Level duration_trace_level(time::Duration elapsed, time::Duration before_logging, time::Duration interval);

struct WatchState;

// One watched transaction; dropping it ends the watch over it.
class Entry {
 public:
  Entry() = default;
  Entry(Entry&& o) noexcept;
  Entry& operator=(Entry&& o) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() { release(); }

 private:
  friend class DurationWatch;
  Entry(std::shared_ptr<WatchState> state, std::uint32_t slot, std::uint32_t generation)
      : state_(std::move(state)), slot_(slot), generation_(generation) {}
  void release() noexcept;

  std::shared_ptr<WatchState> state_;
  std::uint32_t slot_ = 0;
  std::uint32_t generation_ = 0;
};

class DurationWatch {
 public:
  DurationWatch();
  DurationWatch(const DurationWatch&) = delete;
  DurationWatch& operator=(const DurationWatch&) = delete;
  // Ends the task; entries still held keep their slots until dropped and are no longer logged.
  ~DurationWatch();

  // Watches the transaction kept under `id` from now on. The first call starts the task on
  // `executor`.
  Entry watch(const utils::TaskExecutor& executor, const Uuid& id, std::shared_ptr<const std::string> hint,
              time::Duration before, time::Duration period);

 private:
  std::shared_ptr<WatchState> state_;
  runtime::OnceFlag started_;
  std::optional<utils::KronTaskHandle<void>> task_;
};

}  // namespace zelto::store_transaction_handle::duration_watch
