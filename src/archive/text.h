// Archived texts: the 8-byte text representation used for string values and for the keys of
// maps and objects.
//
//   inline (0 to 8 bytes): the UTF-8 bytes, then FF up to 8 bytes. The length is the position
//     of the first FF (8 when there is none); an empty text is eight FF bytes.
//   out of line (9 bytes up to 2^30 - 1): a little-endian 32-bit word whose low byte is
//     0x80 | (length & 0x3F) and whose upper 24 bits are length >> 6, then a signed 32-bit
//     offset measured from the FIRST byte of the representation (not from the offset field)
//     to the text's bytes.
// The forms are told apart by the first byte: 0x80..0xBF (a UTF-8 continuation byte, which
// never starts a text) marks the out-of-line form.
//
// Keys of 9 to 23 bytes are written through the writer's key interner when it has one, so
// repeated keys of one archive share a single copy of their bytes.
#pragma once

#include <compare>
#include <string>
#include <string_view>

#include "archive/core.h"

namespace zelto::archive {

inline constexpr std::size_t kInlineTextMax = 8;
inline constexpr std::uint64_t kMaxTextLen = (std::uint64_t{1} << 30) - 1;
inline constexpr std::size_t kInternedKeyMin = 9;
inline constexpr std::size_t kInternedKeyMax = 23;

enum class TextRole : std::uint8_t { kValue, kKey };

struct TextResolver {
  std::uint32_t pos = 0;  // position of the out-of-line bytes; unused for inline texts
};

// Writes the out-of-line bytes of `text` (nothing for inline texts). A text longer than
// kMaxTextLen fails the write with kTooLong.
TextResolver write_text_bytes(Writer& w, std::string_view text, TextRole role = TextRole::kValue);
// Appends the 8-byte representation.
void write_text_record(Writer& w, std::string_view text, TextResolver r);

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

// Checks the representation at `pos` (8 bytes in range): out-of-line bytes inside the buffer
// and the text valid UTF-8.
std::expected<void, Error> validate_text(Validator& v, std::uint32_t pos);

class TextView {
 public:
  explicit TextView(const std::uint8_t* p) noexcept : p_(p) {}
  bool is_inline() const noexcept { return !(p_[0] >= 0x80 && p_[0] <= 0xBF); }
  std::size_t size() const noexcept {
    if (!is_inline()) return out_of_line_len(load_le<std::uint32_t>(p_));
    std::size_t n = 0;
    while (n < kInlineTextMax && p_[n] != 0xFF) ++n;
    return n;
  }
  std::string_view str() const noexcept {
    if (is_inline()) return {reinterpret_cast<const char*>(p_), size()};
    const std::uint8_t* target = p_ + load_le<std::int32_t>(p_ + 4);
    return {reinterpret_cast<const char*>(target), size()};
  }
  operator std::string_view() const noexcept { return str(); }
  friend bool operator==(TextView a, TextView b) noexcept { return a.str() == b.str(); }
  friend std::strong_ordering operator<=>(TextView a, TextView b) noexcept {
    return a.str() <=> b.str();  // bytes compared unsigned
  }
  friend bool operator==(TextView a, std::string_view b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(TextView a, std::string_view b) noexcept { return a.str() <=> b; }

  static std::size_t out_of_line_len(std::uint32_t word) noexcept {
    return (static_cast<std::size_t>(word >> 8) << 6) | (word & 0x3F);
  }

 private:
  const std::uint8_t* p_;
};

// Text values (never interned). std::string_view archives the same way, so borrowed texts can
// be written without copying.
template <>
struct Archive<std::string_view> {
  static constexpr std::uint32_t kSize = 8;
  using Resolver = TextResolver;
  using View = TextView;
  static Resolver write_children(Writer& w, std::string_view s) { return write_text_bytes(w, s); }
  static void write_record(Writer& w, std::string_view s, const Resolver& r) { write_text_record(w, s, r); }
  static View view(const std::uint8_t* p) noexcept { return TextView(p); }
  static std::expected<void, Error> validate(Validator& v, std::uint32_t pos) { return validate_text(v, pos); }
};

template <>
struct Archive<std::string> : Archive<std::string_view> {
  static std::expected<std::string, Error> to_owned(View v) { return std::string(v.str()); }
};

// A key of a map or object: same representation as a text value, but interned when the
// writer has a key interner.
struct KeyText {
  std::string_view text;
};

template <>
struct Archive<KeyText> : Archive<std::string_view> {
  static Resolver write_children(Writer& w, const KeyText& k) { return write_text_bytes(w, k.text, TextRole::kKey); }
  static void write_record(Writer& w, const KeyText& k, const Resolver& r) { write_text_record(w, k.text, r); }
};

}  // namespace zelto::archive
