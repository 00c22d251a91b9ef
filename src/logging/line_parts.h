// Pieces that every line format of the logging shares.
#pragma once

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/log.h"

namespace zelto::logging {

// A line written straight into a string's room: the string grows ahead of what is written, in
// steps, and is cut to what was written when the writer goes, so that a piece costs one copy and
// one comparison instead of a call of the string's own append.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out), end_(out.size()) {}
  ~LineWriter() { out_.resize(end_); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  [[gnu::always_inline]] void append(const char* text, std::size_t size) {
    std::memcpy(room(size), text, size);
    end_ += size;
  }
  [[gnu::always_inline]] void append(std::string_view text) { append(text.data(), text.size()); }
  [[gnu::always_inline]] void push_back(char c) {
    *room(1) = c;
    ++end_;
  }
  [[gnu::always_inline]] LineWriter& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  [[gnu::always_inline]] LineWriter& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // Room for `size` more characters at the end; advance() tells how many were written there.
  [[gnu::always_inline]] char* room(std::size_t size) {
    if (size > out_.size() - end_) [[unlikely]] grow(size);
    return out_.data() + end_;
  }
  void advance(std::size_t size) noexcept { end_ += size; }

 private:
  // The whole capacity at once: the room past what is written is never read, so it is taken
  // without being filled (the string itself grows by doubling past it).
  [[gnu::noinline]] void grow(std::size_t size) {
    out_.resize_and_overwrite(std::max(end_ + size, out_.capacity()), [](char*, std::size_t n) noexcept { return n; });
  }

  std::string& out_;
  std::size_t end_;
};

// The current time in RFC 3339 form with microseconds: local time with its offset ("Z" when
// the offset is zero), or UTC; "<unknown time>" when the clock cannot be read.
void append_timestamp(std::string& out, bool utc);
// The same of a given moment of the realtime clock.
void append_timestamp_at(std::string& out, bool utc, const timespec& now);

// The fields separated by spaces, each as name=value (text quoted); "r#" is dropped from names
// and fields named "log.*" are left out. With `leading_space`, a space comes before the first;
// with `ansi`, names are in italics and "=" dimmed.
void append_fields(std::string& out, std::span<const Field> fields, bool leading_space, bool ansi = false);
void write_fields(LineWriter& out, std::span<const Field> fields, bool leading_space, bool ansi = false);
// The same of a given moment, into a line being written.
void write_timestamp_at(LineWriter& out, bool utc, const timespec& now);
void write_timestamp(LineWriter& out, bool utc);

// The integer in decimal, straight into the line.
template <class Out, class I>
void append_integer(Out& out, I value) {
  // Most values logged are counts and durations of one digit.
  bool one_digit = value < 10;
  if constexpr (std::is_signed_v<I>) one_digit = one_digit && value >= 0;
  if (one_digit) {
    out.push_back(static_cast<char>('0' + value));
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace zelto::logging
