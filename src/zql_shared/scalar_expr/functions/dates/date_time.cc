/*
 * Turns text and numbers into UTC instants and instants back into text, with the calendar and
 * time-zone arithmetic that both directions need. Reading runs a format through parse_spec, which
 * moves a Reader over the text and collects fields in Parsed; resolve_fields then makes a local
 * date-time of them and str_to_stamp takes the zone's offset away. Writing goes the other way:
 * stamp_to_str settles the zone's offset and name, and format_spec walks the same kind of % format
 * over the fields of the shifted instant. Formats without a % are first translated by
 * convert_format. Database lookups for a given instant pass through tzdb_seconds, and the device's
 * zone and the abbreviation table are kept in statics shared by all threads.
 */
#include "zql_shared/scalar_expr/functions/dates/date_time.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "fmt/format.h"

namespace zelto::zql_shared::functions::date {

namespace {

constexpr std::int64_t kSecsPerDay = 86400;
using Kind = DateTimeParseErrorKind;

// Division that rounds down instead of toward zero, for a positive or negative dividend. For -1
// second and 86400, plain division gives day 0, but the remainder is non-zero and the signs
// differ, so the result is day -1, which is 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Indexed by month number minus one. The first three letters of each entry double as its
// abbreviation, in format_spec when writing and in Reader::name when reading, so an entry must
// have at least three letters.
const auto kMonthNames = std::to_array<std::string_view>({"January", "February", "March", "April", "May", "June",
                                                          "July", "August", "September", "October", "November",
                                                          "December"});
// Monday is at index 0, so the index is the weekday number used here (Monday 1 to Sunday 7) minus
// one.
const auto kWeekdayNames = std::to_array<std::string_view>({"Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                            "Saturday", "Sunday"});

// Where the time-zone database is asked about `secs`. The system's zone files list their
// changes of offset only up to 2037; later changes follow a yearly rule that the database reader
// does not apply. For a zone that still changes offset in the last listed year, a later year is
// looked up in the latest listed year with the same calendar (leap or not, same weekday on
// January 1st), where a rule of "the n-th or last weekday of a month" falls on the same dates.
// Far outside the calendar the edges are used.
std::int64_t tzdb_seconds(const ::date::time_zone* z, std::int64_t secs) {
  constexpr std::int64_t kEdge = 900'000'000'000;  // about 28,500 years
  // The clamp comes before any calendar arithmetic, so the additions below cannot overflow for an
  // extreme input.
  secs = std::clamp(secs, -kEdge, kEdge);
  constexpr std::int64_t kLastListedYear = 2037;
  const std::int64_t days = floor_div(secs, kSecsPerDay);
  const Civil c = civil_from_days(days);
  if (c.year <= kLastListedYear) return secs;
  const std::int64_t last_start = days_from_civil(kLastListedYear, 1, 1) * kSecsPerDay;
  const std::int64_t last_end = days_from_civil(kLastListedYear + 1, 1, 1) * kSecsPerDay;
  // Day 182 of 2037 lies in the middle of the year. If the period of constant offset around it
  // covers the whole year, the zone has no yearly rule left and the seconds need no mapping.
  const auto mid = z->get_info(::date::sys_seconds(std::chrono::seconds(last_start + 182 * kSecsPerDay)));
  const bool changes =
      mid.begin.time_since_epoch().count() > last_start || mid.end.time_since_epoch().count() < last_end;
  if (!changes) return secs;
  // Describes a calendar by the length of February and the weekday of January 1st. The weekday
  // number has no particular first day, since it is compared only with others made the same way.
  auto kind = [](std::int64_t y) {
    const std::int64_t jan1 = days_from_civil(y, 1, 1);
    return std::pair(last_day_of_month(y, 2), ((jan1 % 7) + 7) % 7);
  };
  const auto want = kind(c.year);
  // The 28 years from 2010 to 2037 contain each of the 14 possible calendars. For example, 2040 is
  // a leap year that starts on a Sunday, as does 2012, so a time in 2040 is looked up 28 years
  // earlier. The result is good for asking the offset or abbreviation, but not as an instant, and
  // the begin and end of the period found belong to the earlier year.
  for (std::int64_t y = kLastListedYear; y > kLastListedYear - 28; --y) {
    if (kind(y) == want) return secs - (days_from_civil(c.year, 1, 1) - days_from_civil(y, 1, 1)) * kSecsPerDay;
  }
  return secs;
}

// The database reports an unknown name by an exception. It becomes null here, so that callers can
// go on to try the text as an offset or an abbreviation.
const ::date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return ::date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// When the system's zone cannot be determined, UTC stands in for it instead of an error.
const ::date::time_zone* look_up_local_zone() {
  try {
    return ::date::current_zone();
  } catch (const std::exception&) {
    return find_zone("UTC");
  }
}

// The device's zone is read from the system's files, a lookup that every request record and
// every "local" date paid. It changes only when the system's zone setting does, so the answer is
// kept and asked again at most once a second; the zones themselves live as long as the process.
const ::date::time_zone* local_zone() {
  static std::atomic<const ::date::time_zone*> zone{nullptr};
  static std::atomic<std::int64_t> checked_at{0};
  constexpr std::int64_t kRecheckNanos = 1'000'000'000;
  // The steady clock is used so that setting the wall clock neither prolongs nor cuts short the
  // second for which an answer is kept.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  const ::date::time_zone* z = zone.load(std::memory_order_acquire);
  // Threads that find the answer stale at the same moment may each do the lookup and store what
  // they found; there is no lock to wait for. A null zone is never returned from here, so the
  // first call always looks the zone up.
  if (z != nullptr && now - checked_at.load(std::memory_order_relaxed) < kRecheckNanos) return z;
  z = look_up_local_zone();
  zone.store(z, std::memory_order_release);
  checked_at.store(now, std::memory_order_relaxed);
  return z;
}

// Matches the whole word in any mixture of case, so "LOCAL" passes and "local " with a trailing
// space does not.
bool is_local(std::string_view text) {
  if (text.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "local"[i]) return false;
  }
  return true;
}

::date::sys_info info_at(const ::date::time_zone* z, std::int64_t secs) {
  // The seconds are UTC. Callers may use the offset and abbreviation of the result, but its begin
  // and end can lie in a substitute year chosen by tzdb_seconds.
  return z->get_info(::date::sys_seconds(std::chrono::seconds(tzdb_seconds(z, secs))));
}

std::int32_t offset_at(const ::date::time_zone* z, std::int64_t secs) {
  return static_cast<std::int32_t>(info_at(z, secs).offset.count());
}

// ---- Writing ----

struct WriteZone {
  // Seconds to add to UTC to get the zone's clock time, positive to the east.
  std::int32_t offset = 0;
  std::string name;  // what %Z writes
};

// The width counts digits and not the sign, and it is a minimum: -5 at width 4 becomes "-0005",
// while 12345 at width 4 is written in full.
void pad(std::string& out, std::int64_t v, int width, char fill = '0') {
  std::string digits = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += fill;
  out += digits;
}

// The sign is written first and the magnitude split afterwards, so that a negative offset does not
// give negative minutes. -19800 gives 19800 / 3600 = 5 and 330 % 60 = 30, thus "-05:30". Seconds
// within an offset are dropped.
void write_offset(std::string& out, std::int32_t offset, bool colon) {
  out += offset < 0 ? '-' : '+';
  const std::int32_t a = offset < 0 ? -offset : offset;
  pad(out, a / 3600, 2);
  if (colon) out += ':';
  pad(out, a / 60 % 60, 2);
}

// "." and the fraction with 3, 6 or 9 digits as needed; nothing for a whole second.
void write_auto_fraction(std::string& out, std::uint32_t nanos) {
  // A leap second is carried as a nanosecond count of one billion or more. The remainder removes
  // that mark, and format_spec shows it as second 60 instead.
  nanos %= 1'000'000'000;
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
}

void write_fixed_fraction(std::string& out, std::uint32_t nanos, int digits, bool dot) {
  nanos %= 1'000'000'000;
  if (dot) out += '.';
  // All nine digits are made first and then cut, so the fraction is truncated and not rounded:
  // 123999999 with three digits gives "123". The number of digits must not exceed nine.
  std::string nine = fmt::format("{:09}", nanos);
  out.append(nine, 0, static_cast<std::size_t>(digits));
}

// The ISO 8601 week-based year and week of a day: weeks start on Monday and week 1 holds the
// year's first Thursday.
std::pair<std::int64_t, unsigned> iso_week(std::int64_t days, unsigned weekday) {
  // A week belongs to the year of its Thursday. 2021-01-01 is a Friday (5), so its Thursday is
  // 2020-12-31, which lies 365 days after January 1st 2020; 365 / 7 + 1 = 53, and the day is in
  // week 53 of 2020.
  const std::int64_t thursday = days - weekday + 4;
  const std::int64_t year = civil_from_days(thursday).year;
  return {year, static_cast<unsigned>((thursday - days_from_civil(year, 1, 1)) / 7 + 1)};
}

// The Monday of ISO week 1 of `year`.
std::int64_t iso_week1_monday(std::int64_t year) {
  // January 4th is in week 1 whatever weekday it falls on, so stepping back to its Monday gives
  // the start of that week. Day 0 of the epoch is a Thursday, hence the shift by 3 to make Monday
  // 0.
  const std::int64_t jan4 = days_from_civil(year, 1, 4);
  const std::int64_t wd = ((jan4 % 7) + 7 + 3) % 7;  // 0 Monday
  return jan4 - wd;
}

// Writes `spec` for the instant at `zone`; false for a specification that cannot be written.
bool format_spec(std::string& out, std::string_view spec, Stamp s, const WriteZone& zone) {
  // The fields are those of the zone's clock, while s itself stays in UTC. On a false return the
  // text written so far is left in out, and the caller has to discard it.
  const Fields f = fields_of(s, zone.offset);
  // The fields of a leap second say 59, because resolve_fields stores it as second 59 plus a
  // billion nanoseconds. This turns it back into 60.
  const unsigned sec = s.nanos >= 1'000'000'000 ? 60 : f.second;
  const std::int64_t day_number = days_from_civil(f.year, f.month, f.day);
  const std::int64_t year_day = day_number - days_from_civil(f.year, 1, 1) + 1;
  const auto [iso_year, iso_wk] = iso_week(day_number, f.weekday);
  for (std::size_t i = 0; i < spec.size();) {
    const char c = spec[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= spec.size()) return false;
    char d = spec[i++];
    // Fraction forms: "%.f", "%.3f", "%.6f", "%.9f", "%3f", "%6f", "%9f"; and "%:z".
    if (d == '.' || (d >= '0' && d <= '9')) {
      const bool dot = d == '.';
      int digits = 0;
      // A digit is taken here only after a dot, so "%.f" leaves the count at 0, which selects the
      // fraction of variable length. Without the dot the digit has already been read as d.
      if (dot && i < spec.size() && spec[i] >= '0' && spec[i] <= '9') digits = spec[i++] - '0';
      if (!dot) digits = d - '0';
      if (i >= spec.size() || spec[i] != 'f') return false;
      ++i;
      if (digits == 0 && dot) {
        write_auto_fraction(out, s.nanos);
      } else if (digits == 3 || digits == 6 || digits == 9) {
        write_fixed_fraction(out, s.nanos, digits, dot);
      } else {
        return false;
      }
      continue;
    }
    if (d == ':') {
      if (i >= spec.size() || spec[i] != 'z') return false;
      ++i;
      write_offset(out, zone.offset, true);
      continue;
    }
    switch (d) {
      case 'Y':
        // The plus sign lets a year of five or more digits be read back: parse_spec takes at most
        // four digits from an unsigned year, but up to nine after a sign.
        if (f.year > 9999) out += '+';
        pad(out, f.year, 4);
        break;
      // The second remainder keeps the value in 0 to 99 for years before 0: year -1 gives -1 + 100
      // = 99. With %C rounding down to -1, the two still fit together as -1 * 100 + 99 = -1.
      case 'y': pad(out, ((f.year % 100) + 100) % 100, 2); break;
      case 'G':
        if (iso_year > 9999) out += '+';
        pad(out, iso_year, 4);
        break;
      case 'g': pad(out, ((iso_year % 100) + 100) % 100, 2); break;
      case 'V': pad(out, iso_wk, 2); break;
      // Weeks of the year starting on Sunday (U) or Monday (W); days before the first are week 0.
      case 'U': pad(out, (year_day + 6 - f.weekday % 7) / 7, 2); break;
      // When January 1st is a Monday, (1 + 6 - 0) / 7 = 1 and the year starts in week 1; when it
      // is a Sunday, (1 + 6 - 6) / 7 = 0.
      case 'W': pad(out, (year_day + 6 - (f.weekday - 1)) / 7, 2); break;
      case 'C': pad(out, floor_div(f.year, 100), 2); break;
      case 'm': pad(out, f.month, 2); break;
      case 'd': pad(out, f.day, 2); break;
      case 'e': pad(out, f.day, 2, ' '); break;
      case 'j': pad(out, year_day, 3); break;
      case 'H': pad(out, f.hour, 2); break;
      case 'k': pad(out, f.hour, 2, ' '); break;
      // Maps 0 to 12, 12 to 12 and 13 to 1: (13 + 11) % 12 + 1 = 1. A plain remainder by 12 would
      // write midnight and noon as 0.
      case 'I': pad(out, (f.hour + 11) % 12 + 1, 2); break;
      case 'l': pad(out, (f.hour + 11) % 12 + 1, 2, ' '); break;
      case 'M': pad(out, f.minute, 2); break;
      case 'S': pad(out, sec, 2); break;
      case 'f': pad(out, s.nanos % 1'000'000'000, 9); break;
      case 'p': out += f.hour < 12 ? "AM" : "PM"; break;
      case 'P': out += f.hour < 12 ? "am" : "pm"; break;
      case 'B': out += kMonthNames[f.month - 1]; break;
      case 'b':
      case 'h': out += kMonthNames[f.month - 1].substr(0, 3); break;
      case 'A': out += kWeekdayNames[f.weekday - 1]; break;
      case 'a': out += kWeekdayNames[f.weekday - 1].substr(0, 3); break;
      case 'u': pad(out, f.weekday, 1); break;
      case 'w': pad(out, f.weekday % 7, 1); break;
      // The count of seconds since the epoch is the same in every zone, so the offset is not added
      // here.
      case 's': out += std::to_string(s.secs); break;
      case 'z': write_offset(out, zone.offset, false); break;
      case 'Z': out += zone.name; break;
      // The composite letters expand to fixed specifications made up of letters handled in this
      // same switch, so their results need no check.
      case 'T': format_spec(out, "%H:%M:%S", s, zone); break;
      case 'R': format_spec(out, "%H:%M", s, zone); break;
      case 'F': format_spec(out, "%Y-%m-%d", s, zone); break;
      case 'D':
      case 'x': format_spec(out, "%m/%d/%y", s, zone); break;
      case 'X': format_spec(out, "%H:%M:%S", s, zone); break;
      case 'r': format_spec(out, "%I:%M:%S %p", s, zone); break;
      case 'c': format_spec(out, "%a %b %e %H:%M:%S %Y", s, zone); break;
      case '+':
        format_spec(out, "%Y-%m-%dT%H:%M:%S%.f", s, zone);
        write_offset(out, zone.offset, true);
        break;
      case '%': out += '%'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: return false;
    }
  }
  return true;
}

// ---- Reading ----

struct Parsed {
  // Each field stays empty until a format letter reads it, which lets resolve_fields tell a
  // missing value from a zero. Ranges are checked one field at a time while reading; whether the
  // fields fit together is decided later.
  std::optional<std::int64_t> year, year_div, year_mod, iso_year, iso_year_mod, timestamp;
  std::optional<unsigned> month, day, ordinal, iso_week, hour, hour12, minute, second, weekday;
  std::optional<std::uint32_t> nanos;
  std::optional<bool> pm;
  std::optional<std::int32_t> offset;
  std::optional<std::string> zone_word;
};

// A cursor over the input text. It holds a view, so the text must outlive the reader. The position
// never passes the end, which rest() and the length checks rely on; callers must test done()
// before peek() and must know the remaining length before skip().
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  // Tells input that ended too early from input with a wrong character, for the error that the
  // caller reports.
  Kind short_or_invalid() const { return done() ? Kind::TooShort : Kind::Invalid; }
  bool done() const { return p_ >= t_.size(); }
  char peek() const { return t_[p_]; }
  std::string_view rest() const { return t_.substr(p_); }
  void skip(std::size_t n) { p_ += n; }
  void skip_spaces() {
    while (!done() && std::isspace(static_cast<unsigned char>(peek()))) ++p_;
  }

  // 1..max_digits decimal digits; when `signed_`, an optional sign, after which up to
  // `signed_digits` digits are read.
  std::expected<std::int64_t, Kind> number(int max_digits, bool signed_ = false, int signed_digits = 0) {
    bool neg = false;
    if (signed_ && !done() && (peek() == '+' || peek() == '-')) {
      neg = peek() == '-';
      ++p_;
      // A sign changes the limit: "20240131" under "%Y%m%d" stops after 2024, while "+12024" is
      // read whole as one year.
      if (signed_digits > 0) max_digits = signed_digits;
    }
    std::int64_t v = 0;
    int n = 0;
    while (!done() && n < max_digits && std::isdigit(static_cast<unsigned char>(peek()))) {
      // The largest limit used is 18 digits, for %s, and a value of that length fits in 64 bits,
      // so the sum needs no overflow check.
      v = v * 10 + (peek() - '0');
      ++p_;
      ++n;
    }
    if (n == 0) return std::unexpected(short_or_invalid());
    return neg ? -v : v;
  }

  // Digits after a "."; more than nine are read and dropped.
  std::expected<std::uint32_t, Kind> fraction_digits() {
    std::uint32_t v = 0;
    int n = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(peek()))) {
      // The counter goes on past nine although the digits are no longer added, so v stays below
      // one billion and the scaling loop does nothing for long fractions.
      if (n < 9) v = v * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++p_;
      ++n;
    }
    if (n == 0) return std::unexpected(short_or_invalid());
    // Scales a short fraction to nanoseconds: "5" is multiplied by ten eight times and becomes
    // 500000000, half a second.
    for (; n < 9; ++n) v *= 10;
    return v;
  }

