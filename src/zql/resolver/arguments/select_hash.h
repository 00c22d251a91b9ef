// The hash of query argument values that a live query uses to tell its statements apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "types/value/value.h"
#include "types/value/value_hash.h"

namespace zelto::zql::resolver {

// The decimal text a float is hashed as: the shortest digits that read back as the same
// double, without an exponent; "NaN", "inf" and "-inf" for the non-finite values.
std::string float_hash_text(double x);

// Feeds `value` into a streaming hasher. Numbers are hashed by their 8 bytes whatever their
// kind (U64 5 and I64 5 hash alike), floats by their text, so the stream differs from the
// value's stable hash.
template <types::StreamingHasher H>
void hash_value(const types::Value& value, H& hasher) {
  static constexpr std::uint8_t kFF = 0xFF;
  const auto bytes = [&](const void* p, std::size_t n) { types::detail::stable_bytes(hasher, p, n); };
  const auto u64 = [&](std::uint64_t v) { types::detail::stable_u64(hasher, v); };
  switch (value.kind()) {
    case types::ValueKind::Object:
      for (const auto& [k, m] : value.object_ref()) {
        bytes(k.data(), k.size());
        bytes(&kFF, 1);
        hash_value(m, hasher);
      }
      return;
    case types::ValueKind::Array:
      for (const auto& e : value.array_ref()) hash_value(e, hasher);
      return;
    case types::ValueKind::U64: u64(*value.if_u64()); return;
    case types::ValueKind::I64: u64(static_cast<std::uint64_t>(*value.if_i64())); return;
    case types::ValueKind::F64: {
      const std::string text = float_hash_text(*value.if_f64());
      bytes(text.data(), text.size());
      bytes(&kFF, 1);
      return;
    }
    case types::ValueKind::Bool: {
      const std::uint8_t b = *value.if_bool() ? 1 : 0;
      bytes(&b, 1);
      return;
    }
    case types::ValueKind::String:
      bytes(value.string_ref().data(), value.string_ref().size());
      bytes(&kFF, 1);
      return;
    case types::ValueKind::Binary:
      u64(value.binary_ref().size());
      bytes(value.binary_ref().data(), value.binary_ref().size());
      return;
    case types::ValueKind::Null:
      bytes("$$null$$", 8);
      bytes(&kFF, 1);
      return;
  }
}

}  // namespace zelto::zql::resolver
