// The cap on how many requests evaluate at once and on how long one may wait for its turn. Only
// evaluations whose caller asks for it wait here; none of this system's roads do, so the limiter
// is kept in step with its parameters but holds nothing back.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "time/generic.h"
#include "time/instant.h"
#include "zql/errors.h"

namespace zelto::zql::engine {

inline constexpr std::string_view kEngineLogTarget = "zelto_zql::engine";

// What the limiter reads and records of a request.
template <class R>
concept LimitedRequest = requires(R& r, const R& cr, std::uint64_t nanos) {
  { cr.request_type() } -> std::convertible_to<std::string_view>;
  { cr.id_text() } -> std::convertible_to<std::string>;
  r.set_wait_time(nanos);
  r.set_state(decltype(cr.get_state())::Waiting);
  r.set_state(decltype(cr.get_state())::Executing);
};

class RequestLimiter {
 public:
  // Requests of this type are never held back.
  static constexpr std::string_view kExemptType = "debug";

  // `limit` 0 means no limit; the wait timeout is in milliseconds.
  RequestLimiter(std::uint64_t limit, std::uint64_t wait_timeout_ms);

  // Waits for a permit, in the semaphore's order, for at most the wait timeout. Nothing is taken
  // (and nothing waits) for an exempt request, with no limit, or once the semaphore is closed.
  // The permit is held until the statement's evaluation has finished.
  template <LimitedRequest R>
  runtime::Task<std::expected<std::optional<runtime::Permit>, errors::Error>> check_entry(std::shared_ptr<R> request) const;

  // Follows the parameter: raising adds permits, lowering forgets free ones. When fewer than
  // asked are free, the limit records what the semaphore now allows (old limit minus what was
  // forgotten) and a warning says so.
  void set_limit(std::uint64_t limit);
  void set_wait_timeout(std::uint64_t wait_timeout_ms);

  std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_acquire); }
  std::uint64_t wait_timeout_ms() const noexcept { return wait_timeout_ms_.load(std::memory_order_acquire); }
  // Free permits (tests and diagnostics).
  std::size_t available_permits() const { return semaphore_.available_permits(); }
  // Lets every waiting and later request through without a permit.
  void close() const { semaphore_.close(); }

 private:
  using WaitResult = std::expected<runtime::Permit, std::error_code>;

  // The waited-for permit or the limit's passing, as time::timeout reports it.
  runtime::Task<time::TimeoutResult<WaitResult>> wait_for_permit(std::uint64_t wait_timeout_ms) const;
  static void log_timed_out(const std::string& id);

  runtime::Semaphore semaphore_;
  std::atomic<std::uint64_t> limit_;
  std::atomic<std::uint64_t> wait_timeout_ms_;
};

template <LimitedRequest R>
runtime::Task<std::expected<std::optional<runtime::Permit>, errors::Error>> RequestLimiter::check_entry(
    std::shared_ptr<R> request) const {
  using Out = std::expected<std::optional<runtime::Permit>, errors::Error>;
  using State = decltype(request->get_state());
  if (std::string_view(request->request_type()) == kExemptType) co_return Out(std::nullopt);
  if (limit() == 0 || semaphore_.is_closed()) co_return Out(std::nullopt);

  const time::Instant started = time::Instant::now();
  const std::uint64_t wait_ms = wait_timeout_ms();
  request->set_state(State::Waiting);
  auto outcome = co_await wait_for_permit(wait_ms);
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(time::Instant::now() - started);
  request->set_wait_time(static_cast<std::uint64_t>(waited.count()));
  request->set_state(State::Executing);
  if (!outcome) {
    log_timed_out(std::string(request->id_text()));
    co_return std::unexpected(errors::Error(zql_shared::EvalError::entry_timeout()));
  }
  // Refused only because the semaphore closed meanwhile: go on without a permit.
  if (!*outcome) co_return Out(std::nullopt);
  co_return Out(std::optional<runtime::Permit>(std::move(**outcome)));
}

}  // namespace zelto::zql::engine
