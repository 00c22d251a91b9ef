#include "mnemonic/mnemonic.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/panic.h"

namespace zelto::mnemonic {

namespace {
bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

std::size_t word_index(std::span<const std::uint8_t> bytes, std::size_t n) noexcept {
  const std::size_t offset = n / 3 * 4;
  const std::size_t remaining = std::min<std::size_t>(bytes.size() - offset, 4);
  std::uint32_t x = 0;
  for (std::size_t i = 0; i < remaining; ++i) x |= std::uint32_t{bytes[offset + i]} << (8 * i);
  switch (n % 3) {
    case 0:
      return x % kBase;
    case 1:
      return x / kBase % kBase;
    default:
      // A 3-byte group's third word is one of the seven short words after the list proper.
      return x / (kBase * kBase) % kBase + (remaining == 3 ? kBase : 0);
  }
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view format) {
  const auto list = words();
  const std::size_t count = words_required(bytes.size());
  std::string out;
  std::size_t pos = 0;
  const auto copy_separators = [&] {
    while (pos < format.size() && !is_letter(format[pos])) out += format[pos++];
  };
  for (std::size_t n = 0; n < count; ++n) {
    copy_separators();
    if (pos == format.size()) {
      if (format.empty() || (is_letter(format.back()) && is_letter(format.front())))
        zelto::panic(fmt::format("mnemonic format \"{}\" has no word placeholder or runs words together", format));
      pos = 0;
      copy_separators();
      if (pos == format.size()) zelto::panic(fmt::format("mnemonic format \"{}\" has no word placeholder", format));
    }
    out += list[word_index(bytes, n)];
    while (pos < format.size() && is_letter(format[pos])) ++pos;
  }
  return out;
}

}  // namespace zelto::mnemonic
