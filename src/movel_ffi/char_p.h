#pragma once
// NUL-terminated strings at the C boundary: borrowed (`char_p_ref`) and owned
// (`char_p_boxed`). Owned blocks come from malloc and hold exactly the text
// and one NUL, so a host can hand them back to the string free function.
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto.h"

namespace zelto::movel_ffi {

// The one empty owned string: a single NUL in read-only data, never
// allocated and never freed.
char_p_boxed_t static_empty_c_string() noexcept;

// Frees an owned string. The static empty string and NULL are left alone.
void free_char_p_boxed(char_p_boxed_t p) noexcept;

// Debug form of a text: double-quoted, with quotes, backslashes and control
// characters escaped ("a\0b" for an inner NUL).
std::string debug_str(std::string_view text);

bool is_valid_utf8(std::string_view bytes) noexcept;

// A failed conversion; hands the rejected input back to the caller.
template <class T>
struct InvalidNulTerminator {
  T payload;
  std::string debug() const { return "InvalidNulTerminator(" + debug_str(payload) + ")"; }
};

// A borrowed string. Never NULL; an optional one is a nullable `char_p_ref_t`.
class CharPRef {
 public:
  // The text must end in its only NUL; the empty text maps to the static
  // empty string. The result points into `text`, which must outlive it.
  static std::expected<CharPRef, InvalidNulTerminator<std::string_view>> try_from(
      std::string_view text) noexcept;
  // Wraps a pointer received from the boundary; the caller checked it is
  // not NULL.
  static CharPRef from_raw(char_p_ref_t p) noexcept { return CharPRef(p); }

  char_p_ref_t c_str() const noexcept { return p_; }
  std::string_view view() const noexcept { return std::string_view(p_); }
  friend std::ostream& operator<<(std::ostream& os, const CharPRef& s) { return os << s.view(); }

 private:
  explicit CharPRef(char_p_ref_t p) noexcept : p_(p) {}
  char_p_ref_t p_;
};

// An owned string; move-only, freed when dropped.
class CharPBoxed {
 public:
  CharPBoxed() noexcept : p_(static_empty_c_string()) {}
  CharPBoxed(CharPBoxed&& o) noexcept : p_(std::exchange(o.p_, static_empty_c_string())) {}
  CharPBoxed& operator=(CharPBoxed&& o) noexcept {
    if (this != &o) {
      free_char_p_boxed(p_);
      p_ = std::exchange(o.p_, static_empty_c_string());
    }
    return *this;
  }
  CharPBoxed(const CharPBoxed&) = delete;
  CharPBoxed& operator=(const CharPBoxed&) = delete;
  ~CharPBoxed() { free_char_p_boxed(p_); }

  // Rejects a NUL anywhere but in the last byte; one trailing NUL is
  // accepted as the terminator.
  static std::expected<CharPBoxed, InvalidNulTerminator<std::string>> try_from(std::string text);
  // For the library's own texts (messages, names), where an inner NUL is a
  // broken invariant.
  static CharPBoxed from_text(std::string_view text);
  // For bytes the library produced itself; they must be UTF-8.
  static CharPBoxed from_utf8_bytes(std::string_view bytes);
  // Takes over a pointer received from the boundary (not NULL).
  static CharPBoxed adopt(char_p_boxed_t p) noexcept { return CharPBoxed(p); }

  // Hands the block to the receiver, who frees it with the string free function.
  [[nodiscard]] char_p_boxed_t release() && noexcept {
    return std::exchange(p_, static_empty_c_string());
  }
  std::vector<std::uint8_t> into_vec() &&;

  char_p_ref_t c_str() const noexcept { return p_; }
  std::string_view view() const noexcept { return std::string_view(p_); }
  bool is_static_empty() const noexcept { return p_ == static_empty_c_string(); }
  friend std::ostream& operator<<(std::ostream& os, const CharPBoxed& s) { return os << s.view(); }

 private:
  explicit CharPBoxed(char_p_boxed_t p) noexcept : p_(p) {}
  char_p_boxed_t p_;
};

}  // namespace zelto::movel_ffi
