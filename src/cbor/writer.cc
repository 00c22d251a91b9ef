#include "cbor/writer.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cbor/float.h"
#include "logging/panic.h"

namespace zelto::cbor {

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  std::uint8_t buf[8];
  for (int i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  out.insert(out.end(), buf, buf + n);
}

}  // namespace

std::size_t encode_head(std::uint8_t* buf, Major major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    buf[0] = static_cast<std::uint8_t>(mt | arg);
    return 1;
  }
  int n;
  if (arg <= 0xff) {
    buf[0] = mt | 24;
    n = 1;
  } else if (arg <= 0xffff) {
    buf[0] = mt | 25;
    n = 2;
  } else if (arg <= 0xffffffffull) {
    buf[0] = mt | 26;
    n = 4;
  } else {
    buf[0] = mt | 27;
    n = 8;
  }
  for (int i = 0; i < n; ++i) buf[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (n - 1 - i)));
  return static_cast<std::size_t>(1 + n);
}

namespace detail {

void append_long_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg) {
  // One append of the whole head: byte-wise pushes each check the capacity and are the cost of
  // writing records of many small items.
  std::uint8_t buf[kMaxHeadLen];
  const std::size_t n = encode_head(buf, major, arg);
  out.insert(out.end(), buf, buf + n);
}

}  // namespace detail

void Writer::i64(std::int64_t v) {
  if (v >= 0)
    head(Major::Unsigned, static_cast<std::uint64_t>(v));
  else
    head(Major::Negative, ~static_cast<std::uint64_t>(v));  // -1 - v without overflow
}

void Writer::f64(double v) {
  if (std::isnan(v)) {
    f16_bits(0x7e00);
    return;
  }
  if (auto h = double_to_half_exact(v)) {
    f16_bits(*h);
  } else if (auto f = double_to_single_exact(v)) {
    f32(*f);
  } else {
    f64_full(v);
  }
}

void Writer::f16_bits(std::uint16_t bits) {
  out_->push_back(0xf9);
  put_be(*out_, bits, 2);
}

void Writer::f32(float v) {
  out_->push_back(0xfa);
  put_be(*out_, std::bit_cast<std::uint32_t>(v), 4);
}

void Writer::f64_full(double v) {
  out_->push_back(0xfb);
  put_be(*out_, std::bit_cast<std::uint64_t>(v), 8);
}

void Writer::simple(std::uint8_t v) {
  if (v >= 20 && v < 32) {
    zelto::panic(fmt::format("cbor::Writer::simple: {} is not a plain simple value", unsigned{v}));
  }
  if (v < 20) {
    out_->push_back(static_cast<std::uint8_t>(0xe0 | v));
  } else {
    out_->push_back(0xf8);
    out_->push_back(v);
  }
}

void Writer::text(std::string_view s) {
  head(Major::Text, s.size());
  out_->insert(out_->end(), reinterpret_cast<const std::uint8_t*>(s.data()),
               reinterpret_cast<const std::uint8_t*>(s.data()) + s.size());
}

void Writer::bytes(std::span<const std::uint8_t> b) {
  head(Major::Bytes, b.size());
  out_->insert(out_->end(), b.begin(), b.end());
}

void Writer::bytes(std::span<const std::byte> b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  bytes(std::span<const std::uint8_t>(p, b.size()));
}

void Writer::raw(std::span<const std::uint8_t> encoded) {
  out_->insert(out_->end(), encoded.begin(), encoded.end());
}

}  // namespace zelto::cbor
