#pragma once
// Running blocking work (file access, a long computation) inline from
// asynchronous code without starving the runtime's other tasks, and without
// failing where the runtime cannot hand the thread's work elsewhere.
//
//   auto r = coop_try_block_in_place(Span(Level::Debug, "compile_subscriptions",
//                                         field("task.blocking_strategy", Display{""})),
//                                    [&] { return compile(subs); });
#include <string_view>
#include <type_traits>
#include <utility>

#include "logging/log.h"
#include "runtime/runtime.h"

namespace zelto::utils {

enum class BlockingStrategy {
  kron_bare,             // no runtime on this thread: run inline
  kron_single_threaded,  // a current-thread runtime: run inline, its other tasks wait
  kron_in_place,         // a multi-thread runtime: hand the worker's tasks to another thread first
};

// "kron_bare", "kron_single_threaded", "kron_in_place".
std::string_view strategy_label(BlockingStrategy strategy) noexcept;

// The strategy coop_try_block_in_place picks on the calling thread.
BlockingStrategy current_blocking_strategy() noexcept;

namespace detail {
// Spans keep a value only for fields they declared; where the logging
// facade can record a value on a live span, the strategy is recorded.
template <class S>
void record_blocking_strategy(const S& span, std::string_view label) {
  if constexpr (requires { span.record(std::string_view(), label); }) {
    span.record("task.blocking_strategy", label);
  }
}
}  // namespace detail

// Runs `work` once on the calling thread inside `span` and returns its
// result unchanged. On a worker of a multi-thread runtime the worker's queued
// tasks move to another thread for the duration.
template <class F>
auto coop_try_block_in_place(logging::Span span, F&& work) -> std::invoke_result_t<F&> {
  auto strategy = current_blocking_strategy();
  detail::record_blocking_strategy(span, strategy_label(strategy));
  if (strategy == BlockingStrategy::kron_in_place) {
    return runtime::block_in_place([&]() -> std::invoke_result_t<F&> {
      auto entered = span.enter();
      return work();
    });
  }
  auto entered = span.enter();
  return work();
}

}  // namespace zelto::utils