  std::expected<void, Kind> literal(char c) {
    if (done()) return std::unexpected(Kind::TooShort);
    if (peek() != c) return std::unexpected(Kind::Invalid);
    ++p_;
    return {};
  }

  // "+hh:mm" or "+hhmm".
  std::expected<std::int32_t, Kind> offset() {
    if (done()) return std::unexpected(Kind::TooShort);
    if (peek() != '+' && peek() != '-') return std::unexpected(Kind::Invalid);
    const bool neg = peek() == '-';
    ++p_;
    // Needs exactly two digits, so "+5:30" is refused. The colon between the two calls is
    // optional, and "+0530" and "+05:30" both give 5 * 3600 + 30 * 60 = 19800.
    auto two = [&]() -> std::expected<std::int32_t, Kind> {
      if (t_.size() - p_ < 2) return std::unexpected(Kind::TooShort);
      if (!std::isdigit(static_cast<unsigned char>(t_[p_])) || !std::isdigit(static_cast<unsigned char>(t_[p_ + 1])))
        return std::unexpected(Kind::Invalid);
      const std::int32_t v = (t_[p_] - '0') * 10 + (t_[p_ + 1] - '0');
      p_ += 2;
      return v;
    };
    auto h = two();
    if (!h) return std::unexpected(h.error());
    if (!done() && peek() == ':') ++p_;
    auto m = two();
    if (!m) return std::unexpected(m.error());
    if (*h > 23 || *m > 59) return std::unexpected(Kind::OutOfRange);
    const std::int32_t secs = *h * 3600 + *m * 60;
    return neg ? -secs : secs;
  }

