#include "metrics_exporters/trelix/watch_support.h"

#include <limits>

#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"

namespace zelto::metrics_exporters::trelix {

void apply_level_text(std::string_view target, std::string_view text, metrics::AtomicLevel& level,
                      std::string_view warning) {
  auto parsed = metrics::parse_level(text);
  if (!parsed) {
    ZLOG_WARN(target, warning, logging::field("error", metrics::ParseLevelError::message()));
    return;
  }
  level.store(*parsed, std::memory_order_relaxed);
}

void PeriodicTimer::advance() {
  const auto now = time::Instant::now();
  if (next > now) return;
  const auto behind = now.duration_since(next);
  next = next + period * (behind / period + 1);
}

std::optional<PeriodicTimer> periodic_timer(std::string_view target, std::uint64_t period_secs, bool delay_first,
                                            std::string_view warning) {
  if (period_secs == 0) return std::nullopt;
  const auto now = time::Instant::now();
  // The clock's spans are nanoseconds in 64 bits: a period, and the instant
  // it leads to, must fit that.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<time::Duration::rep>::max() / 1'000'000'000;
  const std::int64_t headroom = kMaxSecs - (now.secs() > 0 ? now.secs() : 0);
  if (period_secs > static_cast<std::uint64_t>(headroom)) {
    ZLOG_WARN(target, warning);
    return std::nullopt;
  }
  const time::Duration period = std::chrono::seconds(static_cast<std::int64_t>(period_secs));
  return PeriodicTimer{delay_first ? now + period : now, period};
}

runtime::Task<WakeTag> timer_wake(time::Instant at, WakeTag tag) {
  auto delay = time::delay_until(at);
  auto r = co_await delay.wait();
  (void)r;
  co_return tag;
}

runtime::Task<WakeTag> first_of(std::vector<runtime::Task<WakeTag>> waits) {
  if (waits.size() == 1) co_return co_await std::move(waits.front());
  std::vector<runtime::Task<WakeTag>> rest;
  const std::size_t half = waits.size() / 2;
  for (std::size_t i = half; i < waits.size(); ++i) rest.push_back(std::move(waits[i]));
  waits.resize(half);
  auto left = first_of(std::move(waits));
  auto right = first_of(std::move(rest));
  auto raced = co_await runtime::select(std::move(left), std::move(right));
  if (raced.index == 0 && raced.first) co_return *raced.first;
  if (raced.index == 1 && raced.second) co_return *raced.second;
  co_return -1;
}

}  // namespace zelto::metrics_exporters::trelix
