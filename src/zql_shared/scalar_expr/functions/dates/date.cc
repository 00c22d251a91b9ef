// The date functions: reading and writing dates (clock, date_cast, date_format, tz_offset) and
// computing with them (date_add, date_sub, date_diff, date_part, date_trunc, date_range).
//
// Arithmetic works on the UTC instant, whatever zone the argument was written in; the zone only
// decides how a result is written (and, for date_part and date_trunc, which local fields are
// seen).
#include <array>
#include <cmath>
#include <limits>

#include "logging/panic.h"
#include "time/instant.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"
#include "zql_shared/scalar_expr/functions/families.h"

namespace zelto::zql_shared::functions {

namespace d = date;
using types::Value;

namespace {

// The most elements one date_range builds; beyond it the call fails instead of exhausting memory.
constexpr std::size_t kMaxDateRangeElements = 1'000'000;

EvalValue null() { return EvalValue(Value::null()); }

// The argument at `i`, or nullptr when the call has fewer.
const EvalValue* arg(const std::vector<EvalValue>& args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }

// MISSING and NULL decide the result at the first argument that is either.
std::optional<EvalValue> absent(const EvalValue& a) {
  if (a.is_missing()) return EvalValue::missing();
  if (a.is_null()) return null();
  return std::nullopt;
}

// The returned std::unexpected converts to any std::expected with this error type, so the same
// helper serves zone_argument, which yields a string, and the eval methods.
std::unexpected<EvalError> wrong(std::string_view name, std::string text) {
  return std::unexpected(EvalError::wrong_arguments(std::string(name), std::move(text)));
}

// Only the kind is checked here. Whether a string can be read as a date shows later, when it is
// parsed.
bool is_date_kind(const Value& v) { return v.is_u64() || v.is_i64() || v.is_f64() || v.is_string(); }

// The time-zone argument: a string as it stands; an integer from -1439 to 1439 is an offset in
// minutes.
std::expected<std::string, EvalError> zone_argument(std::string_view name, const Value& v) {
  // A string is not validated at this point, so an unknown zone name is only noticed by the code
  // that uses it.
  if (const std::string* s = v.if_string()) return *s;
  std::optional<std::int64_t> minutes;
  if (const auto* u = v.if_u64()) {
    // Compared while still unsigned, so a huge value cannot turn into a small or negative one
    // through the cast.
    if (*u <= 1439) minutes = static_cast<std::int64_t>(*u);
  } else if (const auto* i = v.if_i64()) {
    if (*i >= -1439 && *i <= 1439) minutes = *i;
  }
  // Reached with no value for integers outside the range and for every other kind, floats
  // included.
  if (!minutes) return wrong(name, "Invalid time zone");
  // Offsets are handled in seconds from here on: 330 minutes become 19800, -90 become -5400.
  return d::offset_text(static_cast<std::int32_t>(*minutes * 60));
}

// The last three are parts that can be read but not counted in. unit_of yields them only when its
// caller asks for parts, so the arithmetic below never has to handle them.
enum class Unit { Year, Month, Day, Hour, Minute, Second, Millisecond, Weekday, MonthName, Tz };

// Names match exactly and in lower case, so "Day" is not a unit. With parts set, which date_part
// alone does, the names that make sense only for reading are accepted as well.
std::optional<Unit> unit_of(std::string_view s, bool parts) {
  static constexpr std::pair<std::string_view, Unit> kUnits[] = {
      {"year", Unit::Year},
      {"years", Unit::Year},
      {"mon", Unit::Month},
      {"month", Unit::Month},
      {"months", Unit::Month},
      {"day", Unit::Day},
      {"days", Unit::Day},
      {"hour", Unit::Hour},
      {"hours", Unit::Hour},
      {"min", Unit::Minute},
      {"mins", Unit::Minute},
      {"minute", Unit::Minute},
      {"minutes", Unit::Minute},
      {"sec", Unit::Second},
      {"secs", Unit::Second},
      {"second", Unit::Second},
      {"seconds", Unit::Second},
      {"ms", Unit::Millisecond},
      {"millis", Unit::Millisecond},
      {"millisecond", Unit::Millisecond},
      {"milliseconds", Unit::Millisecond},
  };
  for (const auto& [n, u] : kUnits) {
    if (s == n) return u;
  }
  if (parts) {
    if (s == "weekday") return Unit::Weekday;
    if (s == "monthname") return Unit::MonthName;
    if (s == "tz" || s == "timezone") return Unit::Tz;
  }
  return std::nullopt;
}

// A count or step as a double, floats truncated toward zero.
std::optional<double> count_of(const Value& v) {
  // Integers beyond 2^53 may lose their low digits in a double. Floats drop their fraction in
  // either direction, so 2.9 counts as 2 and -2.9 as -2. NaN and infinity pass through here and
  // are turned away by add_to.
  if (const auto* u = v.if_u64()) return static_cast<double>(*u);
  if (const auto* i = v.if_i64()) return static_cast<double>(*i);
  if (const auto* f = v.if_f64()) return std::trunc(*f);
  return std::nullopt;
}

// Steps of one argument check: a decided result (MISSING, NULL or an error) stops the function.
using Gate = std::optional<EvalResult>;

// Indexes args directly, so i must lie below the function's min_args. Optional arguments go
// through arg() and the pointer-taking checks instead.
Gate date_check(std::string_view name, const std::vector<EvalValue>& args, std::size_t i) {
  if (auto a = absent(args[i])) return EvalResult(std::move(*a));
  if (!is_date_kind(*args[i].get())) return EvalResult(wrong(name, debug_string(args)));
  return std::nullopt;
}

// Writes out only on success. A unit that is not a string and a string that names no unit end in
// the same error.
Gate unit_check(std::string_view name, const EvalValue& a, bool parts, Unit& out) {
  if (auto m = absent(a)) return EvalResult(std::move(*m));
  const std::string* s = a.get()->if_string();
  auto u = s ? unit_of(*s, parts) : std::nullopt;
  if (!u) return EvalResult(wrong(name, "Invalid part"));
  out = *u;
  return std::nullopt;
}

// A null pointer means the argument was left out: out stays empty and the caller applies its
// default. That differs from an argument that is present but NULL, which decides the result of the
// whole call.
Gate format_check(std::string_view name, const EvalValue* a, std::optional<std::string>& out) {
  if (!a) return std::nullopt;
  if (auto m = absent(*a)) return EvalResult(std::move(*m));
  const std::string* s = a->get()->if_string();
  if (!s) return EvalResult(wrong(name, "Invalid format"));
  out = *s;
  return std::nullopt;
}

// Follows the same rule for an omitted argument as format_check, but also takes the integer
// minutes that zone_argument understands.
Gate zone_check(std::string_view name, const EvalValue* a, std::optional<std::string>& out) {
  if (!a) return std::nullopt;
  if (auto m = absent(*a)) return EvalResult(std::move(*m));
  auto z = zone_argument(name, *a->get());
  if (!z) return EvalResult(std::unexpected(std::move(z.error())));
  out = std::move(*z);
  return std::nullopt;
}

Gate count_check(std::string_view name, const EvalValue& a, double& out) {
  if (auto m = absent(a)) return EvalResult(std::move(*m));
  auto c = count_of(*a.get());
  if (!c) return EvalResult(wrong(name, "Invalid count"));
  out = *c;
  return std::nullopt;
}

// Returns from the function it is used in, so it fits only where an EvalResult can be returned.
// The order of these lines in an eval is therefore the order in which bad or absent arguments win.
// The do/while makes each use a single statement.
#define ZQL_GATE(expr)                                       \
  do {                                                       \
    if (Gate zql_gate = (expr)) return std::move(*zql_gate); \
  } while (0)

// The view points into the optional's string, so the optional must outlive it. The callers keep
// theirs in locals of eval.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

EvalResult text_or_error(std::expected<std::string, EvalError> s) {
  if (!s) return std::unexpected(std::move(s.error()));
  return EvalValue(Value(std::move(*s)));
}

// ---- Adding to an instant ----

// Why an addition has no result: the count cannot be taken as a duration at all, or the result
// lies outside the calendar.
enum class AddFailure { CountOutOfRange, ResultOutOfRange };

// Moves by calendar months in UTC and keeps the time of day. The day is cut to the length of the
// target month, so 31 January plus one month is 28 February, or 29 in a leap year. The sign
// travels apart from the count because the count is an unsigned, saturated magnitude.
std::expected<d::Stamp, AddFailure> add_months(d::Stamp s, bool negative, std::uint32_t months) {
  const d::Fields f = d::fields_of(s, 0);
  // The seconds since midnight of that UTC day, put back unchanged once the new day is known.
  const std::int64_t sod = s.secs - std::int64_t{86400} * d::days_from_civil(f.year, f.month, f.day);
  std::int64_t total = f.year * 12 + (f.month - 1) + (negative ? -std::int64_t{months} : std::int64_t{months});
  // Months are counted from year 0 and the division rounds down, since plain integer division
  // would round negative totals toward zero. For a total of -1 the year is -((1+11)/12) = -1 and
  // the month is -1+12+1 = 12, December of year -1.
  const std::int64_t year = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const unsigned month = static_cast<unsigned>(total - year * 12) + 1;
  // Tested before the calendar helpers see the year. The finished instant is tested again in
  // seconds below.
  if (year < d::kMinYear || year > d::kMaxYear) return std::unexpected(AddFailure::ResultOutOfRange);
  const unsigned day = std::min(f.day, d::last_day_of_month(year, month));
  const d::Stamp r{d::days_from_civil(year, month, day) * 86400 + sod, s.nanos};
  if (!d::in_range(r.secs)) return std::unexpected(AddFailure::ResultOutOfRange);
  return r;
}

std::uint32_t saturate_u32(double x) {
  // Written as a negation so that NaN also ends up as 0. The next test caps large values, because
  // converting a double that does not fit the integer type is undefined.
  if (!(x > 0)) return 0;
  if (x >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(x);
}

// Expects a whole count, as count_check delivers it. Years and months follow the calendar through
// add_months, and everything shorter is a fixed length of time. The two failures matter to the
// callers: date_add reports them differently, and date_range treats both as the end of the walk.
std::expected<d::Stamp, AddFailure> add_to(d::Stamp s, Unit unit, double count) {
  if (!std::isfinite(count)) return std::unexpected(AddFailure::CountOutOfRange);
  switch (unit) {
    // A year is twelve months, so 29 February plus one year lands on 28 February by the same day
    // rule.
    case Unit::Year: return add_months(s, count < 0, saturate_u32(std::fabs(count * 12)));
    case Unit::Month: return add_months(s, count < 0, saturate_u32(std::fabs(count)));
    case Unit::Millisecond: {
      // The bound sits just under 2^63, about 9.22e18, which keeps the cast on the next line
      // defined.
      if (std::fabs(count) >= 9.2e18) return std::unexpected(AddFailure::CountOutOfRange);
      const d::Stamp delta = d::stamp_from_millis(static_cast<std::int64_t>(count));
      std::int64_t secs = s.secs + delta.secs;
      // The sum can reach a full second, which the loop below carries over: 700,000,000 plus 500
      // ms is 1,200,000,000, so secs grows by one and 200,000,000 remain. It is taken in 64 bits
      // so that it cannot wrap.
      std::uint64_t nanos = std::uint64_t{s.nanos} + delta.nanos;
      // Keep a leap second's extra second in the nanoseconds only while it stays one.
      while (nanos >= 2'000'000'000 || (nanos >= 1'000'000'000 && s.nanos < 1'000'000'000)) {
        nanos -= 1'000'000'000;
        ++secs;
      }
      if (!d::in_range(secs)) return std::unexpected(AddFailure::ResultOutOfRange);
      return d::Stamp{secs, static_cast<std::uint32_t>(nanos)};
    }
    default: break;
  }
  // Days, hours, minutes and seconds share this path. A day is a flat 86400 seconds on the UTC
  // instant, so adding one across a daylight-saving change moves the local clock reading by the
  // size of the change.
  const double per = unit == Unit::Day ? 86400 : unit == Unit::Hour ? 3600 : unit == Unit::Minute ? 60 : 1;
  // The duration arithmetic keeps milliseconds in 64 bits: larger counts are not durations.
  constexpr double kMaxSecs = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000);
  const double secs = count * per;
  // Checked before the cast: the limit is about 9.2e15 seconds, which fits 64 bits with ample room
  // for the addition that follows.
  if (std::fabs(secs) > kMaxSecs) return std::unexpected(AddFailure::CountOutOfRange);
  const std::int64_t r = s.secs + static_cast<std::int64_t>(secs);
  if (!d::in_range(r)) return std::unexpected(AddFailure::ResultOutOfRange);
  return d::Stamp{r, s.nanos};
}

// ---- Reading the clock ----

d::Stamp now() {
  // The clock is read in milliseconds, so results carry no finer digits.
  const auto ms = time::datetime().time_since_epoch().count();
  const d::Stamp s = d::stamp_from_millis(ms);
  if (!d::in_range(s.secs)) zelto::panic("wall_clock should also be valid");
  return s;
}

// ---- The functions ----

class Clock final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 0; }
  std::int32_t max_args() const override { return 2; }
  // Two calls with the same arguments can give different results, so the function must not be
  // marked deterministic.
  bool deterministic() const override { return false; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "clock";
    // The form of the result depends on the argument count: without arguments the time is a
    // number, and with a format or a zone it is text.
    if (args.empty()) return EvalValue(d::epoch_value(now()));
    std::optional<std::string> format, zone;
    ZQL_GATE(format_check(kDateName, arg(args, 0), format));
    ZQL_GATE(zone_check(kDateName, arg(args, 1), zone));
    return text_or_error(d::stamp_to_str(now(), view(zone), view(format)));
  }
};

