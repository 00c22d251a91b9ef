#pragma once
// BEV64: prefix varint for unsigned 64-bit numbers. The trailing zero bits of
// the first byte count the bytes that follow (a first byte of 0x00 announces
// eight), so a reader knows the whole length after one byte. Used in every TLV
// header and wherever a compact length or number is written.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

namespace zelto::bev64 {

inline constexpr std::size_t kMaxLen = 9;

namespace errors {

class Error {
 public:
  enum class Kind { IncompleteData, IOError };

  static Error incomplete_data() { return Error(Kind::IncompleteData, {}); }
  static Error io_error(std::error_code ec) { return Error(Kind::IOError, ec); }

  Kind kind() const { return kind_; }
  // Only meaningful for IOError.
  const std::error_code& io() const { return io_; }

  // User-facing text.
  std::string message() const;
  // Variant name, with the wrapped error for IOError.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::error_code ec) : kind_(k), io_(ec) {}
  Kind kind_;
  std::error_code io_;
};

}  // namespace errors

using errors::Error;

// A source of bytes: read() fills a prefix of the buffer and returns how many
// bytes it wrote; 0 means end of input.
template <class R>
concept ByteReader = requires(R& r, std::span<std::uint8_t> buf) {
  { r.read(buf) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};

// An in-memory reader over a borrowed byte slice.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : data_(data) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n != 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::size_t position() const { return pos_; }
  void set_position(std::size_t p) { pos_ = std::min(p, data_.size()); }
  std::span<const std::uint8_t> remaining() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Length (1 to 9) of the minimal encoding of n. No loop: the index of the
// highest set bit times 37/256 equals floor(h / 7) for every h in 0..63.
constexpr std::uint64_t encode_len(std::uint64_t n) {
  std::uint64_t h = 63u - static_cast<std::uint64_t>(std::countl_zero(n | 1u));
  std::uint64_t k = (h * 37u) >> 8;
  return (k < 8 ? k : 8) + 1;
}

namespace detail {
// Writes the encoding of n in exactly len bytes (len >= encode_len(n)) into
// out, which must have room for 9 bytes. len == encode_len(n) is the minimal
// form; a longer len is the padded form, whose first byte carries no value bits.
inline void write_fixed(std::uint8_t* out, std::uint64_t n, std::size_t len) {
  std::size_t t = len - 1;
  std::uint8_t tmp[16] = {};
  if (t == 8) {
    tmp[0] = 0;
  } else {
    std::uint64_t hi = (t == 0) ? n : (n >> (8 * t));
    tmp[0] = static_cast<std::uint8_t>((hi << (t + 1)) | (std::uint64_t{1} << t));
  }
  if (t != 0) {
    std::uint64_t word = (t == 8) ? n : (n << (64 - 8 * t));
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(tmp + 1, &word, 8);
  }
  std::memcpy(out, tmp, len);
}
}  // namespace detail

// Writes the minimal encoding of n into out (at least encode_len(n) bytes) and
// returns the number of bytes written.
inline std::size_t encode(std::uint64_t n, std::span<std::uint8_t> out) {
  std::size_t len = static_cast<std::size_t>(encode_len(n));
  detail::write_fixed(out.data(), n, len);
  return len;
}

// Appends the minimal encoding of n to a growable byte container.
template <class Vec>
std::size_t encode_append(std::uint64_t n, Vec& out) {
  std::uint8_t tmp[kMaxLen];
  std::size_t len = encode(n, tmp);
  out.insert(out.end(), tmp, tmp + len);
  return len;
}

// Fills the whole buffer (at most 9 bytes) with n: the minimal form when the
// buffer has exactly the minimal length, the padded form when it is longer.
// A buffer that is too short is left untouched and the needed length returned
// as the failure.
inline std::expected<std::span<std::uint8_t>, std::uint64_t> encode_padded(std::span<std::uint8_t> buf,
                                                                           std::uint64_t n) {
  std::uint64_t m = encode_len(n);
  if (buf.size() < m) return std::unexpected(m);
  if (buf.size() > kMaxLen) buf = buf.first(kMaxLen);
  std::size_t len = buf.size();
  if (len == m) {
    detail::write_fixed(buf.data(), n, len);
  } else {
    // Padded: marker only in the first byte, the number big-endian after it.
    std::size_t t = len - 1;
    buf[0] = t == 8 ? 0 : static_cast<std::uint8_t>(1u << t);
    for (std::size_t i = 0; i < t; ++i) {
      std::size_t shift = 8 * (t - 1 - i);
      buf[1 + i] = shift >= 64 ? 0 : static_cast<std::uint8_t>(n >> shift);
    }
  }
  return buf;
}

// Number of bytes (1 to 9) that an encoding starting with this byte occupies.
constexpr std::size_t encoded_len_from_first(std::uint8_t first) {
  return first == 0 ? kMaxLen : static_cast<std::size_t>(std::countr_zero(first)) + 1;
}

// Decodes one number from the front of a slice; nothing when the slice is
// empty or shorter than the encoding its first byte announces.
// Returns (value, bytes consumed).
inline std::optional<std::pair<std::uint64_t, std::size_t>> decode_slice(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  std::uint8_t b0 = in[0];
  std::size_t len = encoded_len_from_first(b0);
  if (in.size() < len) return std::nullopt;
  std::size_t t = len - 1;
  std::uint64_t hi = t >= 7 ? 0 : (std::uint64_t{b0} >> (t + 1));
  std::uint64_t lo = 0;
  if (t != 0) {
    if (in.size() >= 9) {
      std::uint64_t word;
      std::memcpy(&word, in.data() + 1, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      lo = t == 8 ? word : (word >> (64 - 8 * t));
    } else {
      for (std::size_t i = 1; i <= t; ++i) lo = (lo << 8) | in[i];
    }
  }
  std::uint64_t value = (t >= 7) ? lo : ((hi << (8 * t)) | lo);
  return std::pair{value, len};
}

namespace detail {
template <ByteReader R>
std::expected<void, Error> read_exact(R& r, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = r.read(buf);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(Error::io_error(n.error()));
    }
    if (*n == 0) return std::unexpected(Error::incomplete_data());
    buf = buf.subspan(*n);
  }
  return {};
}
}  // namespace detail

// Reads one number with exactly two reads (the first byte, then the rest).
// Returns (value, bytes consumed). End of input gives IncompleteData; bytes
// already consumed are not given back.
template <ByteReader R>
std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> decode_from_reader(R& reader) {
  std::uint8_t buf[kMaxLen];
  if (auto r = detail::read_exact(reader, std::span<std::uint8_t>(buf, 1)); !r) return std::unexpected(r.error());
  std::size_t len = encoded_len_from_first(buf[0]);
  if (len > 1) {
    if (auto r = detail::read_exact(reader, std::span<std::uint8_t>(buf + 1, len - 1)); !r)
      return std::unexpected(r.error());
  }
  auto v = decode_slice(std::span<const std::uint8_t>(buf, len));
  return std::pair<std::uint64_t, std::uint64_t>{v->first, v->second};
}

}  // namespace zelto::bev64
