#pragma once
// The hybrid logical clock that stamps every local write. A timestamp is 48 bits of wall-clock
// milliseconds above a 16-bit logical counter (physical * 65536 + logical). next() is strictly
// greater than every timestamp issued or adopted before, whatever the wall clock does, until
// the 64-bit range is exhausted: there the clock saturates at its maximum instead of wrapping
// and logs once at ERROR. Observed timestamps come from peers' summaries, so one whose physical
// part is more than kHlcSkewWarnAheadMs ahead of the wall clock is not adopted (it is logged with
// the skew warning): a single far-future counter would otherwise drag the clock of every
// document in the process with it, up to saturation.
//
// One process-wide instance, g_clock(), is shared by every document; summaries feed their
// largest counter into it before a local write and after a merge.
#include <cstdint>
#include <mutex>

namespace zelto::crdt {

inline constexpr std::uint64_t kHlcLogicalBits = 16;
inline constexpr std::uint64_t kHlcLogicalMax = 0xFFFF;
// The largest physical part (2^48 - 1 ms).
inline constexpr std::uint64_t kHlcPhysicalMax = (std::uint64_t{1} << 48) - 1;
// A clock this far ahead of the wall clock warns, at most once per kHlcSkewWarnIntervalMs; an
// observed timestamp this far ahead is not adopted.
inline constexpr std::uint64_t kHlcSkewWarnAheadMs = 300'000;
inline constexpr std::uint64_t kHlcSkewWarnIntervalMs = 60'000;

constexpr std::uint64_t hlc_physical(std::uint64_t ts) noexcept { return ts >> kHlcLogicalBits; }
constexpr std::uint64_t hlc_logical(std::uint64_t ts) noexcept { return ts & kHlcLogicalMax; }
constexpr std::uint64_t hlc_timestamp(std::uint64_t physical, std::uint64_t logical) noexcept {
  return (physical << kHlcLogicalBits) | (logical & kHlcLogicalMax);
}

class HlcClock {
 public:
  // Milliseconds since the Unix epoch.
  using WallClock = std::uint64_t (*)();

  // Follows time::wall_clock(), which runs on virtual time under a test time control.
  HlcClock() noexcept;
  explicit HlcClock(WallClock wall_clock) noexcept : wall_clock_(wall_clock) {}

  // The next timestamp, stored as the last one.
  std::uint64_t next();
  // Raises the last timestamp to `ts` when it is greater and not too far ahead of the wall clock.
  void observe(std::uint64_t ts);

  std::uint64_t last() const noexcept { return last_; }
  std::uint64_t last_warning_time() const noexcept { return last_warning_; }

 private:
  void warn_if_skew(std::uint64_t physical, std::uint64_t now);

  WallClock wall_clock_;
  std::uint64_t last_ = 0;
  std::uint64_t last_warning_ = 0;
  bool saturation_logged_ = false;
};

// The process-wide clock behind its mutex. Each call holds the lock for one computation.
class GlobalClock {
 public:
  std::uint64_t next() {
    std::lock_guard lock(mu_);
    return clock_.next();
  }
  void observe(std::uint64_t ts) {
    std::lock_guard lock(mu_);
    clock_.observe(ts);
  }
  std::uint64_t last() {
    std::lock_guard lock(mu_);
    return clock_.last();
  }

 private:
  std::mutex mu_;
  HlcClock clock_;
};

// G_CLOCK: created on first use, lives for the whole process, never reset.
GlobalClock& g_clock() noexcept;

}  // namespace zelto::crdt