// Turns a date into its epoch number. A zone written in the text helps to fix the instant but is
// not kept in the result. The format is checked before the date is parsed, so a MISSING format
// gives MISSING even when the date text is unreadable.
class DateCast final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_cast";
    ZQL_GATE(date_check(kDateName, args, 0));
    std::optional<std::string> format;
    ZQL_GATE(format_check(kDateName, arg(args, 1), format));
    auto dated = d::to_utc_stamp(kDateName, *args[0].get(), view(format));
    if (!dated) return std::unexpected(std::move(dated.error()));
    return EvalValue(d::epoch_value(dated->stamp));
  }
};

// Writes a date in the given format. Here the date is parsed before the format argument is looked
// at, the reverse of date_cast, so an unreadable date is an error even when the format is MISSING.
class DateFormat final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 3; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_format";
    ZQL_GATE(date_check(kDateName, args, 0));
    auto dated = d::to_utc_stamp(kDateName, *args[0].get(), std::nullopt);
    if (!dated) return std::unexpected(std::move(dated.error()));
    if (auto m = absent(args[1])) return std::move(*m);
    const std::string* format = args[1].get()->if_string();
    if (!format) return wrong(kDateName, "Invalid format");
    std::optional<std::string> zone;
    ZQL_GATE(zone_check(kDateName, arg(args, 2), zone));
    // Without a zone argument the result is written in the zone the date came with.
    if (!zone) zone = dated->zone;
    return text_or_error(d::stamp_to_str(dated->stamp, view(zone), *format));
  }
};

