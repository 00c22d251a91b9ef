// CBOR writer (RFC 8949) with exact control over every head.
//
// Heads are always the shortest form of their argument. Definite lengths are the normal
// form; the begin_* calls open indefinite-length items that end() closes. Writing cannot
// fail: the writer only appends to a byte vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::cbor {

// Major types (the top three bits of an initial byte).
enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

// Longest head: the initial byte and an 8-byte argument.
inline constexpr std::size_t kMaxHeadLen = 9;
// Writes the shortest head of (major, arg) at `buf` (kMaxHeadLen bytes of room); its length.
std::size_t encode_head(std::uint8_t* buf, Major major, std::uint64_t arg);

namespace detail {
// Heads of arguments from 24 up.
void append_long_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg);
}  // namespace detail

// Appends the shortest head of (major, arg) to `out`. Most heads are one byte: that case is
// inline, since records are mostly small items.
inline void append_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg) {
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(major) << 5) | arg));
    return;
  }
  detail::append_long_head(out, major, arg);
}

class Writer {
 public:
  // Writes into a buffer of its own (see data() and take()).
  Writer() : out_(&own_) {}
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Integers.
  void u64(std::uint64_t v) { head(Major::Unsigned, v); }
  // Non-negative values as major type 0, a negative n as major type 1 with -1 - n.
  void i64(std::int64_t v);
  // The integer -1 - n (major type 1 with argument n): reaches down to -2^64.
  void negative(std::uint64_t n) { head(Major::Negative, n); }

  // Floats. f64 writes the shortest of half, single and double precision that holds the
  // value exactly; NaN (any payload) as F9 7E 00, infinities as F9 7C 00 / F9 FC 00.
  void f64(double v);
  // Fixed widths, for formats that prescribe one.
  void f16_bits(std::uint16_t bits);
  void f32(float v);
  void f64_full(double v);

  // Simple values.
  void boolean(bool v) { byte(v ? 0xf5 : 0xf4); }
  void null() { byte(0xf6); }
  void undefined() { byte(0xf7); }
  // A simple value 0..19 or 32..255 (20..31 are booleans, null, undefined, floats, break,
  // or reserved; passing one of those is a caller error and aborts).
  void simple(std::uint8_t v);

  // Strings, definite length.
  void text(std::string_view s);
  void bytes(std::span<const std::uint8_t> b);
  void bytes(std::span<const std::byte> b);

  // Containers and tags, definite length: the caller then writes exactly `n` items
  // (2n for a map: key, value, key, value ...).
  void array(std::uint64_t n) { head(Major::Array, n); }
  void map(std::uint64_t n) { head(Major::Map, n); }
  void tag(std::uint64_t number) { head(Major::Tag, number); }

  // Indefinite length: begin, then items (for strings: definite chunks of the same major
  // type through text()/bytes()), then end().
  void begin_array() { byte(0x9f); }
  void begin_map() { byte(0xbf); }
  void begin_bytes() { byte(0x5f); }
  void begin_text() { byte(0x7f); }
  void end() { byte(0xff); }

  // Appends one or more items that are already encoded.
  void raw(std::span<const std::uint8_t> encoded);

  void head(Major major, std::uint64_t arg) { append_head(*out_, major, arg); }
  void byte(std::uint8_t b) { out_->push_back(b); }

  std::span<const std::uint8_t> data() const { return *out_; }
  // The vector written to, for encoders that build an item in place (whole items only).
  std::vector<std::uint8_t>& buffer() { return *out_; }
  std::size_t size() const { return out_->size(); }
  // The bytes written so far (the writer's own buffer, or the caller's vector); leaves it empty.
  std::vector<std::uint8_t> take() { return std::move(*out_); }

 private:
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_;
};

}  // namespace zelto::cbor
