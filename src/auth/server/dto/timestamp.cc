#include "auth/server/dto/timestamp.h"


#include <limits>

#include "auth/manual_identity/manual_identity.h"
#include "auth/records/credentials.h"

namespace zelto::auth::server::dto {

std::string format_timestamp(Timestamp t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  return cache_timestamp(manual_identity::UtcDateTime{whole.time_since_epoch().count(),
                                                      static_cast<std::uint32_t>((t - whole).count())});
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A leap second (60) reads as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_minutes = (s[pos] == '+' ? 1 : -1) * (oh * 60LL + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const long long day_count = sys_days(ymd).time_since_epoch().count();
  const long long total_seconds = day_count * 86'400 + h * 3'600LL + mi * 60LL + sec - offset_minutes * 60;
  // Years 0000 to 9999 stay within the nanosecond range of a 64-bit count only from 1677 to 2262.
  constexpr long long max_seconds = std::numeric_limits<long long>::max() / 1'000'000'000 - 1;
  if (total_seconds > max_seconds || total_seconds < -max_seconds) return std::nullopt;
  return Timestamp(nanoseconds(total_seconds * 1'000'000'000 + nanos));
}

}  // namespace zelto::auth::server::dto
