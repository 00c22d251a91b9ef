/*
 * Converts between the records' nanosecond instants and their text through UtcDateTime, which
 * keeps whole seconds and nanoseconds apart.
 */
#include "auth/server/dto/timestamp.h"

#include <limits>

#include "auth/manual_identity/manual_identity.h"
#include "auth/records/credentials.h"

namespace zelto::auth::server::dto {

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  // Rounding down keeps the remainder between 0 and 999,999,999 before 1970 too: -0.5 s becomes
  // second -1 plus 500,000,000 ns, which fits the unsigned field.
  const auto whole = floor<seconds>(t);
  return cache_timestamp(manual_identity::UtcDateTime{whole.time_since_epoch().count(),
                                                      static_cast<std::uint32_t>((t - whole).count())});
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  const auto t = manual_identity::UtcDateTime::parse_rfc3339(s, /*leap_second=*/true);
  if (!t) return std::nullopt;
  // Years 0000 to 9999 stay within the nanosecond range of a 64-bit count only from 1677 to 2262.
  constexpr long long max_seconds = std::numeric_limits<long long>::max() / 1'000'000'000 - 1;
  // This must come before the multiplication, whose signed overflow would be undefined.
  if (t->seconds > max_seconds || t->seconds < -max_seconds) return std::nullopt;
  return Timestamp(nanoseconds(t->seconds * 1'000'000'000 + t->nanos));
}

}  // namespace zelto::auth::server::dto
