#pragma once
// UTF-8 well-formedness: the one check every reader of outside bytes uses.
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF and no sequence cut short.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelto::text_utils {

namespace detail {

template <class Word>
Word load_word(const std::uint8_t* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first byte of `w` (in memory order) with its high bit set; `w` holds only high bits, at least one.
template <class Word>
std::size_t first_high_byte(Word w) noexcept {
  return static_cast<std::size_t>(std::countr_zero(w)) / 8;
}

}  // namespace detail

// The offset of the first byte that is not ASCII, or n. Inlined into the readers of values,
// which check every text they read and mostly see short ASCII ones: a short text takes two
// overlapping loads and no loop, a long one 64 bytes a step.
[[gnu::always_inline]] inline std::size_t ascii_prefix(const std::uint8_t* p, std::size_t n) noexcept {
  using detail::first_high_byte;
  using detail::load_word;
  if constexpr (std::endian::native != std::endian::little) {
    std::size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;
    return i;
  }
  // Below 16 bytes: the first and the last word, overlapping in the middle. What the first
  // word found comes first; otherwise the bytes the two share are ASCII, so the last word's
  // first high byte is past them.
  if (n < 16) {
    if (n >= 8) {
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      if (const std::uint64_t w = load_word<std::uint64_t>(p) & kHigh) return first_high_byte(w);
      if (const std::uint64_t w = load_word<std::uint64_t>(p + n - 8) & kHigh) return n - 8 + first_high_byte(w);
      return n;
    }
    if (n >= 4) {
      constexpr std::uint32_t kHigh = 0x80808080u;
      if (const std::uint32_t w = load_word<std::uint32_t>(p) & kHigh) return first_high_byte(w);
      if (const std::uint32_t w = load_word<std::uint32_t>(p + n - 4) & kHigh) return n - 4 + first_high_byte(w);
      return n;
    }
    std::size_t i = 0;
    while (i < n && p[i] < 0x80) ++i;
    return i;
  }
  std::size_t i = 0;
#if defined(__SSE2__)
  auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  for (; n - i >= 64; i += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(load(i), load(i + 16)), _mm_or_si128(load(i + 32), load(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; n - i >= 16; i += 16) {
    if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(load(i))))
      return i + static_cast<std::size_t>(std::countr_zero(m));
  }
  if (i == n) return n;
  // The last 16 bytes, overlapping what was read: the bytes before `i` have no high bit.
  if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(load(n - 16))))
    return n - 16 + static_cast<std::size_t>(std::countr_zero(m));
  return n;
#else
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; n - i >= 32; i += 32) {
    if ((load_word<std::uint64_t>(p + i) | load_word<std::uint64_t>(p + i + 8) | load_word<std::uint64_t>(p + i + 16) |
         load_word<std::uint64_t>(p + i + 24)) &
        kHigh)
      break;
  }
  for (; n - i >= 8; i += 8) {
    if (const std::uint64_t w = load_word<std::uint64_t>(p + i) & kHigh) return i + first_high_byte(w);
  }
  if (i == n) return n;
  if (const std::uint64_t w = load_word<std::uint64_t>(p + n - 8) & kHigh) return n - 8 + first_high_byte(w);
  return n;
#endif
}

// utf8_valid_up_to() of `bytes` whose first `from` bytes are known to be whole characters.
std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes, std::size_t from) noexcept;

// The offset of the first byte of the first ill-formed or truncated sequence,
// or bytes.size() when all of it is well-formed. The prefix before it always
// ends on a whole character. The ASCII start is checked in place; only a text
// with other characters calls out.
[[gnu::always_inline]] inline std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t ascii = ascii_prefix(bytes.data(), bytes.size());
  return ascii == bytes.size() ? ascii : utf8_valid_up_to(bytes, ascii);
}

[[gnu::always_inline]] inline std::size_t utf8_valid_up_to(std::string_view text) noexcept {
  return utf8_valid_up_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

[[gnu::always_inline]] inline bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::size_t ascii = ascii_prefix(bytes.data(), bytes.size());
  return ascii == bytes.size() || utf8_valid_up_to(bytes, ascii) == bytes.size();
}

[[gnu::always_inline]] inline bool is_utf8(std::string_view text) noexcept {
  return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The bytes as text, each maximal ill-formed subpart (the longest start of a well-formed
// sequence, at least one byte) replaced by one U+FFFD: the usual "replace" decoding, so that
// names read from storage are shown rather than refused.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of one code point (one to four bytes). Surrogates are written as their
// three-byte form; code points are not checked.
void append_utf8(std::string& out, char32_t c);

}  // namespace zelto::text_utils