  // A name from `names` (case-insensitive), full or its first three letters; its index.
  std::expected<unsigned, Kind> name(std::span<const std::string_view> names) {
    for (unsigned i = 0; i < names.size(); ++i) {
      // The full name goes first; otherwise "March" would match as "Mar" and leave "ch" for the
      // next part of the format. For the two-letter AM and PM, the try with length 3 stops at a
      // mismatch within two letters, since a text matching both has already returned, and so never
      // reads past the name.
      for (std::size_t len : {names[i].size(), std::size_t{3}}) {
        if (rest().size() < len) continue;
        bool eq = true;
        for (std::size_t k = 0; k < len && eq; ++k) {
          eq = std::tolower(static_cast<unsigned char>(rest()[k])) ==
               std::tolower(static_cast<unsigned char>(names[i][k]));
        }
        if (eq) {
          p_ += len;
          return i;
        }
      }
    }
    return std::unexpected(short_or_invalid());
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;
};

template <class T>
std::expected<void, Kind> set(std::optional<T>& field, T v) {
  // A field may be given twice if both values agree, for example "%m %B" with "03 March"; "03
  // April" is a contradiction and fails.
  if (field && *field != v) return std::unexpected(Kind::Impossible);
  field = v;
  return {};
}

template <class T>
std::expected<void, Kind> set_ranged(std::optional<T>& field, std::int64_t v, std::int64_t lo, std::int64_t hi) {
  // The range is tested on the signed 64-bit value, before the cast to a narrower or unsigned type
  // could change it.
  if (v < lo || v > hi) return std::unexpected(Kind::OutOfRange);
  return set(field, static_cast<T>(v));
}

// Returns the error of a step from the enclosing function, or carries on. The do-while form makes
// it a single statement, so it can stand before a break in a switch.
#define ZQL_DATE_TRY(expr)                                       \
  do {                                                           \
    auto zql_date_r = (expr);                                    \
    if (!zql_date_r) return std::unexpected(zql_date_r.error()); \
  } while (0)

// Declared ahead because the two functions call each other: parse_rfc3339 reads its date and time
// through parse_spec, which calls it for "%+".
std::expected<void, Kind> parse_spec(Reader& r, std::string_view spec, Parsed& p);

// "%+": date, "T"/"t"/space, time with an optional fraction, optional spaces, then "UTC", "Z" or
// an offset.
std::expected<void, Kind> parse_rfc3339(Reader& r, Parsed& p) {
  ZQL_DATE_TRY(parse_spec(r, "%Y-%m-%d", p));
  if (r.done()) return std::unexpected(Kind::TooShort);
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') return std::unexpected(Kind::Invalid);
  r.skip(1);
  ZQL_DATE_TRY(parse_spec(r, "%H:%M:%S%.f", p));
  r.skip_spaces();
  // The zone is required in this form, so a date and time that end here are too short.
  if (r.done()) return std::unexpected(Kind::TooShort);
  std::string_view rest = r.rest();
  if (rest.size() >= 3 && std::tolower(static_cast<unsigned char>(rest[0])) == 'u' &&
      std::tolower(static_cast<unsigned char>(rest[1])) == 't' &&
      std::tolower(static_cast<unsigned char>(rest[2])) == 'c') {
    r.skip(3);
    // "UTC" and "Z" are stored as a numeric offset and not as a zone word, so str_to_stamp never
    // looks them up in the database.
    return set(p.offset, std::int32_t{0});
  }
  if (rest[0] == 'Z' || rest[0] == 'z') {
    r.skip(1);
    return set(p.offset, std::int32_t{0});
  }
  auto off = r.offset();
  if (!off) return std::unexpected(off.error());
  return set(p.offset, *off);
}

// Reads the text along the format and adds to p. Nested calls for composite letters share the same
// reader and fields, so they continue where the outer call stands. It does not check that the text
// is used up; str_to_stamp does that after the outermost call.
std::expected<void, Kind> parse_spec(Reader& r, std::string_view spec, Parsed& p) {
  for (std::size_t i = 0; i < spec.size();) {
    const char c = spec[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      // White space in the format matches any amount in the text, including none, so "%Y %m" also
      // reads "202401".
      r.skip_spaces();
      ++i;
      continue;
    }
    if (c != '%') {
      ZQL_DATE_TRY(r.literal(c));
      ++i;
      continue;
    }
    if (++i >= spec.size()) return std::unexpected(Kind::BadFormat);
    const char d = spec[i++];
    if (d == '.' || (d >= '0' && d <= '9')) {
      const bool dot = d == '.';
      int digits = 0;
      if (dot && i < spec.size() && spec[i] >= '0' && spec[i] <= '9') digits = spec[i++] - '0';
      if (!dot) digits = d - '0';
      if (i >= spec.size() || spec[i] != 'f') return std::unexpected(Kind::BadFormat);
      ++i;
      // The count is checked for form but does not limit the reading: "%.3f" given ".123456" takes
      // all six digits.
      if (digits != 0 && digits != 3 && digits != 6 && digits != 9) return std::unexpected(Kind::BadFormat);
      if (dot) {
        // An optional "." and its digits.
        if (r.done() || r.peek() != '.') continue;
        // Without a dot in the text the field stays empty and reading goes on, but once the dot is
        // there at least one digit must follow.
        r.skip(1);
      }
      auto n = r.fraction_digits();
      if (!n) return std::unexpected(n.error());
      ZQL_DATE_TRY(set(p.nanos, *n));
      continue;
    }
    if (d == ':') {
      if (i >= spec.size() || spec[i] != 'z') return std::unexpected(Kind::BadFormat);
      ++i;
      auto off = r.offset();
      if (!off) return std::unexpected(off.error());
      ZQL_DATE_TRY(set(p.offset, *off));
      continue;
    }
    switch (d) {
      case 'Y': {
        // Four digits at most, so that "%Y%m%d" reads; a signed year may be longer.
        auto n = r.number(4, true, 9);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set_ranged(p.year, *n, kMinYear, kMaxYear));
        break;
      }
      case 'G': {
        auto n = r.number(4, true, 9);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set_ranged(p.iso_year, *n, kMinYear, kMaxYear));
        break;
      }
      case 'y':
      case 'g':
      case 'C': {
        auto n = r.number(2);
        if (!n) return std::unexpected(n.error());
        // Only the two digits are kept here. Which century they belong to is settled in
        // resolve_fields, after a possible %C has been read.
        ZQL_DATE_TRY(set_ranged(d == 'y' ? p.year_mod : d == 'g' ? p.iso_year_mod : p.year_div, *n, 0, 99));
        break;
      }
      case 'V': {
        auto n = r.number(2);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set_ranged(p.iso_week, *n, 1, 53));
        break;
      }
      case 'm':
      case 'd':
      case 'e':
      case 'H':
      case 'k':
      case 'I':
      case 'l':
      case 'M':
      case 'S': {
        // These are the letters that format_spec pads with a space, as in " 5", so the padding is
        // skipped before the number.
        if (d == 'e' || d == 'k' || d == 'l') r.skip_spaces();
        auto n = r.number(2);
        if (!n) return std::unexpected(n.error());
        switch (d) {
          case 'm': ZQL_DATE_TRY(set_ranged(p.month, *n, 1, 12)); break;
          case 'd':
          case 'e': ZQL_DATE_TRY(set_ranged(p.day, *n, 1, 31)); break;
          case 'H':
          case 'k': ZQL_DATE_TRY(set_ranged(p.hour, *n, 0, 23)); break;
          case 'I':
          case 'l': ZQL_DATE_TRY(set_ranged(p.hour12, *n, 1, 12)); break;
          case 'M': ZQL_DATE_TRY(set_ranged(p.minute, *n, 0, 59)); break;
          // 60 is allowed for a leap second, at any minute; resolve_fields gives it its stored
          // form.
          default: ZQL_DATE_TRY(set_ranged(p.second, *n, 0, 60)); break;
        }
        break;
      }
      case 'j': {
        auto n = r.number(3);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set_ranged(p.ordinal, *n, 1, 366));
        break;
      }
      case 'f': {
        auto n = r.fraction_digits();
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set(p.nanos, *n));
        break;
      }
      case 's': {
        // The full value is accepted here and its calendar range is tested in str_to_stamp.
        auto n = r.number(18, true);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set(p.timestamp, *n));
        break;
      }
      case 'p':
      case 'P': {
        static const auto kAmPm = std::to_array<std::string_view>({"AM", "PM"});
        std::string_view rest = r.rest();
        if (rest.size() < 2) return std::unexpected(r.done() ? Kind::TooShort : Kind::Invalid);
        auto n = r.name(kAmPm);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set(p.pm, *n == 1));
        break;
      }
      case 'B':
      case 'b':
      case 'h': {
        auto n = r.name(kMonthNames);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set(p.month, *n + 1));
        break;
      }
      case 'A':
      case 'a': {
        auto n = r.name(kWeekdayNames);
        if (!n) return std::unexpected(n.error());
        ZQL_DATE_TRY(set(p.weekday, *n + 1));
        break;
      }
      case 'u':
      case 'w': {
        auto n = r.number(1);
        if (!n) return std::unexpected(n.error());
        if (d == 'u') {
          ZQL_DATE_TRY(set_ranged(p.weekday, *n, 1, 7));
        } else {
          // Sunday is 0 under %w but 7 in the stored field, the numbering that %u, the day names
          // and resolve_fields share.
          ZQL_DATE_TRY(set_ranged(p.weekday, *n == 0 ? 7 : *n, 1, 7));
        }
        break;
      }
      case 'z': {
        auto off = r.offset();
        if (!off) return std::unexpected(off.error());
        ZQL_DATE_TRY(set(p.offset, *off));
        break;
      }
      case 'Z': {
        // The zone word: the run of non-space characters.
        std::string_view rest = r.rest();
        std::size_t n = 0;
        while (n < rest.size() && !std::isspace(static_cast<unsigned char>(rest[n]))) ++n;
        if (n == 0) return std::unexpected(r.short_or_invalid());
        // The word runs up to the next space, so a literal placed directly after %Z in the format
        // is swallowed with it. The first word is kept; a later one is read but not compared.
        // Looking the zone up is left to str_to_stamp.
        if (!p.zone_word) p.zone_word = std::string(rest.substr(0, n));
        r.skip(n);
        break;
      }
      case 'T': ZQL_DATE_TRY(parse_spec(r, "%H:%M:%S", p)); break;
      case 'R': ZQL_DATE_TRY(parse_spec(r, "%H:%M", p)); break;
      case 'F': ZQL_DATE_TRY(parse_spec(r, "%Y-%m-%d", p)); break;
      case 'D':
      case 'x': ZQL_DATE_TRY(parse_spec(r, "%m/%d/%y", p)); break;
      case 'X': ZQL_DATE_TRY(parse_spec(r, "%H:%M:%S", p)); break;
      case 'r': ZQL_DATE_TRY(parse_spec(r, "%I:%M:%S %p", p)); break;
      case 'c': ZQL_DATE_TRY(parse_spec(r, "%a %b %e %H:%M:%S %Y", p)); break;
      case '+': ZQL_DATE_TRY(parse_rfc3339(r, p)); break;
      case '%': ZQL_DATE_TRY(r.literal('%')); break;
      case 'n':
      case 't': r.skip_spaces(); break;
      default: return std::unexpected(Kind::BadFormat);
    }
  }
  return {};
}

