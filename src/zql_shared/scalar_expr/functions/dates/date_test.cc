/*
 * Checks the date functions the way a caller meets them: a call goes by name through the function
 * registry, and its value, missing result or error becomes one text to compare. Hand-written
 * tables pin single cases, error wording included. The oracle tests further down build input lines
 * from a fixed set of instants, compute the answers here, feed the same lines to a Python script
 * and compare the two outputs in step. That pairing works only while input lines and answers are
 * appended in the same order. The clock tests depend on the time source, which one of them
 * replaces for a while and then restores.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "fmt/format.h"
#include "test_support/run.h"
#include "time/backend.h"
#include "zql_shared/scalar_expr/functions/dates/date_time.h"
#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {
namespace {

using types::Value;

// These wrappers fix the kind of a literal, and the expected texts name the kind as well. Integer
// results in the tables read U64 from zero upwards and I64 below it, so a row fails on the right
// number in the wrong kind.
EvalValue v(Value x) { return EvalValue(std::move(x)); }
EvalValue s(const char* t) { return EvalValue(Value(t)); }
EvalValue u(std::uint64_t n) { return EvalValue(Value::u64(n)); }
EvalValue i(std::int64_t n) { return EvalValue(Value::i64(n)); }
EvalValue f(double x) { return EvalValue(Value::f64(x)); }
// Missing and null are distinct here, and the first of them in argument order decides the result
// before the remaining arguments are checked. A date_cast of (N, M) gives Null, one of ("x", M)
// gives MISSING without reading "x", and date_add(M, "bogus", "x") gives MISSING despite the bad
// unit and count.
const EvalValue M = EvalValue::missing();
const EvalValue N = EvalValue(Value::null());

// Strings as their text, arrays of them in brackets, other values in their debug form; errors as
// "ERR " and their display text.
std::string show_value(const Value& x) {
  // A string comes back bare, while error messages quote their arguments in debug form, as in
  // String("x"). Expected texts differ between the two for that reason.
  if (const auto* t = x.if_string()) return *t;
  // Elements go through this same function, so a range of numbers reads "[U64(0), U64(1000)]" and
  // a range of formatted texts reads "[00, 12]", with no quotes inside.
  if (const auto* a = x.if_array()) {
    std::string out = "[";
    for (std::size_t k = 0; k < a->size(); ++k) out += (k ? ", " : "") + show_value((*a)[k]);
    return out + "]";
  }
  return x.debug_string();
}

// Takes the arguments by value because evaluation consumes them; a table row passes a copy and can
// still print its own arguments when it fails. An unknown name, an error and a missing result are
// dealt with in that order before the value is read.
std::string call(std::string_view name, std::vector<EvalValue> args) {
  auto fn = FuncName::lookup(name, false);
  if (!fn) return "NO FUNCTION";
  // The final false lets functions without a fixed result run, which the clock cases need. With
  // true the same call to clock is refused, as the registry test shows.
  auto r = eval_function(*fn, std::move(args), nullptr, false);
  if (!r) return "ERR " + r.error().message();
  if (r->is_missing()) return "MISSING";
  return show_value(*r->get());
}

// One call and the exact text it must produce through call(), be that a value, MISSING or an error
// starting with "ERR ".
struct Case {
  const char* name;
  std::vector<EvalValue> args;
  std::string want;
};

// Uses a non-fatal check, so one wrong row does not hide those after it. The function name and
// arguments printed with a failure are what identify the row.
void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), c.want) << c.name << debug_string(c.args);
  }
}

TEST(DateFunctionsTest, RegistryEntries) {
  // The converter refuses a call outside these bounds, so a wrong one refuses valid calls or lets
  // through a call the function then misreads.
  struct Entry {
    const char* name;
    std::int32_t min, max;
  };
  const Entry entries[] = {{"clock", 0, 2},     {"date_add", 3, 5},    {"date_cast", 1, 2},  {"date_diff", 3, 3},
                           {"date_format", 2, 3}, {"date_part", 2, 2}, {"date_range", 4, 6}, {"date_sub", 3, 5},
                           {"date_trunc", 2, 2},  {"tz_offset", 1, 2}};
  for (const Entry& e : entries) {
    auto fn = FuncName::lookup(e.name, false);
    // Must be fatal, since the lines below read through the entry that was found.
    ASSERT_TRUE(fn) << e.name;
    // In this list clock alone counts as non-deterministic; the others depend on nothing but their
    // arguments.
    EXPECT_EQ(fn->deterministic, std::string_view(e.name) != "clock") << e.name;
    EXPECT_EQ(fn->min_args, e.min) << e.name;
    EXPECT_EQ(fn->max_args, e.max) << e.name;
  }
  // Lookup ignores case: "CLOCK" finds the entry, and the error below still spells the name in
  // lower case.
  auto clock = FuncName::lookup("CLOCK", false);
  ASSERT_TRUE(clock);
  // The final true forbids functions whose result may vary between calls, so clock must fail here
  // even though its argument list is valid.
  auto r = eval_function(*clock, {}, nullptr, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Inconsistent function \"clock\" is not permitted");
}

// Longer pattern words win over shorter ones, and letters that form no word stay literal: "YYY" is
// read as YY plus a plain Y and gives "%yY", and a single D or M is kept. The fraction depends on
// its context. ".sss" alone becomes "%.3f", which writes three digits even for zero, but as the
// tail of "hh:mm:ss.sss" it becomes "%.f", which writes nothing for a zero fraction.
TEST(DateFunctionsTest, PatternTranslation) {
  const std::pair<const char*, const char*> cases[] = {
      {"YYYY-MM-DD", "%F"},
      {"YYYY-MM-DDThh:mm:ss.sssTZD", "%+"},
      {"hh:mm:ss.sss", "%T%.f"},
      {"DD/MM/YY", "%d/%m/%y"},
      {"YYY", "%yY"},
      {"CCYY", "%C%y"},
      {"hh:mm.sss", "%H:%M%.3f"},
      {"ss.ss", "%S.%S"},
      {"ss.s", "%S%.f"},
      {"TZD TZN TZx T", "%z %Z TZx T"},
      {"D M h m s Y C .", "D M h m s Y C ."},
      {"é日 YYYY", "é日 %Y"},
  };
  for (const auto& [pattern, spec] : cases) EXPECT_EQ(date::convert_format(pattern), spec) << pattern;
}

// Whole numbers are milliseconds and floats are seconds, rounded to the nearest millisecond with
// halves away from zero: 1.2345 gives 1235 and -0.0005 gives -1. Text without a format needs a
// full timestamp with an offset, so "2024-03-05" alone is TooShort. With a format, fields left out
// fall back to the start of 1970 or of the year read: "14:07" gives 50820000, and "75" as YY is
// 2075-01-01. Incomplete fields are still refused, such as %p without an hour or an ISO week
// without a weekday.
TEST(DateFunctionsTest, Casting) {
  // Redundant fields must agree: 2024-03-05 is a Tuesday, so "Wed" beside it is Impossible. The
  // second argument of date_cast and tz_offset says how to read the text, but that of date_format
  // says how to write it. That is why "1700000000 +0200" with "%s %z" fails in date_format, which
  // reads its text as a full timestamp, while tz_offset reads the same pair as 120 minutes.
  run_table({
      {"date_cast", {s("2024-03-05T14:07:09Z")}, "U64(1709647629000)"},
      {"date_cast", {s("2024-03-05 14:07:09.5+01:00")}, "U64(1709644029500)"},
      {"date_cast", {s("2024-03-05t14:07:09.123456789 UTC")}, "U64(1709647629123)"},
      {"date_cast", {s("2024-03-05T14:07:09 -0130")}, "U64(1709653029000)"},
      {"date_cast", {s("2024-03-05T14:07:09")}, "ERR Error in date when parsing input: TooShort"},
      {"date_cast", {s("2024-03-05T14:07:09Zx")}, "ERR Error in date when parsing input: TooLong"},
      {"date_cast", {s("2024-03-05X14:07:09Z")}, "ERR Error in date when parsing input: Invalid"},
      {"date_cast", {s("2024-13-05T14:07:09Z")}, "ERR Error in date when parsing input: OutOfRange"},
      {"date_cast", {s("2023-02-29T14:07:09Z")}, "ERR Error in date when parsing input: OutOfRange"},
      {"date_cast", {s("1700000000"), s("%s")}, "U64(1700000000000)"},
      {"date_cast", {s("-1"), s("%s")}, "I64(-1000)"},
      {"date_format", {s("1700000000 +0200"), s("%s %z")}, "ERR Error in date when parsing input: Invalid"},
      {"tz_offset", {s("1700000000 +0200"), s("%s %z")}, "U64(120)"},
      {"date_cast", {s("05/03/24"), s("DD/MM/YY")}, "U64(1709596800000)"},
      {"date_cast", {s("75"), s("YY")}, "U64(3313526400000)"},
      {"date_cast", {s("19"), s("CC")}, "I64(-2208988800000)"},
      {"date_cast", {s("14:07"), s("hh:mm")}, "U64(50820000)"},
      {"date_cast", {s("2024-03-05 Europe/Paris"), s("YYYY-MM-DD TZN")}, "U64(1709593200000)"},
      {"date_cast", {s("2024-03-05 Mars/Base"), s("YYYY-MM-DD TZN")}, "ERR Error in date when parsing Mars/Base: Invalid time zone"},
      // A wall time that the zone skips does not exist; a repeated one is its earlier instant.
      {"date_cast", {s("2024-03-31 02:30 Europe/Paris"), s("%F %H:%M %Z")}, "ERR Error in date when parsing Europe/Paris: Invalid time zone"},
      {"date_cast", {s("2024-10-27 02:30 Europe/Paris"), s("%F %H:%M %Z")}, "U64(1729989000000)"},
      // An explicit offset wins over the zone word.
      {"date_cast", {s("2024-03-05 +0500 Europe/Paris"), s("%F %z %Z")}, "U64(1709578800000)"},
      {"date_cast", {s("05 PM"), s("%I %p")}, "U64(61200000)"},
      {"date_cast", {s("03/05/24 12:00:01 AM"), s("%x %r")}, "U64(1709596801000)"},
      {"date_cast", {s("PM"), s("%p")}, "ERR Error in date when parsing input: Impossible"},
      {"date_cast", {s("2024 March 5"), s("%Y %B %d")}, "U64(1709596800000)"},
      {"date_cast", {s("20240305"), s("YYYYMMDD")}, "U64(1709596800000)"},
      {"date_cast", {s("2024-W10-2"), s("%G-W%V-%u")}, "U64(1709596800000)"},
      {"date_cast", {s("2020-W53-7"), s("%G-W%V-%u")}, "U64(1609632000000)"},
      {"date_cast", {s("2021-W53-1"), s("%G-W%V-%u")}, "ERR Error in date when parsing input: OutOfRange"},
      {"date_cast", {s("24-W10 Tue"), s("%g-W%V %a")}, "U64(1709596800000)"},
      {"date_cast", {s("2024-W10"), s("%G-W%V")}, "ERR Error in date when parsing input: NotEnough"},
      {"date_cast", {s("2024-03-05 Wed"), s("%F %a")}, "ERR Error in date when parsing input: Impossible"},
      {"date_cast", {s("2024-065"), s("%Y-%j")}, "U64(1709596800000)"},
      {"date_cast", {s("2023-366"), s("%Y-%j")}, "ERR Error in date when parsing input: OutOfRange"},
      {"date_cast", {s("+10000-01-01T00:00:00Z")}, "U64(253402300800000)"},
      {"date_format", {u(253402300800000), s("")}, "+10000-01-01T00:00:00+00:00"},
      {"date_cast", {s("2024-03-05"), s("%Y-%m-%d %Q")}, "ERR Error in date when parsing input: BadFormat"},
      {"date_cast", {s("2024-03-05"), s("YYYY-MM-DD")}, "U64(1709596800000)"},
      {"date_cast", {s("")}, "ERR Error in date when parsing input: TooShort"},
      {"date_cast", {f(1.2345)}, "U64(1235)"},
      {"date_cast", {f(-0.0005)}, "I64(-1)"},
      {"date_cast", {i(-1)}, "I64(-1)"},
      {"date_cast", {u(100000000000000000)}, "ERR Error in date_cast when parsing U64(100000000000000000): Invalid type"},
      {"date_cast", {u(18446744073709551615ull)}, "ERR Error in date_cast when parsing U64(18446744073709551615): Invalid type"},
      {"date_cast", {f(1e300)}, "ERR Error in date_cast when parsing F64(1e+300): Invalid type"},
      {"date_cast", {v(Value(true))}, "ERR Function date_cast not supported on argument(s) [Bool(true)]"},
      {"date_cast", {M}, "MISSING"},
      {"date_cast", {N, M}, "Null"},
      {"date_cast", {s("x"), M}, "MISSING"},
      {"date_cast", {s("x"), u(1)}, "ERR Function date_cast not supported on argument(s) Invalid format"},
  });
}

// The optional third argument is a zone name or a whole number of minutes east of UTC: 330 turns
// midnight into 05:30, and -90 turns it into 22:30 of the day before. 1440 minutes, a full day, is
// out of range, and a float is refused even when it is whole. An empty format writes the full
// timestamp with its offset.
TEST(DateFunctionsTest, Formatting) {
  // Text input keeps its own offset and digits finer than a millisecond, and "%+" writes the
  // fraction in groups of three digits, so .25 becomes .250 and .000001 stays as it is. The clock
  // rows cover refusals and null only, because those results do not depend on the current time.
  // tz_offset answers in signed minutes, so -05:30 is -330, and it takes text only.
  run_table({
      {"date_format", {u(0), s("YYYY-MM-DD hh:mm:ss")}, "1970-01-01 00:00:00"},
      {"date_format", {u(0), s("")}, "1970-01-01T00:00:00+00:00"},
      {"date_format", {u(0), s("hh:mm"), u(330)}, "05:30"},
      {"date_format", {u(0), s("hh:mm"), i(-90)}, "22:30"},
      {"date_format", {u(0), s("TZD"), i(-90)}, "-0130"},
      {"date_format", {u(0), s("TZN"), s("America/New_York")}, "America/New_York"},
      {"date_format", {u(0), s("TZN")}, "UTC"},
      // Names are exact: old names that link to others resolve, other spellings do not.
      {"date_format", {u(0), s("hh TZN"), s("US/Eastern")}, "19 US/Eastern"},
      {"date_format", {u(0), s("hh TZN"), s("Asia/Calcutta")}, "05 Asia/Calcutta"},
      {"date_format", {u(0), s("hh"), s("europe/paris")}, "ERR Error in date when parsing europe/paris: Invalid time zone"},
      {"date_format", {u(0), s("TZN"), s("+0530")}, "+05:30"},
      {"date_format", {u(0), s("TZN"), s("local")}, "local"},
      // An abbreviation takes the zone that first used it; summer time writes that zone's own.
      {"date_format", {u(0), s("hh TZN"), s("EST")}, "19 EST"},
      {"date_format", {u(1704067200000), s("hh TZN"), s("AEST")}, "11 AEDT"},
      {"date_format", {u(1500), s(".sss")}, ".500"},
      {"date_format", {u(1500), s(".s")}, ".500"},
      {"date_format", {u(1000), s(".sss")}, ".000"},
      {"date_format", {u(1000), s(".s")}, ""},
      {"date_format", {u(0), s("%Y")}, "1970"},
      {"date_format", {u(0), s("%B %b %A %a %j %y %C")}, "January Jan Thursday Thu 001 70 19"},
      {"date_format", {s("2024-03-05T14:07:09.25+01:00"), s("%+")}, "2024-03-05T14:07:09.250+01:00"},
      {"date_format", {s("2024-03-05T14:07:09.000001Z"), s("%+")}, "2024-03-05T14:07:09.000001+00:00"},
      {"date_format", {i(-62135596800001), s("%+")}, "0000-12-31T23:59:59.999+00:00"},
      {"date_format", {i(-62198755200000), s("%F")}, "-0001-01-01"},
      {"date_format", {u(0), s("hh:mm"), u(1440)}, "ERR Function date_format not supported on argument(s) Invalid time zone"},
      {"date_format", {u(0), s("hh:mm"), f(60)}, "ERR Function date_format not supported on argument(s) Invalid time zone"},
      {"date_format", {u(0), s("x"), s("Nowhere")}, "ERR Error in date when parsing Nowhere: Invalid time zone"},
      {"date_format", {u(0), s("%Q")}, "ERR Error in date when parsing %Q: Invalid format string"},
      {"date_format", {u(0), u(1)}, "ERR Function date_format not supported on argument(s) Invalid format"},
      {"date_format", {s("2024-03-05"), s("x")}, "ERR Error in date when parsing input: TooShort"},
      {"date_format", {v(Value::array()), s("x")}, "ERR Function date_format not supported on argument(s) [Array([]), String(\"x\")]"},
      {"date_format", {u(0), N}, "Null"},
      {"date_format", {u(0), s("x"), M}, "MISSING"},
      {"clock", {u(5)}, "ERR Function clock not supported on argument(s) Invalid format"},
      {"clock", {s("x"), f(1)}, "ERR Function clock not supported on argument(s) Invalid time zone"},
      {"clock", {s("x"), N}, "Null"},
      {"tz_offset", {s("2024-03-05T14:07:09-05:30")}, "I64(-330)"},
      {"tz_offset", {s("2024-03-05T14:07:09Z")}, "U64(0)"},
      {"tz_offset", {s("2024-07-05 America/New_York"), s("%F %Z")}, "I64(-240)"},
      {"tz_offset", {s("2024-01-05 America/New_York"), s("%F %Z")}, "I64(-300)"},
      {"tz_offset", {s("2024-07-05 Asia/Kolkata"), s("%F %Z")}, "U64(330)"},
      {"tz_offset", {u(0)}, "ERR Function tz_offset not supported on argument(s) [U64(0)]"},
      {"tz_offset", {s("x"), i(3)}, "ERR Function tz_offset not supported on argument(s) Invalid format"},
  });
}

TEST(DateFunctionsTest, ClockReadsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto now = FuncName::lookup("clock", false);
  ASSERT_TRUE(now);
  auto r = eval_function(*now, {}, nullptr, false);
  // The success test comes first because the value may be read only after it. The if_u64 part also
  // pins the kind of the result.
  ASSERT_TRUE(r && r->get()->if_u64());
  // Five seconds of slack allow for a slow run between the two readings. Both are millisecond
  // counts small enough for a double to hold exactly.
  EXPECT_NEAR(static_cast<double>(*r->get()->if_u64()), static_cast<double>(before), 5000.0);
  // The time is cut down to whole days first, as the calendar type is built from a day count. The
  // year found this way is in UTC, so the call without a zone must write UTC too.
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  const std::string year = std::to_string(static_cast<int>(today.year()));
  EXPECT_EQ(call("clock", {s("YYYY")}), year);
  EXPECT_EQ(call("clock", {s("YYYY"), s("UTC")}), year);
}

TEST(DateFunctionsTest, ClockFollowsVirtualTime) {
  auto control = time::TimeControl::create();
  time::set_current_control(control);
  // The control starts at the epoch, so this moves it to 90 days and 5 hours after it: 90 * 86400
  // + 18000 seconds, or 7794000000 ms. January to March 1970 has 90 days, which makes it 1 April
  // 05:00 UTC and 10:30 in Kolkata, hence the hour 10.
  ASSERT_TRUE(control->set_now(control->now() + std::chrono::hours(24 * 90 + 5)));
  const std::string now = call("clock", {s("%F %H"), s("Asia/Kolkata")});
  const std::string millis = call("clock", {});
  // Both results are already held as text, so the control can go before they are compared. Left in
  // place, it would have later clock calls read virtual time.
  time::set_current_control(nullptr);
  EXPECT_EQ(now, "1970-04-01 10");
  EXPECT_EQ(millis, "U64(7794000000)");
}

// The kept text of a second must give, for every millisecond in it, what writing the instant
// afresh gives; seconds before the epoch and past year 9999 (a wider year field) included.
TEST(DateFunctionsTest, LocalTextOfMillisecondsMatchesWritingAfresh) {
  for (const std::int64_t second : {0LL, 1'766'880'000LL, -86'401LL, 253'402'300'800LL}) {
    for (std::int64_t milli = 0; milli < 1000; ++milli) {
      // Adding the milliseconds upwards from a negative second tests rounding down: second -86401
      // with 999 gives -86400001, which still belongs to second -86401. Division that rounds
      // toward zero would put it in -86400.
      const std::int64_t ms = second * 1000 + milli;
      const auto afresh = date::stamp_to_str(date::stamp_from_millis(ms), "local", "%+");
      ASSERT_TRUE(afresh);
      // Fatal, so that a wrong second stops at its first bad millisecond and does not report up to
      // a thousand of them.
      ASSERT_EQ(date::local_rfc3339_millis(ms), *afresh) << ms;
    }
  }
  // Going back to an earlier second is no reason to keep the later one.
  EXPECT_EQ(date::local_rfc3339_millis(1500), *date::stamp_to_str(date::stamp_from_millis(1500), "local", "%+"));
}

// Without a format, date_add and date_sub answer in the kind they were given: a number for a
// number, text in its own offset for text. Month and year steps clamp the day, so 31 January 2024
// plus one month is 29 February, reckoned in the written offset. Float counts are cut toward zero,
// making 1.9 days one day. Unit names have aliases such as mon, month and months but are
// case-sensitive.
TEST(DateFunctionsTest, Arithmetic) {
  // date_diff subtracts calendar fields for years and months, so one second across New Year counts
  // as 1. From days down it divides the elapsed time and rounds toward zero: -1500 ms is -1
  // second. date_trunc rounds down instead, taking -1 ms to -86400000 for a day. date_part reads
  // the fields as written, counts weekdays from Monday as 1, and holds a leap second as
  // milliseconds from 1000 upwards, hence 1500 for 60.5.
  run_table({
      {"date_add", {u(0), s("day"), u(1)}, "U64(86400000)"},
      {"date_sub", {u(0), s("ms"), u(1)}, "I64(-1)"},
      {"date_add", {u(0), s("Day"), u(1)}, "ERR Function date_add not supported on argument(s) Invalid part"},
      {"date_add", {u(0), s("day"), s("1")}, "ERR Function date_add not supported on argument(s) Invalid count"},
      {"date_add", {u(0), s("day"), f(1.9)}, "U64(86400000)"},
      {"date_add", {u(0), s("day"), f(-1.9)}, "I64(-86400000)"},
      {"date_add", {s("2024-01-31T10:00:00Z"), s("month"), u(1)}, "2024-02-29T10:00:00+00:00"},
      {"date_add", {s("2023-01-31T10:00:00Z"), s("months"), u(1)}, "2023-02-28T10:00:00+00:00"},
      {"date_add", {s("2024-02-29T00:00:00Z"), s("year"), u(1)}, "2025-02-28T00:00:00+00:00"},
      {"date_sub", {s("2024-03-31T00:00:00Z"), s("mon"), u(13)}, "2023-02-28T00:00:00+00:00"},
      {"date_add", {s("2024-01-31T23:30:00-05:00"), s("month"), u(1)}, "2024-02-29T23:30:00-05:00"},
      {"date_add", {u(0), s("hour"), u(2), s("hh:mm")}, "02:00"},
      {"date_add", {u(0), s("hour"), u(2), s("hh:mm"), i(-60)}, "01:00"},
      {"date_add", {s("2024-01-01T00:00:00Z"), s("day"), u(1), s(""), u(60)}, "2024-01-02T01:00:00+01:00"},
      {"date_add", {u(0), s("minutes"), i(-1), s("%+"), s("Europe/London")}, "1970-01-01T00:59:00+01:00"},
      // A count that is no duration is refused rather than ignored; a result beyond the calendar is MISSING.
      {"date_add", {u(0), s("hour"), f(1e17)}, "ERR Function date_add not supported on argument(s) Invalid count"},
      {"date_add", {u(0), s("seconds"), f(1e16)}, "ERR Function date_add not supported on argument(s) Invalid count"},
      {"date_add", {u(0), s("ms"), f(1e19)}, "ERR Function date_add not supported on argument(s) Invalid count"},
      {"date_sub", {u(0), s("day"), f(1e300)}, "ERR Function date_sub not supported on argument(s) Invalid count"},
      {"date_add", {u(0), s("seconds"), f(1e15)}, "MISSING"},
      {"date_add", {u(0), s("year"), u(300000)}, "MISSING"},
      {"date_add", {u(0), s("years"), f(1e12)}, "MISSING"},
      {"date_add", {u(0), s("ms"), f(9e18)}, "MISSING"},
      {"date_add", {M, s("bogus"), s("x")}, "MISSING"},
      {"date_add", {u(0), N, s("x")}, "Null"},
      {"date_add", {u(0), s("day"), u(1), s("x"), N}, "Null"},
      {"date_add", {u(0), s("day"), u(1), u(1)}, "ERR Function date_add not supported on argument(s) Invalid format"},
      {"date_add", {s("2024"), s("bogus"), u(1)}, "ERR Error in date when parsing input: TooShort"},
      {"date_add", {v(Value(false)), s("day"), u(1)}, "ERR Function date_add not supported on argument(s) [Bool(false), String(\"day\"), U64(1)]"},

      {"date_diff", {s("2024-01-01T00:00:00Z"), s("2023-12-31T23:59:59Z"), s("year")}, "U64(1)"},
      {"date_diff", {s("2024-01-01T00:00:00Z"), s("2023-12-31T23:59:59Z"), s("day")}, "U64(0)"},
      {"date_diff", {s("2024-01-01T00:00:00Z"), s("2023-12-31T23:59:59Z"), s("month")}, "U64(1)"},
      {"date_diff", {s("2023-01-31T00:00:00Z"), s("2024-12-01T00:00:00Z"), s("months")}, "I64(-23)"},
      {"date_diff", {u(0), u(86399999), s("day")}, "U64(0)"},
      {"date_diff", {u(0), u(86400000), s("day")}, "I64(-1)"},
      {"date_diff", {u(1500), u(0), s("second")}, "U64(1)"},
      {"date_diff", {u(0), u(1500), s("second")}, "I64(-1)"},
      {"date_diff", {f(0.0015), u(0), s("ms")}, "U64(2)"},
      {"date_diff", {s("2024-01-01T00:00:00.0009Z"), s("2024-01-01T00:00:00Z"), s("ms")}, "U64(0)"},
      {"date_diff", {u(0), M, s("x")}, "MISSING"},
      {"date_diff", {u(0), u(0), s("weekday")}, "ERR Function date_diff not supported on argument(s) Invalid part"},

      {"date_part", {s("2024-03-05T23:30:00-02:00"), s("day")}, "U64(5)"},
      {"date_part", {s("2024-03-05T23:30:00-02:00"), s("hour")}, "U64(23)"},
      {"date_part", {u(0), s("weekday")}, "U64(4)"},
      {"date_part", {u(0), s("monthname")}, "January"},
      {"date_part", {u(0), s("tz")}, "UTC"},
      {"date_part", {s("2024-03-05T23:30:00+01:00"), s("timezone")}, "+01:00"},
      {"date_part", {u(1234), s("ms")}, "U64(234)"},
      {"date_part", {i(-62198755200000), s("year")}, "I64(-1)"},
      {"date_part", {s("2016-12-31T23:59:60.5Z"), s("ms")}, "U64(1500)"},
      {"date_part", {u(0), s("week")}, "ERR Function date_part not supported on argument(s) Invalid part"},

      {"date_trunc", {s("2024-03-05T14:07:09.250+01:00"), s("month")}, "2024-03-01T00:00:00+01:00"},
      {"date_trunc", {s("2024-03-05T14:07:09.256+01:00"), s("ms")}, "2024-03-05T14:07:09.256+01:00"},
      {"date_trunc", {s("2024-03-05T00:30:00+01:00"), s("year")}, "2024-01-01T00:00:00+01:00"},
      {"date_trunc", {u(1234), s("second")}, "U64(1000)"},
      {"date_trunc", {i(-1), s("day")}, "I64(-86400000)"},
      {"date_trunc", {u(0), s("week")}, "ERR Function date_trunc not supported on argument(s) Invalid part"},
  });
}

// The start is included and the end is not. The start is given even when the end already lies
// behind it, so 3000 to 0 with step 1 yields [3000], but a zero step yields an empty array. A
// negative step walks down.
TEST(DateFunctionsTest, Ranges) {
  // Each step goes from the previous element, so a clamped day stays clamped: 31 January, 29
  // February, then 29 March and not 31 March. An unknown zone turns the elements into Null here,
  // while date_format reports an error for it.
  run_table({
      {"date_range", {u(0), u(3000), s("sec"), u(1)}, "[U64(0), U64(1000), U64(2000)]"},
      {"date_range", {u(0), u(3000), s("sec"), u(0)}, "[]"},
      {"date_range", {u(3000), u(0), s("sec"), u(1)}, "[U64(3000)]"},
      {"date_range", {u(3000), u(0), s("sec"), i(-1)}, "[U64(3000), U64(2000), U64(1000)]"},
      {"date_range", {u(0), u(3000), s("sec"), f(1.7)}, "[U64(0), U64(1000), U64(2000)]"},
      {"date_range",
       {s("2024-01-31T00:00:00Z"), s("2024-05-01T00:00:00Z"), s("month"), u(1)},
       "[2024-01-31T00:00:00+00:00, 2024-02-29T00:00:00+00:00, 2024-03-29T00:00:00+00:00, 2024-04-29T00:00:00+00:00]"},
      {"date_range", {u(0), u(86400000), s("hour"), u(12), s("hh")}, "[00, 12]"},
      {"date_range", {u(0), u(3000), s("sec"), u(1), s("hh"), s("Nowhere")}, "[Null, Null, Null]"},
      {"date_range", {u(0), u(1), s("ms"), u(1), u(5)}, "ERR Function date_range not supported on argument(s) Invalid format"},
      {"date_range", {u(0), u(1), s("ms"), s("1")}, "ERR Function date_range not supported on argument(s) Invalid count"},
      // A step past the calendar ends the walk after the start.
      {"date_range", {u(0), u(1), s("hour"), f(1e17)}, "[U64(0)]"},
      {"date_range", {u(0), u(1), s("year"), u(1000000)}, "[U64(0)]"},
      {"date_range", {u(0), u(3000), M, u(1)}, "MISSING"},
      {"date_range", {u(0), u(3000), s("sec"), u(1), N}, "Null"},
  });
  // The walk is bounded: a millisecond range over years is refused, the bound itself is not.
  for (const char* unit : {"ms", "month"}) {
    // Both units must pass the limit for this to hold. 8e15 ms is about 253,500 years, which is
    // roughly three million steps even when counted in months.
    EXPECT_EQ(call("date_range", {u(0), u(8'000'000'000'000'000), s(unit), u(1)}),
              "ERR Function date_range not supported on argument(s) Too many elements")
        << unit;
  }
  // With the end left out, 0 to 1,000,000 in steps of 1 ms gives exactly the largest permitted
  // count. The array is measured directly, as call() would write a million elements out as text.
  auto fn = FuncName::lookup("date_range", false);
  auto r = eval_function(*fn, {u(0), u(1'000'000), s("ms"), u(1)}, nullptr, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get()->if_array()->size(), 1'000'000u);
}

// ---- Against Python's datetime and zoneinfo ----

const char* const kZones[] = {"America/New_York", "Europe/Paris",   "Australia/Lord_Howe", "Asia/Kolkata",
                              "Pacific/Chatham",  "America/Sao_Paulo", "Europe/Dublin",      "UTC"};

// Instants around the zones' changes of offset and some spread over the calendar.
std::vector<std::int64_t> probe_millis() {
  std::vector<std::int64_t> out;
  // Each change is probed on both sides: a millisecond before, the moment itself and a millisecond
  // after, then about half an hour and an hour away. 1711846800000, for one, is 2024-03-31 01:00
  // UTC, when Paris skips from 02:00 to 03:00. Eight changes with seven distances give 56
  // instants, and the loop below adds 60.
  const std::int64_t changes[] = {1710054000000, 1730613600000, 1711846800000, 1729990800000,
                                  1712419200000, 1728144000000, 1696082400000, 1680357600000};
  for (std::int64_t c : changes) {
    for (std::int64_t d : {-3600001, -1800000, -1, 0, 1, 1799999, 3600000}) out.push_back(c + d);
  }
  // A fixed seed makes each call return the same list. Tests call this function repeatedly and
  // rely on it, one of them for its expected line count. The seed must not be zero, because the
  // shifts and xors below would then yield nothing but zero.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int k = 0; k < 60; ++k) {
    // The remainder below is taken while x is still unsigned, so it cannot be negative; converting
    // first could push an instant before the intended start.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // 1950-01-01 .. 2199-12-31
    out.push_back(-631152000000 + static_cast<std::int64_t>(x % 7889400000000ull));
  }
  return out;
}

// Runs the script with `input` on its standard input.
std::string python(const std::string& script, const std::string& input) {
  int status = 0;
  // The script holds quotes and line breaks, so it has to be quoted to reach the interpreter as a
  // single argument. The input travels on standard input.
  std::string out = test_support::run_with_input("/usr/bin/python3 -c " + test_support::shell_quote(script), input, &status);
  // Does not stop the test: the caller still compares whatever was printed, which shows how far
  // the script got.
  EXPECT_EQ(test_support::exit_code(status), 0) << out;
  return out;
}

// Compares the oracle's lines with ours, naming the input line of each difference.
void expect_lines(const std::string& oracle, const std::vector<std::string>& ours, const std::string& input) {
  std::istringstream out(oracle), in(input);
  std::size_t n = 0, shown = 0;
  for (std::string want, what; std::getline(out, want); ++n) {
    // Read for every oracle line, before the comparison can skip ahead, so that the input line
    // named in a failure belongs to that result. This needs a script that prints exactly one line
    // for each input line.
    std::getline(in, what);
    // The size check comes first, so surplus oracle lines never index past our answers; they are
    // reported with "-" in place of ours.
    if (n < ours.size() && ours[n] == want) continue;
    // Ten differences are described at most, which keeps a systematic error readable.
    if (++shown <= 10) ADD_FAILURE() << what << ": oracle " << want << ", ours " << (n < ours.size() ? ours[n] : "-");
  }
  // Catches an oracle that stopped early, whose printed lines may all have matched.
  EXPECT_EQ(n, ours.size());
}

TEST(DateFunctionsOracleTest, WritingInZonesAcrossChanges) {
  std::string input;
  std::vector<std::string> ours;
  for (const char* zone : kZones) {
    for (std::int64_t ms : probe_millis()) {
      input += fmt::format("{} {}\n", zone, ms);
      // The format here and the one in the script must change together. Python has no counterpart
      // of %.3f, so the script writes the dot and the three digits itself. The bars keep
      // neighbouring composite fields apart.
      ours.push_back(call("date_format", {i(ms), s("%Y-%m-%d %H:%M:%S%.3f %z %A %j %G %g %V %U %W %u %w %I %p|%c|%x|%X|%r|%D|%R|%T|%e"), s(zone)}));
    }
  }
  // Adds a whole number of milliseconds to the epoch before changing zone, which stays exact for
  // instants before 1970 as well.
  const std::string out = python(R"(
import sys, datetime, zoneinfo
for line in sys.stdin.read().splitlines():
    zone, ms = line.split()
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(milliseconds=int(ms))
    z = t.astimezone(zoneinfo.ZoneInfo(zone))
    print(z.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (z.microsecond // 1000) + z.strftime(' %z %A %j %G %g %V %U %W %u %w %I %p|%c|%x|%X|%r|%D|%R|%T|%e'))
)", input);
  expect_lines(out, ours, input);
}

TEST(DateFunctionsOracleTest, ReadingWallTimesInZones) {
  // Every probe instant's wall time, and the wall times half an hour around it, read back in the
  // zone: a skipped wall time fails, a repeated one gives its earlier instant.
  std::string input;
  std::vector<std::string> ours;
  for (const char* zone : kZones) {
    for (std::int64_t ms : probe_millis()) {
      for (std::int64_t shift : {0, 1800000}) {
        // The instant's UTC clock reading serves as the wall time and is then read as local time
        // in the zone. An hour after the Paris change plus the half-hour shift gives "2024-03-31
        // 02:30:00", which Paris skips, so the expected answer there is the error text. The format
        // drops the fraction, so the instants are whole seconds.
        auto wall = call("date_format", {i(ms + shift), s("%F %T"), s("UTC")});
        input += fmt::format("{}|{}\n", zone, wall);
        ours.push_back(call("date_cast", {v(Value(wall + " " + zone)), s("%F %T %Z")}));
      }
    }
  }
  // The script finds skipped wall times by a round trip through UTC: one that does not exist comes
  // back as a different local time. fold=0 selects the earlier of two repeated times.
  const std::string out = python(R"(
import sys, datetime, zoneinfo
for line in sys.stdin.read().splitlines():
    zone, wall = line.split('|')
    z = zoneinfo.ZoneInfo(zone)
    local = datetime.datetime.strptime(wall, '%Y-%m-%d %H:%M:%S')
    t = local.replace(tzinfo=z, fold=0)
    back = t.astimezone(datetime.timezone.utc).astimezone(z).replace(tzinfo=None)
    if back != local:
        print('ERR Error in date when parsing %s: Invalid time zone' % zone)
        continue
    ms = int(t.timestamp()) * 1000
    print('U64(%d)' % ms if ms >= 0 else 'I64(%d)' % ms)
)", input);
  expect_lines(out, ours, input);
}

TEST(DateFunctionsOracleTest, ReadingWhatStrftimeWrites) {
  // Python writes each probe instant in a format and an offset; we read the text back with the
  // same specification and must find the instant Python reads from it.
  const char* const formats[] = {"%d/%m/%Y %H:%M:%S %z", "%Y%m%dT%H%M%S.%f%z", "%A, %d %B %Y %I:%M %p %z",
                                 "%j %Y %H:%M:%S %z", "%b %d %Y %H:%M:%S.%f %z", "%c %z"};
  std::string input;
  for (const char* format : formats) {
    // Derives an offset of -719 to 719 minutes from the instant. The remainder of a negative
    // number is negative in C++, so 1439 is added and the remainder taken again: ms = -7 gives -1,
    // then 1438, then 719.
    for (std::int64_t ms : probe_millis()) input += fmt::format("{}|{}|{}\n", format, ms, ((ms / 7) % 1439 + 1439) % 1439 - 719);
  }
  // The expected value is what Python reads back from its own text, not the instant it started
  // from, because "%I:%M %p" loses the seconds. Bars separate the fields since formats and texts
  // contain blanks.
  const std::string out = python(R"(
import sys, datetime
epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
for line in sys.stdin.read().splitlines():
    f, ms, minutes = line.split('|')
    zone = datetime.timezone(datetime.timedelta(minutes=int(minutes)))
    text = (epoch + datetime.timedelta(milliseconds=int(ms))).astimezone(zone).strftime(f)
    back = datetime.datetime.strptime(text, f)
    n = (back - epoch) // datetime.timedelta(milliseconds=1)
    print('%s|%s|%s' % (f, text, 'U64(%d)' % n if n >= 0 else 'I64(%d)' % n))
)", input);
  std::istringstream in(out);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    const auto a = line.find('|');
    const auto b = line.find('|', a + 1);
    const std::string format = line.substr(0, a);
    const std::string text = line.substr(a + 1, b - a - 1);
    EXPECT_EQ(call("date_cast", {v(Value(text)), v(Value(format))}), line.substr(b + 1)) << format << " " << text;
  }
  // The loop above checks only lines that arrived, so this count is what exposes a script that
  // ended early: 6 formats times 116 instants make 696.
  EXPECT_EQ(n, std::size(formats) * probe_millis().size());
}

TEST(DateFunctionsOracleTest, CalendarArithmetic) {
  // Month and year steps clamp the day; day and hour steps are fixed lengths; differences,
  // parts and truncation read the UTC or written calendar fields.
  std::string input;
  std::vector<std::string> ours;
  // The counts go both ways and beyond a single year, so month steps have to carry into the year:
  // January 2024 minus 25 months is December 2021.
  const std::int64_t counts[] = {1, -1, 13, -25, 240};
  for (std::int64_t ms : probe_millis()) {
    for (std::int64_t c : counts) {
      for (const char* unit : {"month", "year", "day", "hour"}) {
        input += fmt::format("add {} {} {}\n", ms, unit, c);
        ours.push_back(call("date_add", {i(ms), s(unit), i(c), s("%F %T%.3f")}));
      }
    }
    // Keeps the two instants far apart and lets the sign vary: the difference is about two thirds
    // of ms plus a week, which is negative for instants well before 1970. That exercises rounding
    // toward zero on both sides.
    const std::int64_t other = ms / 3 - 86400000ll * 7;
    for (const char* unit : {"year", "month", "day", "hour", "minute", "second", "ms"}) {
      input += fmt::format("diff {} {} {}\n", ms, unit, other);
      ours.push_back(call("date_diff", {i(ms), i(other), s(unit)}));
    }
    // The script sets its own offset of 5 hours 45 minutes and does not read the one in this line,
    // so a change here needs the same change there.
    input += fmt::format("part {} +05:45\n", ms);
    auto text = call("date_format", {i(ms), s("%+"), s("+05:45")});
    // Four results share one line in the order the script prints them. The first three read the
    // text in its +05:45 offset, while the last truncates the plain number and so works in UTC.
    ours.push_back(call("date_part", {v(Value(text)), s("weekday")}) + " " +
                   call("date_part", {v(Value(text)), s("monthname")}) + " " +
                   call("date_trunc", {v(Value(text)), s("month")}) + " " + call("date_trunc", {i(ms), s("hour")}));
  }
  // Python's // rounds down, so trunc_div flips the sign around it to round toward zero as
  // date_diff does: -1500 over 1000 gives -1, not -2. add_months counts months from year zero,
  // splits the sum back with divmod, and limits the day to the length of the new month.
  const std::string out = python(R"(
import sys, datetime, calendar
utc = datetime.timezone.utc
epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)
def at(ms): return epoch + datetime.timedelta(milliseconds=int(ms))
def num(n): return 'U64(%d)' % n if n >= 0 else 'I64(%d)' % n
def ms_of(t): return (t - epoch) // datetime.timedelta(milliseconds=1)
def fmt(t): return t.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (t.microsecond // 1000)
def add_months(t, n):
    k = t.year * 12 + t.month - 1 + n
    y, m = divmod(k, 12)
    return t.replace(year=y, month=m + 1, day=min(t.day, calendar.monthrange(y, m + 1)[1]))
def trunc_div(a, b): return -((-a) // b) if a < 0 else a // b
for line in sys.stdin.read().splitlines():
    w = line.split()
    if w[0] == 'add':
        t, unit, c = at(w[1]), w[2], int(w[3])
        if unit == 'month': r = add_months(t, c)
        elif unit == 'year': r = add_months(t, 12 * c)
        elif unit == 'day': r = t + datetime.timedelta(days=c)
        else: r = t + datetime.timedelta(hours=c)
        print(fmt(r))
    elif w[0] == 'diff':
        a, unit, b = at(w[1]), w[2], at(w[3])
        us = (a - b) // datetime.timedelta(microseconds=1)
        if unit == 'year': r = a.year - b.year
        elif unit == 'month': r = (a.year - b.year) * 12 + a.month - b.month
        elif unit == 'ms': r = trunc_div(us, 1000)
        else: r = trunc_div(trunc_div(us, 1000000), {'day': 86400, 'hour': 3600, 'minute': 60, 'second': 1}[unit])
        print(num(r))
    else:
        t = at(w[1])
        z = t.astimezone(datetime.timezone(datetime.timedelta(hours=5, minutes=45)))
        month_start = z.replace(day=1, hour=0, minute=0, second=0, microsecond=0)
        hour_start = t.replace(minute=0, second=0, microsecond=0)
        print('%s %s %s %s' % (num(z.isoweekday()), z.strftime('%B'), month_start.isoformat(), num(ms_of(hour_start))))
)", input);
  expect_lines(out, ours, input);
}

}  // namespace
}  // namespace zelto::zql_shared::functions
