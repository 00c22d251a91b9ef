#pragma once
// Errors of the runtime layer. Cancellation of an awaited operation is not an
// error value: it surfaces as boost::system::system_error(operation_aborted)
// thrown at the suspension point, so an aborted task unwinds like any other
// exception. Everything else (closed channels, a refused blocking job) comes
// back as a value.
#include <cstdint>
#include <string>
#include <system_error>

namespace zelto::runtime {

enum class Errc {
  cancelled = 1,                // a task was aborted or dropped with its runtime
  closed,                       // the other side of a channel or semaphore is gone
  blocking_pool_shutting_down,  // the runtime refused blocking work
  no_runtime,                   // no runtime context on this thread
  full,                         // a non-waiting send found no room
  empty,                        // a non-waiting receive found nothing
  no_permits,                   // a non-waiting acquire found too few permits
};

const std::error_category& runtime_category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

// Why awaiting a task produced no value.
struct JoinError {
  enum class Kind { cancelled, panicked };
  std::uint64_t id = 0;
  Kind kind = Kind::cancelled;
  // The text of the exception that ended the task, when it carried one.
  std::string panic_message;
  bool has_panic_message = false;

  bool is_cancelled() const noexcept { return kind == Kind::cancelled; }
  // "task 7 was cancelled", "task 7 panicked with message \"boom\"", "task 7 panicked".
  std::string message() const;
};

// Writes `text` as a double-quoted string with control characters, quotes and
// backslashes escaped.
std::string quote_escaped(std::string_view text);

}  // namespace zelto::runtime

template <>
struct std::is_error_code_enum<zelto::runtime::Errc> : std::true_type {};
