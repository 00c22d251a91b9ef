/*
 * Implements Instant arithmetic, the wall clock and the calendar conversions. now() and
 * wall_clock() first ask for the current TimeControl and fall back to the system clocks, so
 * everything built on them follows virtual time. Negative counts are split by rounding downwards,
 * which keeps the nanosecond part between 0 and 999,999,999, as comparison requires. Differences
 * and conversions to the steady clock saturate, while sums that leave the range panic. Both date
 * functions go through from_millis(), which returns DateTime::max() for a day outside the
 * calendar.
 */
#include "time/instant.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>


#include "logging/panic.h"
#include "time/backend.h"

namespace zelto::time {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

[[noreturn]] void die(const char* what) {
  zelto::panic(what);
}

}  // namespace

Instant Instant::now() {
  if (auto control = current_control()) return control->now();
  return real_now();
}

Instant Instant::real_now() { return from_time_point(std::chrono::steady_clock::now()); }

Instant Instant::from_time_point(std::chrono::steady_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  auto secs = ns / kNanosPerSec;
  auto rem = ns % kNanosPerSec;
  // Division truncates towards zero, so -1 ns first gives 0 s and -1 ns; the correction makes it
  // -1 s and 999,999,999 ns.
  if (rem < 0) {
    rem += kNanosPerSec;
    secs -= 1;
  }
  return Instant(secs, static_cast<std::uint32_t>(rem));
}

std::chrono::steady_clock::time_point Instant::to_time_point() const {
  // Saturate instead of overflowing: far-away instants only ever serve as
  // deadlines, and the steady clock's range covers centuries.
  constexpr auto kMaxSecs = std::numeric_limits<std::int64_t>::max() / kNanosPerSec - 1;
  // The limit is one second short of what 64-bit nanoseconds can hold, which leaves room for
  // adding nanos_ after the multiplication.
  if (secs_ >= kMaxSecs) return std::chrono::steady_clock::time_point::max();
  if (secs_ <= -kMaxSecs) return std::chrono::steady_clock::time_point::min();
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(secs_ * kNanosPerSec + nanos_)));
}

Duration Instant::elapsed() const { return now().duration_since(*this); }

Duration Instant::duration_since(Instant earlier) const {
  if (*this <= earlier) return Duration::zero();
  // Seconds that are far apart overflow 64 bits once scaled, hence the wider type. The nanosecond
  // term may be negative: 5 s 200 ns less 3 s 900 ns is 2,000,000,000 - 700 = 1,999,999,300.
  __int128 diff = (static_cast<__int128>(secs_) - earlier.secs_) * kNanosPerSec +
                  (static_cast<__int128>(nanos_) - earlier.nanos_);
  if (diff > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  return Duration(static_cast<std::int64_t>(diff));
}

Instant Instant::operator+(Duration d) const {
  auto ds = d.count() / kNanosPerSec;
  auto dn = d.count() % kNanosPerSec;
  std::int64_t secs;
  if (__builtin_add_overflow(secs_, ds, &secs)) die("overflow when adding duration to instant");
  // Both parts are smaller than a second in size, so one carry or borrow is enough. For 1.2 s plus
  // -500 ms the sum is -300,000,000, which becomes 700,000,000 with the seconds lowered from 1 to
  // 0.
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) + dn;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    if (__builtin_add_overflow(secs, 1, &secs)) die("overflow when adding duration to instant");
  } else if (nanos < 0) {
    nanos += kNanosPerSec;
    if (__builtin_sub_overflow(secs, 1, &secs)) die("overflow when adding duration to instant");
  }
  return Instant(secs, static_cast<std::uint32_t>(nanos));
}

Instant Instant::operator-(Duration d) const {
  // The smallest duration has no positive counterpart, so negating it below would overflow.
  if (d == Duration::min()) die("overflow when subtracting duration from instant");
  return *this + (-d);
}

// "Instant { secs: S, nanos: N }", written with plain appends: a committed transaction's log line
// carries one.
std::string Instant::debug() const {
  std::string out;
  out.reserve(64);
  out += "Instant { secs: ";
  // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
  // of room. to_chars writes no terminator, which is why the end pointer bounds each append.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, secs_).ptr);
  out += ", nanos: ";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, nanos_).ptr);
  out += " }";
  return out;
}

std::uint64_t wall_clock() {
  if (auto control = current_control()) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(control->elapsed()).count());
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned casts below.
  if (since.count() < 0) die("system clock is behind epoch!");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Whole seconds and the remainder are scaled apart: 1,234,567,890 ns gives 1000 + 234 = 1234 ms.
  return static_cast<std::uint64_t>(ns / kNanosPerSec) * 1000 + static_cast<std::uint64_t>(ns % kNanosPerSec) / 1'000'000;
}

namespace {

DateTime from_millis(std::int64_t ms) {
  using namespace std::chrono;
  // Divide downwards so that negative instants fall on the day before (without negating, which
  // overflows for the smallest count).
  std::int64_t days_count = ms / 86'400'000;
  std::int64_t ms_of_day = ms % 86'400'000;
  // For -1 ms the division gives day 0 and -1; this makes it day -1 and 86,399,999 ms, the last
  // millisecond of 1969-12-31.
  if (ms_of_day < 0) {
    --days_count;
    ms_of_day += 86'400'000;
  }
  // The calendar holds years -32767 to 32767; a day outside them has no date, and the civil
  // conversion below does not check for that.
  constexpr auto first = sys_days{year::min() / January / 1}.time_since_epoch().count();
  constexpr auto last = sys_days{year::max() / December / 31}.time_since_epoch().count();
  if (days_count < first || days_count > last) return DateTime::max();
  year_month_day ymd{sys_days{days{days_count}}};
  if (!ymd.ok()) return DateTime::max();
  return DateTime(sys_days{ymd}) + milliseconds(ms_of_day);
}

}  // namespace

DateTime datetime() {
  auto ms = wall_clock();
  // Checked before the cast, which would otherwise make such a count negative and yield a date
  // before the epoch.
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) die("wall_clock should also be valid");
  auto dt = from_millis(static_cast<std::int64_t>(ms));
  if (dt == DateTime::max()) die("wall_clock should also be valid");
  return dt;
}

DateTime midnight_utc_from_timestamp(std::int64_t timestamp_ms) {
  using namespace std::chrono;
  auto dt = from_millis(timestamp_ms);
  if (dt == DateTime::max()) die("Timestamp should parse into DateTime");
  // floor rounds towards the past, so -1 ms lands on -86,400,000, the start of 1969-12-31; a
  // truncating cast would give the epoch itself.
  return time_point_cast<milliseconds>(floor<days>(dt));
}

}  // namespace zelto::time
