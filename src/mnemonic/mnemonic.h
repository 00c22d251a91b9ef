// Mnemonic word encoding of byte strings: bytes written as words people can read out and compare
// across devices. Every 4 bytes (little-endian) become 3 words of a 1626-word list; a trailing
// group of 1, 2 or 3 bytes takes 1, 2 or 3 words, the third of a 3-byte group one of the seven
// short words kept for that case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::mnemonic {

// The number of words that encode one full group's 32 bits.
inline constexpr std::size_t kBase = 1626;
// The list with the seven remainder words.
inline constexpr std::size_t kWordCount = kBase + 7;

// Word separators of three words a group: "acrobat-africa-alaska--albert-albino-album".
inline constexpr std::string_view kGroupsOfThree = "x-x-x--";

// The list in the order the encoding numbers it.
std::span<const std::string_view> words() noexcept;

// How many words encode `size` bytes.
constexpr std::size_t words_required(std::size_t size) noexcept { return (size + 1) * 3 / 4; }

// The list index of word `n` (0 <= n < words_required(bytes.size())) of the encoding of `bytes`.
std::size_t word_index(std::span<const std::uint8_t> bytes, std::size_t n) noexcept;

// The words of `bytes` laid out by `format`: each run of letters in it stands for one word, every
// other character is copied, and the format starts again from its beginning while words remain
// (separators are written only before a word, so nothing trails the last one). The format is the
// caller's constant; one without a letter, or whose repetition would run two words together,
// is a broken invariant.
std::string encode(std::span<const std::uint8_t> bytes, std::string_view format = kGroupsOfThree);

}  // namespace zelto::mnemonic
