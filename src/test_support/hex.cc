/*
 * Converts between bytes and hex text, one half byte at a time.
 */
#include "test_support/hex.h"

namespace zelto::test_support {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::vector<std::uint8_t> unhex(std::string_view text) {
  // Setting bit 0x20 lowers a letter: 'F' becomes 'f', which gives 5 + 10 = 15.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  // -1 means that no first digit is waiting; "4 1" still gives 0x41.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  return out;
}

}  // namespace zelto::test_support
