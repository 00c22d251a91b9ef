// One task per running request that stops the request once it runs past the request timeout and
// writes it to the log at intervals while it runs past the slow-request period. Request
// completion ends the task by sending on the handle; dropping the handle unsent ends it too.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logging/log.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "time/backend.h"
#include "time/instant.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "utils/task_executor.h"
#include "zql/engine/request_limiter.h"
#include "zql/errors.h"

namespace zelto::zql::engine {

// What the monitor does to a request: stop its operators (true when they were running), record
// the failure, render it. The rendering carries no argument values.
template <class R>
concept MonitoredRequest = requires(R& r, const R& cr, errors::Error e) {
  { r.stop() } -> std::same_as<bool>;
  r.fail(std::move(e));
  { cr.to_value_object() } -> std::convertible_to<types::Value>;
};

// The sending end held by the evaluation path; request completion sends on it.
using RequestMonitorHandle = runtime::oneshot::Sender<std::monostate>;

namespace detail {

template <MonitoredRequest R>
std::string monitor_entry(const R& request) {
  return types::to_json_string(request.to_value_object());
}

// A tick past the timeout: stop the request if its operators run, then fail and report it.
template <MonitoredRequest R>
void timeout_request(R& request) {
  if (!request.stop()) return;
  request.fail(errors::Error(zql_shared::EvalError::request_timeout()));
  ZLOG_WARN(kEngineLogTarget, "Request timeout", logging::field("entry", monitor_entry(request)));
}

template <MonitoredRequest R>
void warn_slow(const R& request) {
  ZLOG_WARN(kEngineLogTarget, "Slow ZQL request dump", logging::field("entry", monitor_entry(request)));
}

// Looks at the timeout T, 2T, 3T ... seconds and writes the slow line S, 2S, 3S ... seconds after
// the start (a period of 0 never ticks), until the handle is sent on or dropped. Ticks that fall
// due together are handled timeout first.
template <MonitoredRequest R>
runtime::Task<void> monitor_request(std::shared_ptr<R> request, std::uint64_t timeout_secs, std::uint64_t slow_secs,
                                    runtime::oneshot::Receiver<std::monostate> done) {
  if (timeout_secs == 0 && slow_secs == 0) {
    (void)co_await done.recv();
    co_return;
  }
  const time::Instant start = time::Instant::now();
  std::uint64_t timeout_ticks = 0;
  std::uint64_t slow_ticks = 0;
  auto due = [&](std::uint64_t period, std::uint64_t ticks) {
    return start + std::chrono::seconds(period) * static_cast<std::int64_t>(ticks + 1);
  };
  for (;;) {
    // A request that already ended ends the watch before a timer is armed: most requests end
    // before their monitor first runs, and a timer given up costs a cancellation.
    if (auto ended = done.try_recv(); ended || ended.error() == runtime::Errc::closed) co_return;
    std::optional<time::Instant> next;
    if (timeout_secs != 0) next = due(timeout_secs, timeout_ticks);
    if (slow_secs != 0) {
      const time::Instant slow_due = due(slow_secs, slow_ticks);
      if (!next || slow_due < *next) next = slow_due;
    }
    time::Delay delay = time::delay_until(*next);
    auto completion = done.recv();
    auto tick = delay.wait();
    auto selected = co_await runtime::select(std::move(completion), std::move(tick));
    // Completion (or the handle's disappearance) ends the watch, even when a tick was due too.
    if (selected.index == 0 || selected.first) co_return;
    const auto& fired = *selected.second;
    if (!fired) co_return;  // the virtual clock discarded the trigger: nothing will ever tick
    const time::Instant now = time::Instant::now();
    if (timeout_secs != 0 && !(now < due(timeout_secs, timeout_ticks))) {
      ++timeout_ticks;
      timeout_request(*request);
    }
    if (slow_secs != 0 && !(now < due(slow_secs, slow_ticks))) {
      ++slow_ticks;
      warn_slow(*request);
    }
  }
}

}  // namespace detail

// Spawns the monitor of `request` on the calling thread's runtime and returns its handle. The
// caller starts one only when at least one period is not 0.
template <MonitoredRequest R>
RequestMonitorHandle start_request_monitor(std::shared_ptr<R> request, std::uint64_t timeout_secs,
                                           std::uint64_t slow_secs) {
  auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
  auto task = detail::monitor_request(std::move(request), timeout_secs, slow_secs, std::move(rx));
  utils::TaskExecutor::current().spawn_unscoped(utils::TaskSpan::named("query_request_monitor_task"), std::move(task));
  return std::move(tx);
}

}  // namespace zelto::zql::engine
