/*
 * Turns a task's join or spawn error into text, writes the trace events for a task's start and
 * end, and supplies the endless wait that joining a spent handle falls into.
 */
#include "utils/kron.h"

#include <fmt/format.h>

namespace zelto::utils {

std::string KronTaskError::message() const {
  if (auto* j = join_error()) return j->message();
  // The variant has just two alternatives, so without a join error this pointer is set.
  return "Failed to spawn task: " + spawn_error()->message();
}

std::string KronTaskError::debug() const {
  if (auto* j = join_error()) {
    // Doubled braces print as single ones: id 7 gives "Join(JoinError { id: 7, kind: cancelled
    // })".
    if (j->is_cancelled()) return fmt::format("Join(JoinError {{ id: {}, kind: cancelled }})", j->id);
    if (j->has_panic_message) {
      return fmt::format("Join(JoinError {{ id: {}, kind: panicked, message: {} }})", j->id,
                         runtime::quote_escaped(j->panic_message));
    }
    return fmt::format("Join(JoinError {{ id: {}, kind: panicked }})", j->id);
  }
  const auto& ec = *spawn_error();
  return fmt::format("SpawnFailed(Error {{ category: {}, code: {}, message: {} }})", ec.category().name(), ec.value(),
                     runtime::quote_escaped(ec.message()));
}

std::string_view KronTaskError::result_label() const noexcept {
  // Tested first because is_cancelled() is also false for a refused spawn, which would otherwise
  // be labelled "panicked".
  if (is_spawn_failed()) return "spawn failed";
  return is_cancelled() ? "cancelled" : "panicked";
}

namespace detail {

void emit_task_done(std::string_view result) {
  ZLOG_TRACE(kKronLogTarget, "task done", logging::field("result", result));
}

void emit_task_started(std::string_view name) {
  ZLOG_TRACE(kKronLogTarget, "task started", logging::field("task_name", name));
}

Task<void> pending_forever() {
  // The sender stays alive in this frame, so the receive only ends by
  // cancellation.
  auto [tx, rx] = runtime::oneshot::channel<int>();
  // Loops rather than returns, since join() panics if this wait ever ends normally.
  for (;;) (void)co_await rx.recv();
}

}  // namespace detail
}  // namespace zelto::utils
