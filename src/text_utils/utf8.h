#pragma once
// UTF-8 well-formedness: the one check every reader of outside bytes uses.
// Well-formed means no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF and no sequence cut short.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::text_utils {

// The offset of the first byte of the first ill-formed or truncated sequence,
// or bytes.size() when all of it is well-formed. The prefix before it always
// ends on a whole character.
std::size_t utf8_valid_up_to(std::span<const std::uint8_t> bytes) noexcept;

inline std::size_t utf8_valid_up_to(std::string_view text) noexcept {
  return utf8_valid_up_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return utf8_valid_up_to(bytes) == bytes.size();
}

inline bool is_utf8(std::string_view text) noexcept { return utf8_valid_up_to(text) == text.size(); }

// The bytes as text, each maximal ill-formed subpart (the longest start of a well-formed
// sequence, at least one byte) replaced by one U+FFFD: the usual "replace" decoding, so that
// names read from storage are shown rather than refused.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of the Unicode scalar value `cp` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zelto::text_utils
