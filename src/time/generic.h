#pragma once
// Running a task under a time limit on the clock abstraction, so the limit
// follows virtual time in tests.
#include <expected>
#include <type_traits>

#include "runtime/select.h"
#include "runtime/task.h"
#include "time/backend.h"

namespace zelto::time {

// The limit passed first. It carries nothing: callers turn it into an error
// of their own.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

template <class T>
using TimeoutResult = std::expected<T, Elapsed>;

// Runs `task` for at most `limit`, counted from when the returned task is
// first awaited. The task and the delay are raced in a random order, so a
// task that ends just as the limit passes wins half the time. A task that
// loses is cancelled; a delay whose virtual trigger was discarded counts as
// an elapsed limit. Errors of the task itself travel inside its value.
template <class T>
runtime::Task<TimeoutResult<T>> timeout(Duration limit, runtime::Task<T> task) {
  auto delay = delay_for(limit);
  auto raced = co_await runtime::select(std::move(task), delay.wait());
  if (raced.index != 0 || !raced.first) co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<void>{};
  } else {
    co_return std::move(*raced.first);
  }
}

}  // namespace zelto::time
