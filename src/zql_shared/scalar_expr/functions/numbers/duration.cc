/*
 * Parses duration texts such as "1h30m0.5s" into a count of some unit, and writes numbers back out
 * as such texts. Nanoseconds are the common ground: the cast reads the text into a signed 64-bit
 * count and divides by the unit, while the formatter multiplies by the unit and splits the product
 * into hours, minutes and seconds. Both resolve the unit through find_unit, and both settle
 * MISSING and NULL for an operand before checking its kind. The two function objects are constants
 * published in one table.
 */
#include "zql_shared/scalar_expr/functions/numbers/duration.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "configuration/lowercase.h"
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions {

using types::Value;

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerMinute = 60 * kNanosPerSecond;
constexpr std::int64_t kNanosPerHour = 60 * kNanosPerMinute;

// `nanos` is the length of one unit, used as divisor when casting and as factor when formatting.
struct Unit {
  std::int64_t nanos;
  bool seconds;  // results in seconds are fractional
};

std::optional<Unit> find_unit(std::string_view written) {
  struct Name {
    std::string_view name;
    Unit unit;
  };
  constexpr Unit ms{1'000'000, false}, us{1'000, false}, ns{1, false}, sec{kNanosPerSecond, true};
  // Names here must be in lower case, because the written name is lowered before the comparison;
  // "MS" finds "ms".
  static constexpr auto kNames = std::to_array<Name>({
      {"ms", ms}, {"milli", ms}, {"millis", ms}, {"millisecond", ms}, {"milliseconds", ms},
      {"us", us}, {"\u03bcs", us}, {"micro", us}, {"micros", us}, {"microsecond", us}, {"microseconds", us},
      {"ns", ns}, {"nano", ns}, {"nanos", ns}, {"nanosecond", ns}, {"nanoseconds", ns},
      {"sec", sec}, {"secs", sec}, {"second", sec}, {"seconds", sec},
  });
  const std::string lower = configuration::unicode_lowercase(written);
  for (const Name& n : kNames) {
    if (n.name == lower) return n.unit;
  }
  return std::nullopt;
}

// Kept apart because the cast reports them as different errors: wrong arguments or overflow.
enum class ReadError { Invalid, Overflow };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The duration text in nanoseconds.
std::expected<std::int64_t, ReadError> read_duration(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  // One sign covers the whole text: "-1m30s" is minus 90 seconds.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';

  // Optional, because the rules below ask whether a part was written, and "0h" counts as written.
  std::optional<std::int64_t> hours, minutes, seconds;
  std::int64_t fraction = 0;  // nanoseconds below the second
  std::int64_t extra = 0;     // nanoseconds written after "<s>s"
  bool invalid = false;
  bool overflow = false;

  // A run of digits; nothing when there is none.
  const auto number = [&]() -> std::optional<std::int64_t> {
    const std::size_t start = i;
    std::int64_t n = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // After an overflow the value of n is meaningless; callers must look at the flag before
      // using it.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n)) overflow = true;
    }
    if (i == start) return std::nullopt;
    return n;
  };
  // Seconds may appear once, need minutes if hours were given, and stay below 60 after minutes.
  // "90s" and "1h0m30s" are accepted, "1h30s" and "1m90s" are not.
  const auto take_seconds = [&](std::int64_t n) {
    if (seconds || (hours && !minutes) || (minutes && n >= 60)) {
      invalid = true;
    } else {
      seconds = n;
    }
  };

  while (i < s.size() && !invalid && !overflow) {
    const std::optional<std::int64_t> n = number();
    if (overflow) break;
    // Reaching the end here means at least one digit was read, so n holds a value. "90" is 90
    // seconds, while the 500 in "1s500" counts nanoseconds.
    if (i == s.size()) {  // digits without a marker end the text
      if (seconds) {
        extra = *n;
      } else {
        take_seconds(*n);
      }
      break;
    }
    const char marker = s[i++];
    if (!n) {
      invalid = true;
      break;
    }
    switch (marker) {
      case 'h':
        // Hours can only come first, and only once.
        if (hours || minutes || seconds) invalid = true;
        hours = n;
        break;
      case 'm':
        // Minutes are limited to 59 only after hours: "75m" is accepted, "1h75m" is not.
        if (minutes || (hours && *n >= 60)) invalid = true;
        minutes = n;
        break;
      case 's': take_seconds(*n); break;
      case '.': {
        take_seconds(*n);
        const std::size_t start = i;
        std::int64_t scale = kNanosPerSecond;
        for (; i < s.size() && is_digit(s[i]); ++i) {
          // Each digit is worth a tenth of the one before: ".25" adds 200'000'000 and then
          // 50'000'000. From the tenth digit on, digits are accepted but add nothing.
          if (scale > 1) {
            scale /= 10;
            fraction += (s[i] - '0') * scale;
          }
        }
        // A fraction has to end the text, with or without its "s", so "1.5m" is invalid.
        const bool closed = i == s.size() || (s[i] == 's' && i + 1 == s.size());
        if (i == start || !closed) invalid = true;
        i = s.size();
        break;
      }
      default: invalid = true;
    }
  }
  if (invalid) return std::unexpected(ReadError::Invalid);
  if (overflow) return std::unexpected(ReadError::Overflow);

  std::int64_t total = fraction;
  // A part that was not written adds nothing. Both the product and the sum are checked: 2'562'047
  // hours still fit in 64 bits, one more does not.
  const auto add = [&](std::optional<std::int64_t> count, std::int64_t size) {
    std::int64_t part = 0;
    if (count && (__builtin_mul_overflow(*count, size, &part) || __builtin_add_overflow(total, part, &total)))
      overflow = true;
  };
  add(hours, kNanosPerHour);
  add(minutes, kNanosPerMinute);
  add(seconds, kNanosPerSecond);
  add(extra, 1);
  if (overflow) return std::unexpected(ReadError::Overflow);
  // The total is never negative before this point, so negating it cannot overflow.
  return negative ? -total : total;
}

// Plain decimal, never an exponent, with the shortest digits that read back as `x`.
void append_number(std::string& out, double x) {
  char buf[400];  // the largest finite double has 309 digits
  // Very small values need the most room: 5e-324 takes 326 characters, still within the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Splits from the largest part down, keeping the remainder each time: 5'400'500'000'000 gives 1
// hour, then 30 minutes, then 0.5 seconds, written "1h30m0.5s".
std::string format_duration(double nanos) {
  std::string out;
  if (nanos == 0) nanos = 0;  // a negative zero writes no sign
  if (nanos < 0) {
    out.push_back('-');
    nanos = -nanos;
  }
  const double hour = static_cast<double>(kNanosPerHour);
  const double minute = static_cast<double>(kNanosPerMinute);
  const double hours = std::trunc(nanos / hour);
  if (hours > 0) {
    append_number(out, hours);
    out.push_back('h');
    nanos = std::fmod(nanos, hour);
  }
  const double minutes = std::trunc(nanos / minute);
  // Once hours are written, minutes follow even when zero: one hour becomes "1h0m0s", since the
  // parser refuses seconds directly after hours.
  if (hours > 0 || minutes > 0) {
    append_number(out, minutes);
    out.push_back('m');
    nanos = std::fmod(nanos, minute);
  }
  append_number(out, nanos / static_cast<double>(kNanosPerSecond));
  out.push_back('s');
  return out;
}

}  // namespace

EvalResult DurationCast::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const auto wrong = [&] { return std::unexpected(EvalError::wrong_arguments("duration_cast", debug_string(args))); };
  // Reads args[0] without a size check, so the caller must pass at least one argument.
  const Value* text = args[0].get();
  if (!text) return EvalValue::missing();
  if (text->is_null()) return EvalValue(Value::null());
  if (!text->if_string()) return wrong();
  std::string_view unit_name = "ms";
  if (args.size() > 1) {
    const Value* unit = args[1].get();
    if (!unit) return EvalValue::missing();
    if (unit->is_null()) return EvalValue(Value::null());
    if (!unit->if_string()) return wrong();
    unit_name = *unit->if_string();
  }
  // The text is parsed before the unit name is looked up, so an overflowing text with an unknown
  // unit reports the overflow.
  const auto nanos = read_duration(*text->if_string());
  if (!nanos) {
    if (nanos.error() == ReadError::Overflow)
      return std::unexpected(EvalError::overflow("duration_cast", debug_string(args)));
    return wrong();
  }
  const std::optional<Unit> unit = find_unit(unit_name);
  if (!unit) return wrong();
  if (unit->seconds) return EvalValue(Value::f64(static_cast<double>(*nanos) / static_cast<double>(unit->nanos)));
  // Integer division drops the remainder toward zero: "-1.0005s" in milliseconds is -1000.
  const std::int64_t count = *nanos / unit->nanos;
  return EvalValue(count < 0 ? Value::i64(count) : Value::u64(static_cast<std::uint64_t>(count)));
}