class TzOffset final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "tz_offset";
    ZQL_GATE(date_check(kDateName, args, 0));
    std::optional<std::string> format;
    ZQL_GATE(format_check(kDateName, arg(args, 1), format));
    const std::string* text = args[0].get()->if_string();
    // Numbers pass date_check but carry no zone to report, so they are refused here. The format
    // has been checked by then, which lets a MISSING or NULL format decide first.
    if (!text) return wrong(kDateName, debug_string(args));
    auto dated = d::str_to_stamp(*text, view(format));
    if (!dated) return std::unexpected(std::move(dated.error()));
    const std::string& zone = dated->zone;
    std::int32_t offset;
    // The zone text is tried as the local word, a zone name, a numeric offset and an abbreviation,
    // and the first match wins. A zone name is looked up at the start of the instant's UTC day.
    // Adding 86400 inside the remainder keeps it non-negative before 1970: for -1 second it is
    // 86399, and the day starts at -86400.
    if (d::is_local_word(zone)) {
      offset = d::local_offset(now().secs);
    } else if (auto o = d::zone_name_offset(zone, dated->stamp.secs - (dated->stamp.secs % 86400 + 86400) % 86400)) {
      offset = *o;
    } else if (auto f = d::parse_offset_text(zone)) {
      offset = *f;
    } else if (const auto* z = d::tz_from_abbreviation(zone)) {
      offset = d::zone_offset(z, 0);
    } else {
      return std::unexpected(EvalError::parsing_error(std::string(kDateName), zone, "Invalid time zone"));
    }
    // Seconds become whole minutes, so 19800 gives 330 and -5400 gives -90.
    return EvalValue(Value(std::int64_t{offset / 60}));
  }
};

