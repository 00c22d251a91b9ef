// BEV64 numbers from outside: every number that reads back is written again as exactly the
// bytes it was read from (the shortest form, or the padded form of the same length), and the
// stream reader agrees with the slice reader.
#include "bev64/bev64.h"
#include "harness.h"

ZELTO_FUZZ_TARGET(bev64) {
  using namespace zelto;
  auto in = fuzz::bytes(data, size);
  while (!in.empty()) {
    auto d = bev64::decode_slice(in);
    bev64::Cursor c(in);
    auto s = bev64::decode_from_reader(c);
    FUZZ_CHECK(d.has_value() == s.has_value());
    if (!d) break;
    auto [value, len] = *d;
    FUZZ_CHECK(s->first == value && s->second == len);
    FUZZ_CHECK(len >= 1 && len <= bev64::kMaxLen && len <= in.size());
    FUZZ_CHECK(bev64::encode_len(value) <= len);
    std::uint8_t buf[bev64::kMaxLen] = {};
    auto written = bev64::encode_padded(std::span<std::uint8_t>(buf, len), value);
    FUZZ_CHECK(written.has_value() && written->size() == len);
    FUZZ_CHECK_MSG(std::memcmp(buf, in.data(), len) == 0, fuzz::hex(in.first(len)) + " vs " + fuzz::hex(*written));
    std::uint8_t shortest[bev64::kMaxLen];
    std::size_t n = bev64::encode(value, std::span<std::uint8_t>(shortest, bev64::kMaxLen));
    FUZZ_CHECK(n == bev64::encode_len(value));
    auto again = bev64::decode_slice(std::span<const std::uint8_t>(shortest, n));
    FUZZ_CHECK(again && again->first == value && again->second == n);
    in = in.subspan(len);
  }
  return 0;
}
