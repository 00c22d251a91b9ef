// The date machinery the date functions share. ZQL has no date type: a date is a number (epoch
// milliseconds as an integer, epoch seconds as a float) or text read with a format. Reading one
// gives an instant and the zone text it was written in; writing one takes an instant, a zone text
// and a format.
//
// Formats are either conversion specifications ("%Y-%m-%d") or the library's date patterns
// ("YYYY-MM-DD"), told apart by the presence of a "%". Zone texts resolve, in order, as an exact
// zone name of the system's time-zone database, a UTC offset ("+05:30"), or a zone abbreviation;
// some callers also accept "local", the device's zone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/value/value.h"
#include "zql_shared/eval_error.h"

namespace date {
class time_zone;
}

namespace zelto::zql_shared::functions::date {

// A UTC instant: seconds since the epoch (floored) and the nanoseconds past them. The nanoseconds
// reach up to 1,999,999,999 inside a leap second read from text.
struct Stamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

// The calendar range instants may take: years -262143 to 262142.
inline constexpr std::int64_t kMinYear = -262143;
inline constexpr std::int64_t kMaxYear = 262142;
bool in_range(std::int64_t secs);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};
Civil civil_from_days(std::int64_t days);
unsigned last_day_of_month(std::int64_t y, unsigned m);

// Local calendar and clock fields of `secs` seen at `offset` seconds east of UTC.
struct Fields {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
  std::uint32_t nanos;
  unsigned weekday;  // 1 Monday ... 7 Sunday
};
Fields fields_of(Stamp s, std::int32_t offset);
// The English name of a month 1-12 ("January").
std::string_view month_name(unsigned month);

// A date read from an argument: the instant and the zone text it was written in.
struct Dated {
  Stamp stamp;
  std::string zone;
};

// The conversion specification for a date pattern ("YYYY-MM-DD" gives "%F").
std::string convert_format(std::string_view pattern);
// An absent or empty format means "%+"; a format with a "%" is a specification as it stands;
// anything else is a pattern.
std::string choose_format(std::optional<std::string_view> format);

std::expected<Dated, EvalError> str_to_stamp(std::string_view text, std::optional<std::string_view> format);
// Numbers as epoch values (zone text "UTC"), strings through str_to_stamp; `name` names the
// function in the error for anything else or a number outside the calendar range.
std::expected<Dated, EvalError> to_utc_stamp(std::string_view name, const types::Value& value,
                                             std::optional<std::string_view> format);
std::expected<std::string, EvalError> stamp_to_str(Stamp s, std::optional<std::string_view> zone,
                                                   std::optional<std::string_view> format);
// The offset, in seconds east of UTC, that `zone` (a name, an offset or an abbreviation) has at `s`.
std::expected<std::int32_t, EvalError> utc_to_fixed(Stamp s, std::string_view zone);
// The first zone, by name, whose abbreviation on 1970-01-01 is exactly `abbreviation`.
const ::date::time_zone* tz_from_abbreviation(std::string_view abbreviation);

// The offset of the zone named exactly `name` at `secs`; none when the database has no such zone.
std::optional<std::int32_t> zone_name_offset(std::string_view name, std::int64_t secs);
// The offset of `zone` at `secs`.
std::int32_t zone_offset(const ::date::time_zone* zone, std::int64_t secs);
// "local" in any case: the device's zone (UTC when it cannot be told).
bool is_local_word(std::string_view text);
std::int32_t local_offset(std::int64_t secs);

// "+hh:mm" / "-hh:mm" of an offset in seconds (seconds beyond the minute dropped).
std::string offset_text(std::int32_t offset);
// An offset text: sign, two digits of hours, an optional ":" or space, two digits of minutes.
std::optional<std::int32_t> parse_offset_text(std::string_view text);

// What stamp_to_str(stamp_from_millis(ms), "local", "%+") gives, made cheaply for clocks that
// are read often (request records): the text of one second is kept per thread.
std::string local_rfc3339_millis(std::int64_t ms);

// Epoch milliseconds of an instant, and the instant of epoch milliseconds.
std::int64_t epoch_millis(Stamp s);
Stamp stamp_from_millis(std::int64_t ms);
// The epoch number as a value: U64 when not negative, I64 otherwise.
types::Value epoch_value(Stamp s);

}  // namespace zelto::zql_shared::functions::date