// date_add and date_sub: the same routine, the count negated for date_sub.
class DateAddSub final : public ScalarFunction {
 public:
  // The name is kept as a view and used in error messages, so it must outlive the object. The two
  // instances below pass string literals.
  explicit constexpr DateAddSub(std::string_view name, bool negate) : name_(name), negate_(negate) {}
  std::int32_t min_args() const override { return 3; }
  std::int32_t max_args() const override { return 5; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    ZQL_GATE(date_check(name_, args, 0));
    auto dated = d::to_utc_stamp(name_, *args[0].get(), std::nullopt);
    if (!dated) return std::unexpected(std::move(dated.error()));
    Unit unit{};
    ZQL_GATE(unit_check(name_, args[1], false, unit));
    double count = 0;
    ZQL_GATE(count_check(name_, args[2], count));
    std::optional<std::string> format, zone;
    ZQL_GATE(format_check(name_, arg(args, 3), format));
    ZQL_GATE(zone_check(name_, arg(args, 4), zone));
    if (!zone) zone = dated->zone;
    // The count was already truncated by count_check, so date_add with -n and date_sub with n do
    // the same work.
    auto r = add_to(dated->stamp, unit, negate_ ? -count : count);
    if (!r) {
      // A count too large to be a duration at all is refused rather than ignored.
      if (r.error() == AddFailure::CountOutOfRange) return wrong(name_, "Invalid count");
      // A usable count that carries the date off the calendar gives MISSING, not an error.
      return EvalValue::missing();
    }
    // The result takes the form of the input: a number stays a number unless a format is given,
    // and a string stays text. For a number without a format, the zone argument is still checked
    // but does not affect the result.
    if (format || args[0].get()->is_string()) return text_or_error(d::stamp_to_str(*r, view(zone), view(format)));
    return EvalValue(d::epoch_value(*r));
  }

