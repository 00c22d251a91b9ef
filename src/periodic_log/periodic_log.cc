/*
 * Turns measurements into sums, means, differences and text, and runs the loop that reports them
 * once per period. Durations are added as separate seconds and nanoseconds, while means and
 * differences go through a 128-bit nanosecond count and are split again. An overflowing sum is
 * returned as an empty optional instead of wrapping. The logger's loop waits, logs each entry,
 * then drops those that nobody else holds, and ends when none is left.
 */
#include "periodic_log/periodic_log.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "time/backend.h"

namespace zelto::periodic_log {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// The largest value is near 2^94, so the product cannot overflow 128 bits.
unsigned __int128 total_nanos(const Duration& d) {
  return static_cast<unsigned __int128>(d.secs) * kNanosPerSec + d.nanos;
}

// "." and the digits of `rest` (of `width` digits) without trailing zeros; nothing for 0.
std::string fraction(std::uint64_t rest, int width) {
  // Without this, stripping the zeros would leave a bare point, as in "2.s".
  if (rest == 0) return {};
  // Padding keeps the leading zeros: 1,001,000 ns leaves a rest of 1000, padded to "001000" and
  // stripped to "001", for "1.001ms".
  std::string digits = fmt::format("{:0{}}", rest, width);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

Duration Duration::from(std::chrono::nanoseconds d) {
  // A negative input becomes zero before the cast, which would otherwise turn it into a huge
  // unsigned value.
  auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  return Duration{n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
}

std::string to_string(const Duration& d) {
  if (d.secs > 0) return fmt::format("{}{}s", d.secs, fraction(d.nanos, 9));
  std::uint32_t n = d.nanos;
  if (n >= 1'000'000) return fmt::format("{}{}ms", n / 1'000'000, fraction(n % 1'000'000, 6));
  if (n >= 1'000) return fmt::format("{}{}µs", n / 1'000, fraction(n % 1'000, 3));
  return fmt::format("{}ns", n);
}

std::string to_signed_string(const SignedDuration& d) {
  return fmt::format("{}{}", d.negative ? '-' : '+', to_string(d.magnitude));
}

std::string float_text(double v, bool sign) {
  std::string out;
  // The sign bit is tested, not the value, so -0.0 gets no plus and prints as "-0.0".
  if (sign && !std::signbit(v)) out += '+';
  if (std::isnan(v)) return out + "NaN";
  if (std::isinf(v)) return out + (v > 0 ? "inf" : "-inf");
  char buf[64];
  double magnitude = std::fabs(v);
  // Zero is kept out of the exponent form although it is below 1e-4. The limits also keep the
  // fixed form short enough for the buffer.
  if (magnitude != 0 && (magnitude >= 1e16 || magnitude < 1e-4)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string text(buf, end);
    // "2.5e-05" -> "2.5e-5", "1e+16" -> "1e16".
    auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = exponent.front() == '-';
    exponent.erase(0, exponent.front() == '-' || exponent.front() == '+' ? 1 : 0);
    // The bound leaves at least one digit should the exponent be all zeros.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return out + mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string text(buf, end);
  // The shortest fixed form of a whole number has no point: 2.0 arrives as "2".
  if (text.find('.') == std::string::npos) text += ".0";
  return out + text;
}

std::optional<Duration> ValueType<Duration>::checked_add(const Duration& total, const Duration& value) {
  std::uint64_t secs = 0;
  if (__builtin_add_overflow(total.secs, value.secs, &secs)) return std::nullopt;
  // Both parts are below 10^9, so the sum fits 32 bits and one carry is enough.
  std::uint32_t nanos = total.nanos + value.nanos;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    // The carry can overflow by itself, when the seconds already add up to 2^64 - 1.
    if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) return std::nullopt;
  }
  return Duration{secs, nanos};
}

// The count must not be zero; take_latest skips the mean in that case. The division drops
// fractions of a nanosecond: 1s over 3 gives 333.333333ms.
Duration ValueType<Duration>::compute_mean(const Duration& total, std::uint32_t count) {
  unsigned __int128 mean = total_nanos(total) / count;
  return Duration{static_cast<std::uint64_t>(mean / kNanosPerSec), static_cast<std::uint32_t>(mean % kNanosPerSec)};
}

SignedDuration ValueType<Duration>::delta(const Duration& mean, const Duration& previous) {
  unsigned __int128 a = total_nanos(mean);
  unsigned __int128 b = total_nanos(previous);
  // The smaller is taken from the larger because the type is unsigned. Equal means give a
  // non-negative zero, shown as "+0ns".
  unsigned __int128 diff = a >= b ? a - b : b - a;
  return SignedDuration{Duration{static_cast<std::uint64_t>(diff / kNanosPerSec),
                                 static_cast<std::uint32_t>(diff % kNanosPerSec)},
                        a < b};
}

std::optional<std::uint64_t> ValueType<std::uint64_t>::checked_add(std::uint64_t total, std::uint64_t value) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(total, value, &sum)) return std::nullopt;
  return sum;
}

double ValueType<std::uint64_t>::compute_mean(std::uint64_t total, std::uint32_t count) {
  return static_cast<double>(total) / static_cast<double>(count);
}

// Logging comes before the removal, so values left by a producer that has already gone are still
// reported.
void PeriodicLogger::log() {
  for (const auto& entry : entries_) entry.reporter->log_latest(entry.name);
  // The logger holding the last reference means the producer has gone.
  std::erase_if(entries_, [](const Entry& e) { return e.reporter.use_count() == 1; });
}

// Takes the logger by value, so the coroutine owns the entries for as long as it runs. With an
// empty list it ends without waiting.
runtime::Task<void> PeriodicLogger::run(PeriodicLogger logger) {
  while (!logger.entries_.empty()) {
    // A new delay starts after each pass, so the time spent logging is added to the period.
    time::Delay delay = time::delay_for(logger.period_);
    (void)co_await delay.wait();
    logger.log();
  }
}

}  // namespace zelto::periodic_log
