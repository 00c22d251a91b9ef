// Pieces that every line format of the logging shares.
#pragma once

#include <time.h>

#include <charconv>
#include <span>
#include <string>
#include <type_traits>

#include "logging/log.h"

namespace zelto::logging {

// The current time in RFC 3339 form with microseconds: local time with its offset ("Z" when
// the offset is zero), or UTC; "<unknown time>" when the clock cannot be read.
void append_timestamp(std::string& out, bool utc);
// The same of a given moment of the realtime clock.
void append_timestamp_at(std::string& out, bool utc, const timespec& now);

// The fields separated by spaces, each as name=value (text quoted); "r#" is dropped from names
// and fields named "log.*" are left out. With `leading_space`, a space comes before the first;
// with `ansi`, names are in italics and "=" dimmed.
void append_fields(std::string& out, std::span<const Field> fields, bool leading_space, bool ansi = false);

// The integer in decimal, straight into the line.
template <class I>
void append_integer(std::string& out, I value) {
  // Most values logged are counts and durations of one digit.
  bool one_digit = value < 10;
  if constexpr (std::is_signed_v<I>) one_digit = one_digit && value >= 0;
  if (one_digit) {
    out += static_cast<char>('0' + value);
    return;
  }
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace zelto::logging