 private:
  std::string_view name_;
  bool negate_;
};

// Subtracts the second date from the first. Years and months compare calendar fields only, while
// the other units count elapsed time. From 2024-12-31 to 2025-01-01 the year difference is 1 and
// the month difference is 12 + (1 - 12) = 1, although a single day has passed.
class DateDiff final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 3; }
  std::int32_t max_args() const override { return 3; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_diff";
    ZQL_GATE(date_check(kDateName, args, 0));
    ZQL_GATE(date_check(kDateName, args, 1));
    Unit unit{};
    ZQL_GATE(unit_check(kDateName, args[2], false, unit));
    auto a = d::to_utc_stamp(kDateName, *args[0].get(), std::nullopt);
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = d::to_utc_stamp(kDateName, *args[1].get(), std::nullopt);
    if (!b) return std::unexpected(std::move(b.error()));
    // Both dates are split into fields in UTC, so the offsets they were written with do not shift
    // the year or month being compared.
    const d::Fields fa = d::fields_of(a->stamp, 0);
    const d::Fields fb = d::fields_of(b->stamp, 0);
    // Elapsed nanoseconds; both instants lie within the calendar, so this fits in 128 bits.
    const __int128 ns = (__int128{a->stamp.secs} - b->stamp.secs) * 1'000'000'000 +
                        (static_cast<__int128>(a->stamp.nanos) - b->stamp.nanos);
    std::int64_t r = 0;
    switch (unit) {
      case Unit::Year: r = fa.year - fb.year; break;
      case Unit::Month: r = (fa.year - fb.year) * 12 + (static_cast<std::int64_t>(fa.month) - fb.month); break;
      case Unit::Millisecond: r = static_cast<std::int64_t>(ns / 1'000'000); break;
      default: {
        // Both divisions drop the remainder toward zero, so 36 hours are 1 day and -36 hours are
        // -1 day.
        const std::int64_t secs = static_cast<std::int64_t>(ns / 1'000'000'000);
        const std::int64_t per = unit == Unit::Day ? 86400 : unit == Unit::Hour ? 3600 : unit == Unit::Minute ? 60 : 1;
        r = secs / per;
      }
    }
    return EvalValue(Value(r));
  }
};

