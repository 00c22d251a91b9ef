// CBOR writer (RFC 8949) with exact control over every head.
//
// Heads are always the shortest form of their argument. Definite lengths are the normal
// form; the begin_* calls open indefinite-length items that end() closes. Writing cannot
// fail: the writer only appends to a byte vector.
//
// Records are mostly small items, each costing a vector append of a few bytes; a cursor writer
// instead writes through a pointer into room reserved ahead in the vector and checks that room
// once per item. Its vector is longer than what was written until the writer is closed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

template <class T>
inline void store_be(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// encode_head, inline for the cursor writer.
inline std::size_t put_head(std::uint8_t* p, Major major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    p[0] = static_cast<std::uint8_t>(mt | arg);
    return 1;
  }
  if (arg <= 0xff) {
    p[0] = mt | 24;
    p[1] = static_cast<std::uint8_t>(arg);
    return 2;
  }
  if (arg <= 0xffff) {
    p[0] = mt | 25;
    store_be(p + 1, static_cast<std::uint16_t>(arg));
    return 3;
  }
  if (arg <= 0xffffffffull) {
    p[0] = mt | 26;
    store_be(p + 1, static_cast<std::uint32_t>(arg));
    return 5;
  }
  p[0] = mt | 27;
  store_be(p + 1, arg);
  return 9;
}

// Copies of the few bytes of keys and actor ids as fixed-width moves instead of a library call.
inline void copy_short(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}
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
  struct Cursor {};

  // Writes into a buffer of its own (see data() and take()). Not a cursor writer: what take()
  // hands out is often a small encoding kept for long (keys, summaries, records held per
  // document), and the room a cursor reserves would stay with it.
  Writer() : out_(&own_) {}
  // Appends to `out`, which must outlive the writer; `out` holds exactly the bytes written
  // after every call.
  explicit Writer(std::vector<std::uint8_t>& out) : out_(&out) {}
  // Appends to `out` as a cursor writer: `out` must not be read or changed until the writer is
  // closed (close(), buffer(), data(), take(), or the writer's end).
  Writer(std::vector<std::uint8_t>& out, Cursor) : out_(&out), cursor_(true) {}
  ~Writer() { close(); }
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
  void text(std::string_view s) { string(Major::Text, reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
  void bytes(std::span<const std::uint8_t> b) { string(Major::Bytes, b.data(), b.size()); }
  void bytes(std::span<const std::byte> b) {
    string(Major::Bytes, reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
  }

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

  void head(Major major, std::uint64_t arg) {
    if (!cursor_) {
      append_head(*out_, major, arg);
      return;
    }
    std::uint8_t* p = room(kMaxHeadLen);
    cur_ = p + detail::put_head(p, major, arg);
  }
  void byte(std::uint8_t b) {
    if (!cursor_) {
      out_->push_back(b);
      return;
    }
    *room(1) = b;
    ++cur_;
  }

  // Cuts a cursor writer's vector back to the bytes written; the next write reserves again.
  void close() const {
    if (cur_) {
      out_->resize(static_cast<std::size_t>(cur_ - out_->data()));
      cur_ = end_ = nullptr;
    }
  }

  std::span<const std::uint8_t> data() const {
    close();
    return *out_;
  }
  // The vector written to, for encoders that build an item in place (whole items only).
  std::vector<std::uint8_t>& buffer() {
    close();
    return *out_;
  }
  std::size_t size() const { return cur_ ? static_cast<std::size_t>(cur_ - out_->data()) : out_->size(); }
  // The bytes written so far (the writer's own buffer, or the caller's vector); leaves it empty.
  std::vector<std::uint8_t> take() {
    close();
    return std::move(*out_);
  }

 private:
  // At least `n` bytes of room at the cursor.
  std::uint8_t* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]]
      reserve_room(n);
    return cur_;
  }
  void reserve_room(std::size_t n);
  void string(Major major, const std::uint8_t* p, std::size_t n) {
    if (!cursor_) {
      append_string(major, p, n);
      return;
    }
    std::uint8_t* d = room(kMaxHeadLen + n);
    d += detail::put_head(d, major, n);
    detail::copy_short(d, p, n);
    cur_ = d + n;
  }
  void append_string(Major major, const std::uint8_t* p, std::size_t n);
  // An initial byte and a fixed-width big-endian argument (the float widths).
  template <class T>
  void fixed(std::uint8_t initial, T v);

  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_;
  bool cursor_ = false;
  std::size_t window_ = 64;
  // The cursor and the end of the room reserved; null while closed.
  mutable std::uint8_t* cur_ = nullptr;
  mutable std::uint8_t* end_ = nullptr;
};

}  // namespace zelto::cbor
