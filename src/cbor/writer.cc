#include "cbor/writer.h"

#include <algorithm>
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
// Room a cursor writer reserves beyond what an item asks for (the vector zero-fills it): small
// at first, for the many writers that write a record of a few bytes, then doubled at each
// reservation up to a bound, for those that write documents.
constexpr std::size_t kMaxCursorWindow = 4096;
}  // namespace

std::size_t encode_head(std::uint8_t* buf, Major major, std::uint64_t arg) {
  return detail::put_head(buf, major, arg);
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

void Writer::reserve_room(std::size_t n) {
  auto& v = *out_;
  const std::size_t used = size();
  const std::size_t want = used + n;
  if (v.capacity() < want) {
    v.resize(used);
    v.reserve(std::max({want, 2 * v.capacity(), std::size_t{64}}));
  }
  v.resize(std::min(v.capacity(), std::max(want, used + window_)));
  window_ = std::min(2 * window_, kMaxCursorWindow);
  cur_ = v.data() + used;
  end_ = v.data() + v.size();
}

template <class T>
void Writer::fixed(std::uint8_t initial, T v) {
  std::uint8_t buf[1 + sizeof(T)] = {initial};
  detail::store_be(buf + 1, v);
  raw(buf);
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
  fixed(0xf9, bits);
}

void Writer::f32(float v) {
  fixed(0xfa, std::bit_cast<std::uint32_t>(v));
}

void Writer::f64_full(double v) {
  fixed(0xfb, std::bit_cast<std::uint64_t>(v));
}

void Writer::simple(std::uint8_t v) {
  if (v >= 20 && v < 32) {
    zelto::panic(fmt::format("cbor::Writer::simple: {} is not a plain simple value", unsigned{v}));
  }
  if (v < 20) {
    byte(static_cast<std::uint8_t>(0xe0 | v));
  } else {
    byte(0xf8);
    byte(v);
  }
}

void Writer::append_string(Major major, const std::uint8_t* p, std::size_t n) {
  append_head(*out_, major, n);
  out_->insert(out_->end(), p, p + n);
}

void Writer::raw(std::span<const std::uint8_t> encoded) {
  if (!cursor_) {
    out_->insert(out_->end(), encoded.begin(), encoded.end());
    return;
  }
  std::uint8_t* d = room(encoded.size());
  detail::copy_short(d, encoded.data(), encoded.size());
  cur_ = d + encoded.size();
}

}  // namespace zelto::cbor