// The instant seen in the offset it was written with: a string's own offset, UTC for a number.
std::expected<std::int32_t, EvalError> view_offset(const Value& date, const d::Dated& dated) {
  if (!date.is_string()) return 0;
  return d::utc_to_fixed(dated.stamp, dated.zone);
}

// The date read as an instant, with its calendar fields in the offset it is viewed in.
struct Viewed {
  d::Dated dated;
  // The seconds to add to UTC to get the local time. date_trunc subtracts them to get back.
  std::int32_t offset;
  d::Fields fields;
};
std::expected<Viewed, EvalError> viewed_fields(std::string_view name, const Value& date) {
  auto dated = d::to_utc_stamp(name, date, std::nullopt);
  if (!dated) return std::unexpected(std::move(dated.error()));
  auto offset = view_offset(date, *dated);
  if (!offset) return std::unexpected(std::move(offset.error()));
  // Computed before dated is moved into the result on the next line, since it still needs the
  // stamp.
  const d::Fields fields = d::fields_of(dated->stamp, *offset);
  return Viewed{std::move(*dated), *offset, fields};
}

// Reads one field as seen in the date's own offset: for a string written at +02:00 the hour is the
// written one, for a number it is the UTC hour.
class DatePart final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_part";
    ZQL_GATE(date_check(kDateName, args, 0));
    Unit part{};
    ZQL_GATE(unit_check(kDateName, args[1], true, part));
    auto viewed = viewed_fields(kDateName, *args[0].get());
    if (!viewed) return std::unexpected(std::move(viewed.error()));
    const d::Dated& dated = viewed->dated;
    const d::Fields& f = viewed->fields;
    switch (part) {
      case Unit::Year: return EvalValue(Value(f.year));
      case Unit::Month: return EvalValue(Value(f.month));
      case Unit::Day: return EvalValue(Value(f.day));
      case Unit::Hour: return EvalValue(Value(f.hour));
      case Unit::Minute: return EvalValue(Value(f.minute));
      case Unit::Second: return EvalValue(Value(f.second));
      // The milliseconds within the second: 123,456,789 nanoseconds give 123.
      case Unit::Millisecond: return EvalValue(Value(f.nanos / 1'000'000));
      case Unit::Weekday: return EvalValue(Value(f.weekday));
      case Unit::MonthName: return EvalValue(Value(std::string(d::month_name(f.month))));
      case Unit::Tz: return EvalValue(Value(dated.zone));
    }
    // The switch returns for each Unit, so this only gives the function a value on its formal last
    // path.
    return EvalValue::missing();
  }
};