EvalResult DurationFormat::eval(std::vector<EvalValue> args, const EvalContext*) const {
  const auto wrong = [&] { return std::unexpected(EvalError::wrong_arguments("duration_format", debug_string(args))); };
  const Value* value = args[0].get();
  if (!value) return EvalValue::missing();
  if (value->is_null()) return EvalValue(Value::null());
  const double* f64 = value->if_f64();
  if (!f64 && !value->if_u64() && !value->if_i64()) return wrong();
  // Without a unit operand a double counts seconds and an integer milliseconds, so 1.5 and 1500
  // both give "1.5s". Both names are in the table, so the optional is filled.
  std::optional<Unit> unit = find_unit(f64 ? "sec" : "ms");
  if (args.size() > 1) {
    const Value* u = args[1].get();
    if (!u) return EvalValue::missing();
    if (u->is_null()) return EvalValue(Value::null());
    if (!u->if_string()) return wrong();
    unit = find_unit(*u->if_string());
    if (!unit) return wrong();
  }
  const auto overflow = [&] { return std::unexpected(EvalError::overflow("duration_format", debug_string(args))); };
  double nanos = 0;
  if (f64) {
    // An infinite or NaN duration has no hours, minutes and seconds to write.
    if (!std::isfinite(*f64)) return wrong();
    nanos = *f64 * static_cast<double>(unit->nanos);
    // A finite input can still leave the range of a double once multiplied.
    if (!std::isfinite(nanos)) return overflow();
  } else if (const std::uint64_t* u = value->if_u64()) {
    std::uint64_t product = 0;
    // Multiplied as integers so that the range check is exact. The conversion to double afterwards
    // may round products above 2^53 nanoseconds, about 104 days.
    if (__builtin_mul_overflow(*u, static_cast<std::uint64_t>(unit->nanos), &product)) return overflow();
    nanos = static_cast<double>(product);
  } else {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(*value->if_i64(), unit->nanos, &product)) return overflow();
    nanos = static_cast<double>(product);
  }
  return EvalValue(Value(format_duration(nanos)));
}

namespace families {

namespace {
// The table below stores the addresses of these objects, so they need static storage.
const DurationCast kDurationCast;
const DurationFormat kDurationFormat;
const auto kDuration = std::to_array<FunctionEntry>({
    {"duration_cast", &kDurationCast},
    {"duration_format", &kDurationFormat},
});
}  // namespace

// The span views the static table, so it stays valid after the call.
std::span<const FunctionEntry> duration() { return kDuration; }

}  // namespace families

}  // namespace zelto::zql_shared::functions
