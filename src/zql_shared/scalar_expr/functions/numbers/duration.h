// The duration functions: durations written as text (1h30m, 2.5s) to and from a number of time
// units.
//
// Units, case-insensitive: milliseconds ("ms", "milli", "millis", "millisecond", "milliseconds"),
// microseconds ("us", "μs", "micro", "micros", "microsecond", "microseconds"), nanoseconds ("ns",
// "nano", "nanos", "nanosecond", "nanoseconds") and seconds ("sec", "secs", "second", "seconds").
//
// Arguments are examined in order: MISSING gives MISSING, NULL gives NULL, a wrong kind or a
// text or unit that does not read fails with WrongArguments; an amount beyond 64 bits fails with
// Overflow.
#pragma once

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql_shared::functions {

// duration_cast(text [, unit = "ms"]): an optional sign, then numbers each followed by "h" (only
// first), "m" or "s" (each at most once), or by "." and a fraction of a second that ends the text
// (or is followed by a last "s"). Minutes are below 60 after hours, seconds below 60 after
// minutes, and seconds follow hours only with minutes; a last number without a marker is the
// seconds, or nanoseconds when "<s>s" came before (30s5). The fraction is cut to nine digits. An
// empty text is 0; "250ms" does not read ("m" is minutes, then "s" has no digits).
// Milli-, micro- and nanoseconds give an integer (truncated toward zero; U64 unless negative),
// seconds an F64.
class DurationCast final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
};

// duration_format(number [, unit]): "<h>h<m>m<s>s", hours only when there are any, minutes when
// hours were written or there are any; seconds always, with the shortest fraction that reads back.
// The unit defaults to seconds for an F64 and to milliseconds for an integer.
class DurationFormat final : public ScalarFunction {
 public:
  EvalResult eval(std::vector<EvalValue> args, const EvalContext* ctx) const override;
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
};

}  // namespace zelto::zql_shared::functions
