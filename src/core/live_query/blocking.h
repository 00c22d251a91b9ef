// How a synchronous caller (a C entry point, a host callback) waits for an operation of the
// live-query store.
//
// Outside every runtime the work is driven from the calling thread. On a runtime thread nothing
// may block on a runtime, so a short-lived bridge thread does; when the caller is a worker, its
// queued tasks are first handed to a stand-in worker (block_in_place), so work that needs this
// very runtime (even one with a single worker) still makes progress. A current-thread runtime
// has no thread to hand its tasks to: calling this on one ends the process.
#pragma once

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace zelto::core::live_query {

template <class T>
T run_blocking(const runtime::Handle& handle, runtime::Task<T> work) {
  auto current = runtime::Handle::try_current();
  if (!current && current.error() == runtime::Handle::NoCurrent::no_context) return handle.block_on(std::move(work));
  return runtime::block_in_place([&]() -> T {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
    std::exception_ptr failure;
    std::thread bridge([&] {
      try {
        if constexpr (std::is_void_v<T>) {
          handle.block_on(std::move(work));
          out.emplace();
        } else {
          out.emplace(handle.block_on(std::move(work)));
        }
      } catch (...) {
        failure = std::current_exception();
      }
    });
    bridge.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  });
}

}  // namespace zelto::core::live_query
