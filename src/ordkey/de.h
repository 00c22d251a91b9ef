// Reader of order-preserving keys (see se.h for the format).
//
// A Deserializer reads values one after another from the front of a borrowed input. Texts
// and byte strings without escaped zero bytes come back as views into the input; with
// escapes, as one owned copy of exactly the final size. Malformed, truncated or too deeply
// nested input (more than kMaxDepth open sequences and maps) is an Error, never a read
// outside the input.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "ordkey/error.h"

namespace zelto::types {
class Value;
}

namespace zelto::ordkey::de {

using Bytes = std::span<const std::uint8_t>;
// Offsets of escaped zero bytes within one string.
using EscapePositions = boost::container::small_vector<std::size_t, 128>;

// A view into the input, or an owned copy with the escapes removed.
class CowBytes {
 public:
  CowBytes() = default;
  explicit CowBytes(Bytes view) noexcept : view_(view) {}
  explicit CowBytes(std::vector<std::uint8_t> owned) noexcept : owned_(std::move(owned)), is_owned_(true) {}
  bool is_borrowed() const noexcept { return !is_owned_; }
  Bytes bytes() const noexcept { return is_owned_ ? Bytes(owned_) : view_; }
  std::string_view str() const noexcept {
    auto b = bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  Bytes view_;
  std::vector<std::uint8_t> owned_;
  bool is_owned_ = false;
};

// Reads an escaped string up to its terminator and advances `input` past it.
std::expected<CowBytes, Error> pop_until_terminator(Bytes& input, EscapePositions& escapes);

class Deserializer {
 public:
  explicit Deserializer(Bytes input) noexcept : input_(input) {}

  // One value of any kind into a Value (numbers: see number.h; keys of maps as text or UTF-8
  // byte strings, the last duplicate winning; non-finite floats refused with Custom
  // "Non finite float value").
  std::expected<types::Value, Error> deserialize_any();

  std::expected<CowBytes, Error> pop_until_terminator() { return de::pop_until_terminator(input_, escapes_); }
  std::expected<double, Error> pop_f32();
  std::expected<double, Error> pop_f64();
  // count bytes (1..8) as the low bytes of a big-endian integer whose missing high bytes
  // are FF (pop_i64) or 00 (pop_u64). Other counts abort: callers pass only 1..8.
  std::expected<std::int64_t, Error> pop_i64(std::size_t count);
  std::expected<std::uint64_t, Error> pop_u64(std::size_t count);
  std::expected<Bytes, Error> pop_bytes(std::size_t count);

  Bytes remaining() const noexcept { return input_; }
  bool empty() const noexcept { return input_.empty(); }

 private:
  std::expected<types::Value, Error> read_value(std::size_t depth);
  std::expected<types::Value, Error> read_tagged(std::uint8_t tag, std::size_t depth);

  Bytes input_;
  EscapePositions escapes_;
};

// Reads exactly one value from the start of `bytes`; bytes after it are ignored.
std::expected<types::Value, Error> from_slice(Bytes bytes);

}  // namespace zelto::ordkey::de
