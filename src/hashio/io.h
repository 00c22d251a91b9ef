// The byte-stream operations that readers and writers here share: the
// standard bulk reads built on a single read(), and the two stream errors
// that are not operating-system errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace zelto::hashio {

// A source of bytes: read() fills a prefix of the buffer and returns how many
// bytes it wrote; 0 means the end. An owning pointer to such a source (a
// boxed reader) is one too.
template <class R>
concept DirectByteReader = requires(R& r, std::span<std::uint8_t> buf) {
  { r.read(buf) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};
template <class R>
concept ByteReader = DirectByteReader<R> || requires(R& r, std::span<std::uint8_t> buf) {
  { r->read(buf) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};

// A sink that accepts a prefix of the buffer per call and returns how many
// bytes it took; or an owning pointer to one.
template <class W>
concept DirectByteSink = requires(W& w, std::span<const std::uint8_t> buf) {
  { w.write(buf) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};
template <class W>
concept ByteSink = DirectByteSink<W> || requires(W& w, std::span<const std::uint8_t> buf) {
  { w->write(buf) } -> std::convertible_to<std::expected<std::size_t, std::error_code>>;
};

template <ByteReader R>
std::expected<std::size_t, std::error_code> read_some(R& r, std::span<std::uint8_t> buf) {
  if constexpr (DirectByteReader<R>)
    return r.read(buf);
  else
    return r->read(buf);
}

template <ByteSink W>
std::expected<std::size_t, std::error_code> write_some(W& w, std::span<const std::uint8_t> buf) {
  if constexpr (DirectByteSink<W>)
    return w.write(buf);
  else
    return w->write(buf);
}

enum class IoErrc {
  kUnexpectedEof = 1,  // the stream ended before the buffer was full
  kWriteZero,          // the sink accepted no bytes
  kInvalidUtf8,        // read_to_string met bytes that are not UTF-8
};

const std::error_category& io_category();
inline std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

}  // namespace zelto::hashio

template <>
struct std::is_error_code_enum<zelto::hashio::IoErrc> : std::true_type {};

namespace zelto::hashio {

bool is_utf8(std::span<const std::uint8_t> bytes);

// Fills buf completely; interrupted reads are repeated and an early end is
// IoErrc::kUnexpectedEof (the bytes read so far stay consumed).
template <ByteReader R>
std::expected<void, std::error_code> read_exact(R& r, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read_some(r, buf);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) return std::unexpected(make_error_code(IoErrc::kUnexpectedEof));
    buf = buf.subspan(*n);
  }
  return {};
}

// Appends everything up to the end to out; returns the number of bytes added.
template <ByteReader R>
std::expected<std::size_t, std::error_code> read_to_end(R& r, std::vector<std::uint8_t>& out) {
  std::size_t start = out.size();
  std::size_t step = 8192;
  for (;;) {
    std::size_t old = out.size();
    out.resize(old + step);
    auto n = read_some(r, std::span<std::uint8_t>(out.data() + old, step));
    if (!n) {
      out.resize(old);
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(n.error());
    }
    out.resize(old + *n);
    if (*n == 0) return out.size() - start;
    if (*n == step && step < (1u << 20)) step *= 2;
  }
}

// As read_to_end, into a string; bytes that are not UTF-8 give
// IoErrc::kInvalidUtf8 and leave `out` as it was (the bytes stay consumed).
template <ByteReader R>
std::expected<std::size_t, std::error_code> read_to_string(R& r, std::string& out) {
  std::vector<std::uint8_t> buf;
  auto n = read_to_end(r, buf);
  if (!n) return std::unexpected(n.error());
  if (!is_utf8(buf)) return std::unexpected(make_error_code(IoErrc::kInvalidUtf8));
  out.append(buf.begin(), buf.end());
  return *n;
}

// Reads into the first non-empty buffer, as a reader without a vectored
// path does.
template <ByteReader R>
std::expected<std::size_t, std::error_code> read_vectored(R& r, std::span<const std::span<std::uint8_t>> bufs) {
  for (auto b : bufs)
    if (!b.empty()) return read_some(r, b);
  return read_some(r, std::span<std::uint8_t>());
}

}  // namespace zelto::hashio
