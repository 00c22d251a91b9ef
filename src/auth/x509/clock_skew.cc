/*
 * Moves certificate times by a signed number of seconds, keeping them between the start of year 0
 * and the end of 9999. One bounded addition serves both styles of caller: the reader gets nothing
 * back when the range is left, the issuing side panics.
 */
#include "auth/x509/clock_skew.h"

#include "logging/panic.h"

namespace zelto::auth::clock_skew {

namespace {
// The last second a certificate time can name (GeneralizedTime has four year digits).
constexpr UtcTime kLatest = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::seconds{86399};
constexpr UtcTime kEarliest = std::chrono::sys_days{std::chrono::year{0} / 1 / 1};

std::optional<UtcTime> add(UtcTime moment, std::chrono::seconds d) {
  std::int64_t out = 0;
  // Caught before the range test, since a wrapped sum could land inside the range.
  if (__builtin_add_overflow(moment.time_since_epoch().count(), d.count(), &out)) return std::nullopt;
  UtcTime t{std::chrono::seconds{out}};
  if (t > kLatest || t < kEarliest) return std::nullopt;
  return t;
}
}  // namespace

std::optional<UtcTime> issuance_time_from_not_before(UtcTime not_before) { return add(not_before, kAllowance); }

UtcTime backdated(UtcTime now) { return add_checked(now, -kAllowance); }

UtcTime add_checked(UtcTime moment, std::chrono::seconds d) {
  auto t = add(moment, d);
  if (!t) zelto::panic("resulting value is out of range");
  return *t;
}

}  // namespace zelto::auth::clock_skew