// Truncates in local time and converts back. 2024-05-17T13:45+02:00 cut to the month is
// 2024-05-01T00:00 local, and taking off 7200 seconds gives 2024-04-30T22:00 UTC. Truncating the
// UTC instant instead would find other boundaries.
class DateTrunc final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 2; }
  std::int32_t max_args() const override { return 2; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_trunc";
    ZQL_GATE(date_check(kDateName, args, 0));
    Unit unit{};
    ZQL_GATE(unit_check(kDateName, args[1], false, unit));
    auto viewed = viewed_fields(kDateName, *args[0].get());
    if (!viewed) return std::unexpected(std::move(viewed.error()));
    const d::Fields& f = viewed->fields;
    unsigned month = f.month, day = f.day, hour = f.hour, minute = f.minute, second = f.second;
    std::uint32_t nanos = f.nanos;
    // The cases fall through on purpose: each unit resets the next smaller field and then
    // everything below it, so their order from large to small must stay. Milliseconds only trim
    // the finer digits, 123,456,789 to 123,000,000.
    switch (unit) {
      case Unit::Year: month = 1; [[fallthrough]];
      case Unit::Month: day = 1; [[fallthrough]];
      case Unit::Day: hour = 0; [[fallthrough]];
      case Unit::Hour: minute = 0; [[fallthrough]];
      case Unit::Minute: second = 0; [[fallthrough]];
      case Unit::Second: nanos = 0; break;
      case Unit::Millisecond: nanos -= nanos % 1'000'000; break;
      default: break;
    }
    const std::int64_t local = d::days_from_civil(f.year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const d::Stamp r{local - viewed->offset, nanos};
    // Going back to an earlier boundary can leave the calendar near its lower end.
    if (!d::in_range(r.secs)) return EvalValue::missing();
    // Text is written in the offset the input had, so the truncated fields read as round values.
    if (args[0].get()->is_string()) return text_or_error(d::stamp_to_str(r, d::offset_text(viewed->offset), "%+"));
    return EvalValue(d::epoch_value(r));
  }
};

// Whether a walk in fixed steps (days and shorter) would pass the element bound; told before
// any element is built. Calendar steps are counted as they are taken.
bool too_many(d::Stamp start, d::Stamp end, Unit unit, double step) {
  double per_ns;
  switch (unit) {
    case Unit::Day: per_ns = 86400e9; break;
    case Unit::Hour: per_ns = 3600e9; break;
    case Unit::Minute: per_ns = 60e9; break;
    case Unit::Second: per_ns = 1e9; break;
    case Unit::Millisecond: per_ns = 1e6; break;
    // Years and months have no fixed length, so the walk itself counts them.
    default: return false;
  }
  // The seconds are converted before subtracting, and the span is held as a double because
  // nanoseconds over the whole calendar may not fit 64 bits.
  const double span = (static_cast<double>(end.secs) - static_cast<double>(start.secs)) * 1e9 +
                      (static_cast<double>(end.nanos) - static_cast<double>(start.nanos));
  // The step must not be zero, which date_range ensures beforehand. Ten days by one day gives 10.
  // A backward walk has a negative span and a negative step, so the ratio is positive again, while
  // a step leading away from the end gives a negative ratio and passes.
  const double steps = span / (step * per_ns);
  // The estimate leaves one element of slack for rounding. The exact limit is kept in the loop of
  // date_range.
  return steps > static_cast<double>(kMaxDateRangeElements) + 1;
}

