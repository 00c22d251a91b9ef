/*
 * Turns values into bytes whose plain comparison gives the value order. serialize_value walks a
 * value recursively and hands each scalar to its own method, which appends a tag and any payload
 * to the caller's vector; containers add one end byte after their content. The integer and float
 * writers check number mode themselves, so it reaches nested values too.
 */
#include "ordkey/se.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "ordkey/number.h"
#include "types/value/value.h"

namespace zelto::ordkey::se {

std::uint64_t sortable_f64_bits(double x) noexcept {
  // -0.0 == 0 holds, so both zeros take the zero pattern.
  std::uint64_t bits = std::isnan(x) ? 0x7FF8000000000000ull : (x == 0 ? 0 : std::bit_cast<std::uint64_t>(x));
  // Inverting reverses the order of negatives, whose raw bits grow with magnitude: -2.0 becomes
  // 3fff… and -1.5 becomes 4007….
  return (bits >> 63) ? ~bits : bits ^ (std::uint64_t{1} << 63);
}

std::uint32_t sortable_f32_bits(float x) noexcept {
  std::uint32_t bits = std::isnan(x) ? 0x7FC00000u : (x == 0 ? 0 : std::bit_cast<std::uint32_t>(x));
  return (bits >> 31) ? ~bits : bits ^ (std::uint32_t{1} << 31);
}

namespace {

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Zero has 64 leading zeros and needs no bytes, which leaves the bare tag 14; 256 has nine
// significant bits and needs two.
int significant_bytes(std::uint64_t m) noexcept { return (64 - std::countl_zero(m) + 7) / 8; }

}  // namespace

void Serializer::serialize_u64(std::uint64_t v) {
  if (number_mode_) {
    out_->push_back(kNumber);
    auto b = number::encode_u64(v);
    out_->insert(out_->end(), b.begin(), b.end());
    return;
  }
  const int n = significant_bytes(v);
  out_->push_back(static_cast<std::uint8_t>(kZero + n));
  put_be(*out_, v, n);
}

void Serializer::serialize_i64(std::int64_t v) {
  if (v >= 0 || number_mode_) {
    if (number_mode_) {
      out_->push_back(kNumber);
      auto b = number::encode_i64(v);
      out_->insert(out_->end(), b.begin(), b.end());
      return;
    }
    serialize_u64(static_cast<std::uint64_t>(v));
    return;
  }
  // Negating as unsigned avoids overflow: INT64_MIN gives 2^63, eight bytes, tag 0C. A longer
  // magnitude gets a smaller tag, so -256 (12 ff00) sorts before -255 (13 01).
  const int n = significant_bytes(std::uint64_t{0} - static_cast<std::uint64_t>(v));
  out_->push_back(static_cast<std::uint8_t>(kZero - n));
  put_be(*out_, static_cast<std::uint64_t>(v), n);
}

void Serializer::serialize_f64(double v) {
  if (number_mode_) {
    out_->push_back(kNumber);
    auto b = number::encode_f64(v);
    out_->insert(out_->end(), b.begin(), b.end());
    return;
  }
  out_->push_back(kF64);
  put_be(*out_, sortable_f64_bits(v), 8);
}

void Serializer::escaped(std::uint8_t tag, const std::uint8_t* p, std::size_t n) {
  // An estimate and not a bound: n zero bytes take 2n + 2 bytes, and the vector then grows by
  // itself.
  out_->reserve(out_->size() + n + n / 2 + 2);
  out_->push_back(tag);
  const std::uint8_t* end = p + n;
  while (p < end) {
    const auto* z = static_cast<const std::uint8_t*>(std::memchr(p, 0, static_cast<std::size_t>(end - p)));
    if (!z) {
      out_->insert(out_->end(), p, end);
      break;
    }
    // Copies up to and including the zero, then marks it with FF, so that it can't pass for the
    // terminator.
    out_->insert(out_->end(), p, z + 1);
    out_->push_back(0xFF);
    p = z + 1;
  }
  out_->push_back(kEnd);
}

void Serializer::serialize_str(std::string_view s) {
  escaped(kText, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void Serializer::serialize_bytes(std::span<const std::uint8_t> b) { escaped(kBytes, b.data(), b.size()); }

void Serializer::serialize_value(const types::Value& v) {
  using types::ValueKind;
  switch (v.kind()) {
    case ValueKind::Object:
      serialize_map();
      // The object's own iteration order becomes part of the key.
      for (const auto& [k, m] : v.object_ref()) {
        serialize_str(k);
        serialize_value(m);
      }
      end();
      return;
    case ValueKind::Array:
      serialize_seq();
      for (const auto& e : v.array_ref()) serialize_value(e);
      end();
      return;
    case ValueKind::U64: serialize_u64(*v.if_u64()); return;
    case ValueKind::I64: serialize_i64(*v.if_i64()); return;
    case ValueKind::F64: serialize_f64(*v.if_f64()); return;
    case ValueKind::Bool: serialize_bool(*v.if_bool()); return;
    case ValueKind::String: serialize_str(v.string_ref()); return;
    case ValueKind::Binary: serialize_bytes(v.binary_ref()); return;
    case ValueKind::Null: serialize_unit(); return;
  }
}

void append_value_key(std::vector<std::uint8_t>& out, const types::Value& v, bool number_mode) {
  Serializer s(out, number_mode);
  s.serialize_value(v);
}

std::vector<std::uint8_t> value_key(const types::Value& v, bool number_mode) {
  std::vector<std::uint8_t> out;
  append_value_key(out, v, number_mode);
  return out;
}

}  // namespace zelto::ordkey::se