// The local date-time (seconds on the local clock since the epoch) and the nanoseconds that the
// parsed fields give, with the defaults filled in.
struct LocalTime {
  std::int64_t secs;
  std::uint32_t nanos;
};

// Missing parts default to the start of 1970: "10:30" under "%H:%M" gives 37800 seconds. The date
// comes from the most specific source present, first week, then day of the year, then month and
// day.
std::expected<LocalTime, Kind> resolve_fields(const Parsed& p) {
  std::int64_t year = 1970;
  if (p.year) {
    // A full year wins over its parts, which are not compared with it. Without one, the century
    // defaults to 20, so "99" under %y means 20 * 100 + 99 = 2099, and a lone %C of 19 means 1900.
    year = *p.year;
  } else if (p.year_div || p.year_mod) {
    year = p.year_div.value_or(20) * 100 + p.year_mod.value_or(0);
  } else if (p.iso_year || p.iso_year_mod) {
    // A week-based year alone stands for the calendar year it mostly covers.
    year = p.iso_year ? *p.iso_year : 2000 + *p.iso_year_mod;
  }
  std::int64_t days;
  if (p.iso_week) {
    // A week-based date needs its year and the day of the week.
    std::optional<std::int64_t> iso_year = p.iso_year;
    if (!iso_year && (p.year_div || p.iso_year_mod))
      iso_year = p.year_div.value_or(20) * 100 + p.iso_year_mod.value_or(0);
    // A plain calendar year from %Y does not serve here, since around New Year it can differ from
    // the week-based year.
    if (!iso_year || !p.weekday) return std::unexpected(Kind::NotEnough);
    const std::int64_t monday = iso_week1_monday(*iso_year);
    // The distance between two first Mondays is 52 or 53 whole weeks, which refuses week 53 in a
    // short year.
    const std::int64_t weeks = (iso_week1_monday(*iso_year + 1) - monday) / 7;
    if (*p.iso_week > weeks) return std::unexpected(Kind::OutOfRange);
    // For week 53, day 5 of 2020, the first Monday is 2019-12-30; 52 * 7 + 4 days later is
    // 2021-01-01.
    days = monday + (*p.iso_week - 1) * 7 + (*p.weekday - 1);
    const Civil c = civil_from_days(days);
    // Calendar fields given next to the week must describe the same day. The comparison is with
    // the computed date, because that may lie in a neighbouring year.
    if ((p.year && *p.year != c.year) || (p.month && *p.month != c.month) || (p.day && *p.day != c.day))
      return std::unexpected(Kind::Impossible);
  } else if (p.ordinal) {
    const bool leap = last_day_of_month(year, 2) == 29;
    if (*p.ordinal > (leap ? 366u : 365u)) return std::unexpected(Kind::OutOfRange);
    // Day numbers of the year start at 1, hence the subtraction: day 60 of 2024 is February 29th.
    days = days_from_civil(year, 1, 1) + *p.ordinal - 1;
    const Civil c = civil_from_days(days);
    if ((p.month && *p.month != c.month) || (p.day && *p.day != c.day)) return std::unexpected(Kind::Impossible);
  } else {
    const unsigned month = p.month.value_or(1);
    const unsigned day = p.day.value_or(1);
    if (day > last_day_of_month(year, month)) return std::unexpected(Kind::OutOfRange);
    days = days_from_civil(year, month, day);
  }
  if (p.weekday) {
    // The weekday does not choose the day, except in a week-based date; it must agree with the one
    // computed. Adding 3 accounts for day 0 being a Thursday.
    const unsigned wd = static_cast<unsigned>(((days % 7) + 7 + 3) % 7) + 1;
    if (wd != *p.weekday) return std::unexpected(Kind::Impossible);
  }
  unsigned hour = 0;
  if (p.hour) {
    hour = *p.hour;
    // The 24-hour field takes precedence over the 12-hour one, and an AM or PM next to it has to
    // agree: 13 with AM is refused.
    if (p.pm && (*p.pm != (hour >= 12))) return std::unexpected(Kind::Impossible);
  } else if (p.hour12) {
    // The remainder makes 12 AM hour 0 and 12 PM hour 12. Without AM or PM the morning is assumed.
    hour = *p.hour12 % 12 + (p.pm.value_or(false) ? 12 : 0);
  } else if (p.pm.value_or(false)) {
    // PM needs an hour to apply to. AM alone is accepted, as it agrees with the default hour 0.
    return std::unexpected(Kind::Impossible);
  }
  std::uint32_t nanos = p.nanos.value_or(0);
  unsigned second = p.second.value_or(0);
  // A day has 86400 seconds in this arithmetic, so second 60 has no number of its own. It is kept
  // as second 59 with a billion nanoseconds added: 23:59:60.5 carries 1500000000.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  return LocalTime{days * kSecsPerDay + hour * 3600 + p.minute.value_or(0) * 60 + second, nanos};
}

