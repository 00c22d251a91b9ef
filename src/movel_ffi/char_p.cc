/*
 * Turns text into NUL-terminated C strings, using one static array for empty text and malloc
 * blocks of length plus one for the rest. The free function knows that array by its address, so
 * empty, moved-from and released strings need no special care from their holders. Inner NULs are
 * refused because a C reader would stop at the first one and lose what follows.
 */
#include "movel_ffi/char_p.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "movel_ffi/panic.h"
#include "text_utils/debug_text.h"
#include "text_utils/utf8.h"

namespace zelto::movel_ffi {
namespace {

// Writable type for the C signature, but nobody ever writes through it.
constinit char g_empty[1] = {'\0'};

char* alloc_c_string(std::string_view text) {
  auto* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (block == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

}  // namespace

char_p_boxed_t static_empty_c_string() noexcept { return g_empty; }

void free_char_p_boxed(char_p_boxed_t p) noexcept {
  if (p == nullptr || p == g_empty) return;
  std::free(p);
}

std::string debug_str(std::string_view text) { return text_utils::debug_quote(text); }

bool is_valid_utf8(std::string_view bytes) noexcept { return text_utils::is_utf8(bytes); }

std::expected<CharPRef, InvalidNulTerminator<std::string_view>> CharPRef::try_from(
    std::string_view text) noexcept {
  if (text.empty()) return CharPRef(g_empty);
  auto nul = text.find('\0');
  // The first NUL must also be the last byte: "abc" finds none and "a\0b\0" finds one at 1, not 3,
  // so both fail.
  if (nul == text.size() - 1) return CharPRef(text.data());
  return std::unexpected(InvalidNulTerminator<std::string_view>{text});
}

std::expected<CharPBoxed, InvalidNulTerminator<std::string>> CharPBoxed::try_from(std::string text) {
  if (text.empty() || (text.size() == 1 && text[0] == '\0')) return CharPBoxed();
  // The search leaves out the last byte, so a terminator there passes. For "abc\0" body is already
  // "abc"; for "abc" it is widened to the whole text below.
  std::string_view body(text.data(), text.size() - 1);
  if (body.find('\0') != std::string_view::npos)
    return std::unexpected(InvalidNulTerminator<std::string>{std::move(text)});
  if (text.back() != '\0') body = text;
  return CharPBoxed(alloc_c_string(body));
}

CharPBoxed CharPBoxed::from_text(std::string_view text) {
  auto r = try_from(std::string(text));
  if (!r) {
    panic("Error, the string `" + debug_str(text) +
          "` contains an inner nul byte and can thus not be converted to a C string without "
          "truncating it.");
  }
  return std::move(*r);
}

CharPBoxed CharPBoxed::from_utf8_bytes(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) panic("called `Result::unwrap()` on an `Err` value");
  return from_text(bytes);
}

std::vector<std::uint8_t> CharPBoxed::into_vec() && {
  std::string_view v = view();
  std::vector<std::uint8_t> out(v.begin(), v.end());
  // The bytes are copied out before the block is freed, and the swap keeps the destructor from
  // freeing it again.
  free_char_p_boxed(std::exchange(p_, static_empty_c_string()));
  return out;
}

}  // namespace zelto::movel_ffi
