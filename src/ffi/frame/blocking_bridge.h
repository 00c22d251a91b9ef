#pragma once
// How a synchronous C call waits for asynchronous work of an instance.
//
// From a thread outside every runtime the work is driven from the calling
// thread. From a thread inside a runtime context (a worker running a host
// callback that calls back into the library, another instance's runtime, a
// thread whose runtime context is being torn down), blocking on a runtime is
// not allowed, so a short-lived bridge thread blocks instead and is joined
// before the call returns.
//
// The older C functions leave their failure message in the calling thread's
// last-error slot. The work runs on runtime threads, not on the caller, so
// the message the work left on the thread it finished on travels back with
// the result and is stored in the caller's slot; when the work left none,
// the caller's slot keeps what it had. Work sets its message as its last
// step, on the thread it completes on.
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "ffi/errors/last_error.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/thread_cache.h"
#include "utils/kron.h"
#include "utils/task_executor.h"

namespace zelto::ffi {

namespace detail {

template <class T>
struct Bridged {
  std::conditional_t<std::is_void_v<T>, std::monostate, T> value;
  std::optional<movel_ffi::CharPBoxed> message;
};

template <class T>
runtime::Task<Bridged<T>> carry_last_error(runtime::Task<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    co_return Bridged<T>{std::monostate{}, take_thread_local_error_message()};
  } else {
    T value = co_await std::move(work);
    co_return Bridged<T>{std::move(value), take_thread_local_error_message()};
  }
}

// Whether the calling thread may block on a runtime itself.
bool outside_every_runtime();

// The runtime's block_on, with `span` entered around every handler of the call's task on whatever
// thread runs it. The call's own task is the one that runs in the span: a task inside it spawned on
// a span-entering executor would cost a second spawn, and a hand-over each way, on every call.
template <class T>
T block_on_in_span(const runtime::Handle& handle, logging::Span span, runtime::Task<T> task) {
  if (span.is_none()) return handle.block_on(std::move(task));
  return handle.block_on(std::move(task), [span = std::move(span)](auto executor) mutable {
    return utils::detail::SpanExecutor(std::move(executor), std::move(span));
  });
}

template <class T>
T block_on_impl(const runtime::Handle& handle, logging::Span span, runtime::Task<T> work,
                bool always_on_bridge_thread) {
  std::optional<detail::Bridged<T>> out;
  if (!always_on_bridge_thread && detail::outside_every_runtime()) {
    runtime::ThreadCacheScope cache;
    out.emplace(block_on_in_span(handle, std::move(span), detail::carry_last_error(std::move(work))));
  } else {
    std::exception_ptr failure;
    std::thread bridge([&] {
      try {
        out.emplace(block_on_in_span(handle, std::move(span), detail::carry_last_error(std::move(work))));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    // A worker of a multi-thread runtime hands its duties to a stand-in while it waits: the
    // work may need this very runtime (a host freeing an instance from its continuation).
    auto current = runtime::Handle::try_current();
    if (current && current->flavor() == runtime::Flavor::multi_thread) {
      runtime::block_in_place([&] { bridge.join(); });
    } else {
      bridge.join();
    }
    if (failure) std::rethrow_exception(failure);
  }
  if (out->message) set_thread_local_error_message(std::move(*out->message));
  if constexpr (!std::is_void_v<T>) return std::move(out->value);
}
}  // namespace detail

template <class T>
T block_on_outside_kron_(const runtime::Handle& handle, runtime::Task<T> work) {
  return detail::block_on_impl(handle, logging::Span(), std::move(work), false);
}

// The same, with `span` entered around each resumption of `work`, on whichever thread.
template <class T>
T block_on_outside_kron_in_span(const runtime::Handle& handle, logging::Span span, runtime::Task<T> work) {
  return detail::block_on_impl(handle, std::move(span), std::move(work), false);
}

// The same, always on a bridge thread whatever thread calls (opening an instance: the calling
// thread never runs the instance's construction).
template <class T>
T block_on_bridge_thread(const runtime::Handle& handle, runtime::Task<T> work) {
  return detail::block_on_impl(handle, logging::Span(), std::move(work), true);
}

// Starts `work` as a detached task of the instance's runtime, counted and
// timed by the executor; the asynchronous C functions return at once after it.
template <class T>
void spawn_unscoped(const runtime::Handle& handle, utils::TaskSpan task_span, runtime::Task<T> work) {
  utils::TaskExecutor executor(handle);
  // An unscoped task is not aborted when its handle goes: it runs to its end.
  (void)executor.spawn_unscoped(std::move(task_span), std::move(work));
}

}  // namespace zelto::ffi