EvalError invalid_zone(std::string_view what, std::string_view zone) {
  return EvalError::parsing_error(std::string(what), std::string(zone), "Invalid time zone");
}

}  // namespace

// ---- Calendar ----

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before. For 1970-01-01 this gives y = 1969, era 4, year 369 of the era, day 306 of
  // the year and day 135080 of the era; 4 * 146097 + 135080 - 719468 = 0. The month must be 1 to
  // 12.
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // The inverse of days_from_civil. The leap days are taken out before dividing by 365: for day
  // 135080 of an era, 135080 - 92 + 3 - 0 = 134991, and 134991 / 365 = 369. The last term keeps
  // the final day of an era, a leap day, from counting as a year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // The month count starts in March, so January and February go back to the following calendar
  // year.
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

unsigned last_day_of_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked. Century years are leap only when
  // divisible by 400: 2000 is, 1900 is not.
  if (m != 2) return kDays[m - 1];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return leap ? 29 : 28;
}

bool in_range(std::int64_t secs) {
  static const std::int64_t lo = days_from_civil(kMinYear, 1, 1) * kSecsPerDay;
  static const std::int64_t hi = days_from_civil(kMaxYear + 1, 1, 1) * kSecsPerDay;
  // The upper bound is the first second after kMaxYear and is excluded, so the whole of that last
  // year counts.
  return secs >= lo && secs < hi;
}

