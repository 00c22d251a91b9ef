#include "text_utils/utf8.h"

namespace zelto::text_utils {

std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes, std::size_t from) noexcept {
  const std::uint8_t* const p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = from;
  for (;;) {
    i += ascii_prefix(p + i, n - i);
    if (i == n) return n;
    // A run of multi-byte sequences; the next ASCII byte goes back to the ASCII scan.
    do {
      const std::uint8_t c = p[i];
      std::size_t len;
      // The second byte's range is narrower after the lead bytes that would
      // otherwise start an overlong form (E0, F0), a surrogate (ED) or a value
      // past U+10FFFF (F4). C0 and C1 only start overlong forms; F5..FF nothing.
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return i;
      }
      if (n - i < len) return i;
      if (p[i + 1] < lo || p[i + 1] > hi) return i;
      if (len >= 3 && (p[i + 2] & 0xC0) != 0x80) return i;
      if (len == 4 && (p[i + 3] & 0xC0) != 0x80) return i;
      i += len;
    } while (i < n && p[i] >= 0x80);
  }
}

}  // namespace zelto::text_utils

namespace zelto::text_utils {

namespace {
// How many bytes from `p` form the start of a well-formed sequence that is cut short or broken
// (at least 1: a lone byte that can begin nothing is one subpart).
std::size_t maximal_subpart(std::span<const std::uint8_t> b) noexcept {
  const std::uint8_t lead = b[0];
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  for (; n < need && n < b.size(); ++n) {
    const std::uint8_t c = b[n];
    const std::uint8_t l = n == 1 ? lo : 0x80;
    const std::uint8_t h = n == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  return n;
}
}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t ok = utf8_valid_up_to(bytes);
    out.append(reinterpret_cast<const char*>(bytes.data()), ok);
    bytes = bytes.subspan(ok);
    if (bytes.empty()) break;
    out.append("\xEF\xBF\xBD");
    bytes = bytes.subspan(maximal_subpart(bytes));
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace zelto::text_utils
