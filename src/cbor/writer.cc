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
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void append_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t arg) {
  const auto mt = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
  if (arg < 24) {
    out.push_back(static_cast<std::uint8_t>(mt | arg));
  } else if (arg <= 0xff) {
    out.push_back(mt | 24);
    put_be(out, arg, 1);
  } else if (arg <= 0xffff) {
    out.push_back(mt | 25);
    put_be(out, arg, 2);
  } else if (arg <= 0xffffffffull) {
    out.push_back(mt | 26);
    put_be(out, arg, 4);
  } else {
    out.push_back(mt | 27);
    put_be(out, arg, 8);
  }
}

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
  out_->insert(out_->end(), s.begin(), s.end());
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