Fields fields_of(Stamp s, std::int32_t offset) {
  const std::int64_t local = s.secs + offset;
  // Rounding down keeps the second of the day in 0 to 86399 before the epoch too. Instant 0 at
  // offset -3600 is local -3600, which is day -1 and second 82800: 23:00 on Wednesday, 1969-12-31.
  const std::int64_t days = floor_div(local, kSecsPerDay);
  const std::int64_t sod = local - days * kSecsPerDay;
  const Civil c = civil_from_days(days);
  // 1970-01-01 was a Thursday.
  const unsigned weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7) + 1;
  return Fields{c.year,
                c.month,
                c.day,
                static_cast<unsigned>(sod / 3600),
                static_cast<unsigned>(sod / 60 % 60),
                static_cast<unsigned>(sod % 60),
                s.nanos,
                weekday};
}

// The month must be 1 to 12. The view points into the static table and stays valid.
std::string_view month_name(unsigned month) { return kMonthNames[month - 1]; }

// The nanoseconds count forward also before the epoch: second -1 with 999000000 gives -1000 + 999
// = -1. Parts of a millisecond are dropped, and a leap second lands in the milliseconds of the
// next second.
std::int64_t epoch_millis(Stamp s) { return s.secs * 1000 + s.nanos / 1'000'000; }

Stamp stamp_from_millis(std::int64_t ms) {
  // Rounding down keeps the nanoseconds from going negative: -1 ms becomes second -1 and (-1 +
  // 1000) * 1000000 = 999000000.
  const std::int64_t secs = floor_div(ms, 1000);
  return Stamp{secs, static_cast<std::uint32_t>((ms - secs * 1000) * 1'000'000)};
}

types::Value epoch_value(Stamp s) { return types::Value(epoch_millis(s)); }