// Lists dates from the start, which is always included, up to but not including the end. From day
// 1 to day 4 by one day it gives days 1, 2 and 3. A negative step walks backward under the same
// rule.
class DateRange final : public ScalarFunction {
 public:
  std::int32_t min_args() const override { return 4; }
  std::int32_t max_args() const override { return 6; }
  EvalResult eval(std::vector<EvalValue> args, const EvalContext*) const override {
    constexpr std::string_view kDateName = "date_range";
    ZQL_GATE(date_check(kDateName, args, 0));
    ZQL_GATE(date_check(kDateName, args, 1));
    Unit unit{};
    ZQL_GATE(unit_check(kDateName, args[2], false, unit));
    double step = 0;
    ZQL_GATE(count_check(kDateName, args[3], step));
    std::optional<std::string> format, zone;
    ZQL_GATE(format_check(kDateName, arg(args, 4), format));
    auto start = d::to_utc_stamp(kDateName, *args[0].get(), std::nullopt);
    if (!start) return std::unexpected(std::move(start.error()));
    ZQL_GATE(zone_check(kDateName, arg(args, 5), zone));
    if (!zone) zone = start->zone;
    auto end = d::to_utc_stamp(kDateName, *args[1].get(), std::nullopt);
    if (!end) return std::unexpected(std::move(end.error()));
    Value::Array out;
    // A zero step would never reach the end. Fractions are truncated earlier, so a step of 0.5
    // also ends here with an empty array.
    if (step == 0) return EvalValue(Value(std::move(out)));
    const bool as_text = format || args[0].get()->is_string();
    auto element = [&](d::Stamp s) {
      if (!as_text) return d::epoch_value(s);
      auto t = d::stamp_to_str(s, view(zone), view(format));
      // An element that cannot be written as text becomes NULL, and the rest of the array is kept.
      return t ? Value(std::move(*t)) : Value::null();
    };
    if (too_many(start->stamp, end->stamp, unit, step)) return wrong(kDateName, "Too many elements");
    d::Stamp at = start->stamp;
    // Added before any comparison with the end, so the array holds the start even when the end
    // lies behind it or equals it.
    out.push_back(element(at));
    for (;;) {
      // Steps from the previous element, not from the start, so a shortened day stays short: from
      // 31 January 2023 by months come 28 February and then 28 March.
      auto next = add_to(at, unit, step);
      // A step that add_to cannot take ends the list with what has been gathered, without an
      // error.
      if (!next) break;
      // The comparison is strict in both directions, which is what leaves the end out.
      if (step > 0 ? !(*next < end->stamp) : !(*next > end->stamp)) break;
      // Exactly a million elements are allowed, and the next one fails the call. This is the only
      // limit for month and year steps, which too_many lets through.
      if (out.size() >= kMaxDateRangeElements) return wrong(kDateName, "Too many elements");
      at = *next;
      out.push_back(element(at));
    }
    return EvalValue(Value(std::move(out)));
  }
};

// The function objects hold no state that changes during a call, so one instance of each serves
// all calls. The table below stores their addresses, and static storage keeps those valid.
const Clock kClock;
const DateAddSub kDateAdd("date_add", false);
const DateCast kDateCast;
const DateDiff kDateDiff;
const DateFormat kDateFormat;
const DatePart kDatePart;
const DateRange kDateRange;
const DateAddSub kDateSub("date_sub", true);
const DateTrunc kDateTrunc;
const TzOffset kTzOffset;

// Makes the functions reachable by name. DateAddSub appears twice through its two instances, whose
// names for error messages must match the keys here.
const auto kDateFunctions = std::to_array<FunctionEntry>({
    {"clock", &kClock},
    {"date_add", &kDateAdd},
    {"date_cast", &kDateCast},
    {"date_diff", &kDateDiff},
    {"date_format", &kDateFormat},
    {"date_part", &kDatePart},
    {"date_range", &kDateRange},
    {"date_sub", &kDateSub},
    {"date_trunc", &kDateTrunc},
    {"tz_offset", &kTzOffset},
});

}  // namespace

namespace families {

// The span refers to the static table, so callers may keep it without copying.
std::span<const FunctionEntry> date() { return kDateFunctions; }

}  // namespace families

#undef ZQL_GATE

}  // namespace zelto::zql_shared::functions
