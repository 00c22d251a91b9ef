#include "zql/engine/request_limiter.h"

#include <algorithm>

namespace zelto::zql::engine {

namespace {

// The semaphore holds a bounded number of permits; a larger limit is as good as none.
std::size_t permits_for(std::uint64_t n) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, runtime::Semaphore::max_permits));
}

}  // namespace

RequestLimiter::RequestLimiter(std::uint64_t limit, std::uint64_t wait_timeout_ms)
    : semaphore_(permits_for(limit)), limit_(limit), wait_timeout_ms_(wait_timeout_ms) {}

runtime::Task<time::TimeoutResult<RequestLimiter::WaitResult>> RequestLimiter::wait_for_permit(
    std::uint64_t wait_timeout_ms) const {
  // A permit that is free now is taken without racing the limit: a wait timeout of 0 means "do
  // not wait", never "refuse what is there".
  if (auto free_now = semaphore_.try_acquire(1)) co_return time::TimeoutResult<WaitResult>(std::in_place, std::move(*free_now));
  auto acquisition = semaphore_.acquire(1);
  const time::Duration limit = std::chrono::milliseconds(wait_timeout_ms);
  co_return co_await time::timeout(limit, std::move(acquisition));
}

void RequestLimiter::log_timed_out(const std::string& id) {
  ZLOG_INFO(kEngineLogTarget, "Concurrent request limit: " + id + " timed out waiting to run.");
}

void RequestLimiter::set_limit(std::uint64_t limit) {
  ZLOG_INFO(kEngineLogTarget, "Concurrent request limit", logging::field("concurrent_request_limit", limit));
  const std::uint64_t old = limit_.exchange(limit, std::memory_order_acq_rel);
  if (limit == old) return;
  if (limit > old) {
    semaphore_.add_permits(permits_for(limit) - permits_for(old));
    return;
  }
  // Only free permits can be forgotten; held ones come back when their requests finish.
  const std::uint64_t desired = old - limit;
  std::uint64_t forgotten = 0;
  const std::size_t at_once = std::min<std::size_t>(permits_for(desired), semaphore_.available_permits());
  if (at_once > 0) {
    if (auto permits = semaphore_.try_acquire(at_once)) {
      permits->forget();
      forgotten = at_once;
    }
  }
  while (forgotten < desired) {
    auto permit = semaphore_.try_acquire(1);
    if (!permit) break;
    permit->forget();
    ++forgotten;
  }
  if (forgotten < desired) {
    ZLOG_WARN(kEngineLogTarget, "Concurrent request limit: reduction of limit failed",
              logging::field("desired_reduction", desired), logging::field("reduction", forgotten));
    limit_.store(old - forgotten, std::memory_order_release);
  }
}

void RequestLimiter::set_wait_timeout(std::uint64_t wait_timeout_ms) {
  ZLOG_INFO(kEngineLogTarget, "Concurrent request limit", logging::field("wait_timeout", wait_timeout_ms));
  wait_timeout_ms_.store(wait_timeout_ms, std::memory_order_release);
}

}  // namespace zelto::zql::engine