// ---- Zones ----

std::optional<std::int32_t> zone_name_offset(std::string_view name, std::int64_t secs) {
  // Only names that find_zone knows are read here; offsets such as "+01:00" and abbreviations are
  // for utc_to_fixed.
  if (const auto* z = find_zone(name)) return offset_at(z, secs);
  return std::nullopt;
}
std::int32_t zone_offset(const ::date::time_zone* zone, std::int64_t secs) { return offset_at(zone, secs); }
bool is_local_word(std::string_view text) { return is_local(text); }
std::int32_t local_offset(std::int64_t secs) { return offset_at(local_zone(), secs); }

std::string offset_text(std::int32_t offset) {
  std::string out;
  write_offset(out, offset, true);
  return out;
}

std::optional<std::int32_t> parse_offset_text(std::string_view text) {
  Reader r(text);
  auto off = r.offset();
  // The whole text has to be an offset, so anything left after the minutes refuses it.
  if (!off || !r.done()) {
    // The reader takes ":" only; a space between hours and minutes is accepted too.
    if (text.size() == 6 && text[3] == ' ') {
      std::string joined(text);
      joined[3] = ':';
      // The second reader views joined, which therefore has to live until the result has been
      // taken.
      Reader r2(joined);
      auto off2 = r2.offset();
      if (off2 && r2.done()) return *off2;
    }
    return std::nullopt;
  }
  return *off;
}

const ::date::time_zone* tz_from_abbreviation(std::string_view abbreviation) {
  // Built once: the first zone, in name order, for every abbreviation in use on 1970-01-01.
  static const std::map<std::string, const ::date::time_zone*, std::less<>> table = [] {
    std::map<std::string, const ::date::time_zone*, std::less<>> t;
    // If the database cannot be read, the table keeps what it has so far and is not built again,
    // and further abbreviations are reported as unknown.
    try {
      const auto& db = ::date::get_tzdb();
      std::vector<const ::date::time_zone*> zones;
      for (const auto& z : db.zones) zones.push_back(&z);
      std::sort(zones.begin(), zones.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
      // emplace leaves an existing entry alone, so the sort by name decides which zone an
      // abbreviation shared by several gets.
      for (const auto* z : zones) t.emplace(info_at(z, 0).abbrev, z);
    } catch (const std::exception&) {
    }
    return t;
  }();
  // The search is case-sensitive and gives a zone, not an offset. The caller asks that zone for
  // the offset at its own instant, which can differ from the one in force in 1970.
  auto it = table.find(abbreviation);
  return it == table.end() ? nullptr : it->second;
}

std::expected<std::int32_t, EvalError> utc_to_fixed(Stamp s, std::string_view zone) {
  // The order matters: a text that is both a database name and an abbreviation is taken as the
  // name. Unlike stamp_to_str, there is no branch for the word "local".
  if (const auto* z = find_zone(zone)) return offset_at(z, s.secs);
  if (auto off = parse_offset_text(zone)) return *off;
  if (const auto* z = tz_from_abbreviation(zone)) return offset_at(z, s.secs);
  return std::unexpected(invalid_zone("date", zone));
}

// ---- Formats ----

std::string convert_format(std::string_view pattern) {
  // These complete patterns are tried before the tokens because they mean something else as a
  // whole: ".sss" here becomes "%.f", with as many digits as needed, while the token gives exactly
  // three.
  static constexpr std::pair<std::string_view, std::string_view> kWhole[] = {
      {"hh:mm:ss", "%T"},
      {"YYYY-MM-DD", "%F"},
      {"hh:mm:ss.sss", "%T%.f"},
      {"YYYY-MM-DD hh:mm:ss", "%F %T"},
      {"YYYY-MM-DDThh:mm:ss", "%FT%T"},
      {"YYYY-MM-DD hh:mm:ss.sss", "%F %T%.f"},
      {"YYYY-MM-DDThh:mm:ss.sss", "%FT%T%.f"},
      {"YYYY-MM-DD hh:mm:ss.sssTZD", "%+"},
      {"YYYY-MM-DDThh:mm:ss.sssTZD", "%+"},
  };
  for (const auto& [p, s] : kWhole) {
    if (pattern == p) return std::string(s);
  }
  // The first match wins, so longer tokens precede their own beginnings. Without ".ss" ahead of
  // ".s", the pattern "hh.mm.ss" would end in "%.fs" instead of ".%S". Case matters: "MM" is the
  // month and "mm" the minute.
  static constexpr std::pair<std::string_view, std::string_view> kTokens[] = {
      {"YYYY", "%Y"}, {"YY", "%y"},     {"MM", "%m"},   {"DD", "%d"},  {"CC", "%C"},  {"hh", "%H"},  {"mm", "%M"},
      {"ss", "%S"},   {".sss", "%.3f"}, {".ss", ".%S"}, {".s", "%.f"}, {"TZD", "%z"}, {"TZN", "%Z"}, {"TZ", "TZ"},
  };
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    bool matched = false;
    for (const auto& [tok, spec] : kTokens) {
      if (pattern.substr(i).starts_with(tok)) {
        out += spec;
        i += tok.size();
        matched = true;
        break;
      }
    }
    // Any other character is copied as it stands, so "DD/MM/YY" becomes "%d/%m/%y".
    if (!matched) out += pattern[i++];
  }
  return out;
}

std::string choose_format(std::optional<std::string_view> format) {
  if (!format || format->empty()) return "%+";
  // A single % anywhere marks the text as a % format, and its letter tokens are then not
  // translated.
  if (format->find('%') != std::string_view::npos) return std::string(*format);
  return convert_format(*format);
}

