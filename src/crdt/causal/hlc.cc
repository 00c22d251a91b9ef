#include "crdt/causal/hlc.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "time/instant.h"

namespace zelto::crdt {

namespace {
constexpr std::string_view kLogTarget = "zelto::crdt::hlc";
constexpr std::uint64_t kMaxTimestamp = ~std::uint64_t{0};

std::uint64_t process_wall_clock() { return time::wall_clock(); }
}  // namespace

HlcClock::HlcClock() noexcept : wall_clock_(&process_wall_clock) {}

void HlcClock::warn_if_skew(std::uint64_t physical, std::uint64_t now) {
  std::uint64_t ahead = physical > now ? physical - now : 0;
  std::uint64_t since = now > last_warning_ ? now - last_warning_ : 0;
  if (ahead > kHlcSkewWarnAheadMs && since >= kHlcSkewWarnIntervalMs) {
    last_warning_ = now;
    ZLOG_WARN(kLogTarget, "HlcClock running ahead of wall clock", logging::field("hlc_physical_ms", physical),
              logging::field("wall_clock_ms", now), logging::field("ahead_by_ms", ahead));
  }
}

void HlcClock::observe(std::uint64_t ts) {
  if (ts <= last_) return;
  const std::uint64_t now = wall_clock_();
  const std::uint64_t physical = hlc_physical(ts);
  if (physical > now && physical - now > kHlcSkewWarnAheadMs) {
    warn_if_skew(physical, now);
    return;
  }
  last_ = ts;
}

std::uint64_t HlcClock::next() {
  std::uint64_t now = wall_clock_();
  std::uint64_t physical = hlc_physical(last_);
  std::uint64_t logical = hlc_logical(last_);
  warn_if_skew(physical, now);

  std::uint64_t next;
  bool saturated = false;
  if (physical < now) {
    if (now > kHlcPhysicalMax) {
      // A wall clock past the 48-bit field (or a broken one): pin to the top of the range.
      next = kMaxTimestamp;
      saturated = true;
    } else {
      next = hlc_timestamp(now, 0);
    }
  } else if (logical == kHlcLogicalMax) {
    std::uint64_t ahead = physical > now ? physical - now : 0;
    if (physical >= kHlcPhysicalMax) {
      // The counter would move the physical part past 48 bits: saturate rather than wrap to 0.
      next = kMaxTimestamp;
      saturated = true;
    } else {
      ZLOG_WARN(kLogTarget, fmt::format("HlcClock logical overflow at time {}", physical),
                logging::field("hlc_physical_ms", physical), logging::field("wall_clock_ms", now),
                logging::field("ahead_by_ms", ahead));
      next = hlc_timestamp(physical + 1, 0);
    }
  } else {
    next = last_ + 1;
  }
  if (saturated && !saturation_logged_) {
    // From here on timestamps can no longer increase; writes still get a timestamp (the maximum)
    // instead of one that would sort before every earlier write.
    saturation_logged_ = true;
    ZLOG_ERROR(kLogTarget, "HlcClock reached the end of its 48-bit range; timestamps saturate",
               logging::field("hlc_physical_ms", physical), logging::field("wall_clock_ms", now));
  }
  last_ = next;
  return next;
}

GlobalClock& g_clock() noexcept {
  static GlobalClock clock;
  return clock;
}

}  // namespace zelto::crdt
