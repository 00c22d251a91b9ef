#pragma once
// append_debug_quoted (debug_text.h) for any output with append(const char*, size) and push_back,
// so that a writer of its own (a log line's) quotes straight into its buffer.
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelto::text_utils::detail {

// Whether any byte of the eight is one that is escaped: below 0x20, '"', '\\' or DEL. Exact for
// the word as a whole (which byte is not told), which is all the scan below asks.
inline bool needs_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return control || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\')) ||
         has_zero(word ^ (kOnes * 0x7F));
}

#if defined(__SSE2__)
// The same of the sixteen bytes at `p`, in a few instructions where the eight take a score.
inline bool needs_escape_16(const char* p) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(below_space, quote), _mm_or_si128(backslash, del))) != 0;
}
#endif

template <class Out>
void debug_quote_into(Out& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Most texts escape nothing: sixteen or eight bytes at a time past those that need none.
#if defined(__SSE2__)
    if (i + 16 <= text.size() && !needs_escape_16(text.data() + i)) {
      i += 15;
      continue;
    }
#endif
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_escape(word)) {
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\0': out.append("\\0", 2); break;
      default: {
        // "\u{hex}", lower-case, no leading zeros: the byte is below 0x20 or DEL.
        constexpr char kHex[] = "0123456789abcdef";
        char escape[7] = {'\\', 'u', '{'};
        std::size_t n = 3;
        if (c >= 0x10) escape[n++] = kHex[c >> 4];
        escape[n++] = kHex[c & 0xF];
        escape[n++] = '}';
        out.append(escape, n);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

}  // namespace zelto::text_utils::detail