std::expected<Dated, EvalError> str_to_stamp(std::string_view text, std::optional<std::string_view> format) {
  const std::string spec = choose_format(format);
  Parsed p;
  Reader r(text);
  if (auto ok = parse_spec(r, spec, p); !ok) return std::unexpected(EvalError::from_datetime_parse_error(ok.error()));
  if (!r.done()) return std::unexpected(EvalError::from_datetime_parse_error(Kind::TooLong));
  if (p.timestamp) {
    // A timestamp already names an instant, so the other date and time fields are ignored. An
    // offset read with it is passed on as text but does not shift the seconds.
    const Stamp s{*p.timestamp, p.nanos.value_or(0)};
    if (!in_range(s.secs)) return std::unexpected(EvalError::from_datetime_parse_error(Kind::OutOfRange));
    return Dated{s, offset_text(p.offset.value_or(0))};
  }
  auto local = resolve_fields(p);
  if (!local) return std::unexpected(EvalError::from_datetime_parse_error(local.error()));
  // A numeric offset wins over a zone word, which is then not even looked up.
  if (!p.offset && p.zone_word) {
    const std::string& word = *p.zone_word;
    const ::date::time_zone* z = is_local(word) ? local_zone() : find_zone(word);
    if (!z) return std::unexpected(invalid_zone("date", word));
    // Here the seconds are clock time in the zone, so the database is asked by local time. A
    // mapped year serves only to find the offset; the instant below is made from the unmapped
    // seconds.
    const auto info = z->get_info(::date::local_seconds(std::chrono::seconds(tzdb_seconds(z, local->secs))));
    // A clock time skipped when clocks go forward has no instant, and is reported as an error of
    // the zone.
    if (info.result == ::date::local_info::nonexistent) return std::unexpected(invalid_zone("date", word));
    // In a repeated hour the earlier instant, the one of the period before the change.
    const Stamp s{local->secs - info.first.offset.count(), local->nanos};
    if (!in_range(s.secs)) return std::unexpected(EvalError::from_datetime_parse_error(Kind::OutOfRange));
    return Dated{s, word};
  }
  const std::int32_t offset = p.offset.value_or(0);
  // The offset is subtracted to get UTC: 12:00 at +02:00 becomes 10:00. The range is tested
  // afterwards, since the shift can move a time across either end.
  const Stamp s{local->secs - offset, local->nanos};
  if (!in_range(s.secs)) return std::unexpected(EvalError::from_datetime_parse_error(Kind::OutOfRange));
  return Dated{s, offset_text(offset)};
}

std::expected<Dated, EvalError> to_utc_stamp(std::string_view name, const types::Value& value,
                                             std::optional<std::string_view> format) {
  // The format applies to strings alone. Integers are milliseconds, whereas floating-point numbers
  // are seconds, so 1500 and 1.5 are the same instant.
  if (const std::string* s = value.if_string()) return str_to_stamp(*s, format);
  std::optional<std::int64_t> ms;
  if (const auto* u = value.if_u64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) ms = static_cast<std::int64_t>(*u);
  } else if (const auto* i = value.if_i64()) {
    ms = *i;
  } else if (const auto* f = value.if_f64()) {
    const double x = std::round(*f * 1000.0);  // halves away from zero
    // The bounds lie just inside the 64-bit range, as converting a larger or non-finite value to
    // an integer is undefined. Such values leave ms empty and end in the same error as an
    // unsupported type.
    if (std::isfinite(x) && x >= -9.2e18 && x <= 9.2e18) ms = static_cast<std::int64_t>(x);
  }
  if (ms) {
    const Stamp s = stamp_from_millis(*ms);
    if (in_range(s.secs)) return Dated{s, "UTC"};
  }
  return std::unexpected(EvalError::parsing_error(std::string(name), value.debug_string(), "Invalid type"));
}

std::expected<std::string, EvalError> stamp_to_str(Stamp s, std::optional<std::string_view> zone,
                                                   std::optional<std::string_view> format) {
  const std::string spec = choose_format(format);
  WriteZone wz{0, "+00:00"};
  if (zone) {
    // "local" names no zone of the database and no offset or abbreviation, so it is tried
    // first: looking it up there fails with an exception, which every request record paid.
    if (is_local(*zone)) {
      wz = WriteZone{offset_at(local_zone(), s.secs), "local"};
    } else if (const auto* z = find_zone(*zone)) {
      wz = WriteZone{offset_at(z, s.secs), std::string(*zone)};
    } else if (auto off = parse_offset_text(*zone)) {
      // The name is written anew from the offset, so "+0530" shows as "+05:30" under %Z.
      wz = WriteZone{*off, offset_text(*off)};
    } else if (const auto* a = tz_from_abbreviation(*zone)) {
      const auto info = info_at(a, s.secs);
      // The abbreviation written is the one in force at the instant, which can differ from the one
      // asked for, for instance in summer.
      wz = WriteZone{static_cast<std::int32_t>(info.offset.count()), info.abbrev};
    } else {
      return std::unexpected(invalid_zone("date", *zone));
    }
  }
  std::string out;
  if (!format_spec(out, spec, s, wz)) {
    return std::unexpected(EvalError::parsing_error("date", spec, "Invalid format string"));
  }
  return out;
}

std::string local_rfc3339_millis(std::int64_t ms) {
  const Stamp s = stamp_from_millis(ms);
  // The text of the second and where the fraction goes into it, kept per thread: within one
  // second (and one zone) only the milliseconds differ.
  struct Second {
    std::int64_t secs = 0;
    const ::date::time_zone* zone = nullptr;
    std::string text;
    std::size_t fraction_at = 0;
  };
  thread_local Second kept;
  const ::date::time_zone* zone = local_zone();
  // An empty text marks that nothing is kept yet; without that test the default second 0 could
  // pass for a stored one. The zone is compared too, so a change of the system's setting takes
  // effect within the same second.
  if (kept.text.empty() || kept.secs != s.secs || kept.zone != zone) {
    const WriteZone wz{offset_at(zone, s.secs), "local"};
    std::string whole;
    std::string first_milli;
    // The second is written once without a fraction and once with one millisecond, which must add
    // exactly four characters, as in ".001". If it does not, nothing is kept and the text is
    // written the long way.
    if (!format_spec(whole, "%+", Stamp{s.secs, 0}, wz) || !format_spec(first_milli, "%+", Stamp{s.secs, 1'000'000}, wz) ||
        first_milli.size() != whole.size() + 4) {
      kept.text.clear();
      auto text = stamp_to_str(s, "local", "%+");
      return text ? std::move(*text) : std::string();
    }
    // The two texts first differ where one has the dot and the other the sign of the offset, and
    // that is the place for the fraction.
    std::size_t at = 0;
    while (at < whole.size() && whole[at] == first_milli[at]) ++at;
    kept = Second{s.secs, zone, std::move(whole), at};
  }
  const auto milli = static_cast<unsigned>(s.nanos / 1'000'000);
  // A whole second has no fraction in "%+" output, so the kept text is already the answer.
  // Otherwise three digits are always written: 7 becomes ".007".
  if (milli == 0) return kept.text;
  std::string out;
  out.reserve(kept.text.size() + 4);
  out.append(kept.text, 0, kept.fraction_at);
  out += '.';
  out += static_cast<char>('0' + milli / 100);
  out += static_cast<char>('0' + milli / 10 % 10);
  out += static_cast<char>('0' + milli % 10);
  out.append(kept.text, kept.fraction_at);
  return out;
}

#undef ZQL_DATE_TRY

}  // namespace zelto::zql_shared::functions::date
