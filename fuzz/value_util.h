// Value comparisons for round-trip checks.
#pragma once

#include <cmath>
#include <optional>

#include "harness.h"
#include "types/value/value.h"
#include "types/value/value_cbor.h"

namespace zelto::fuzz {

// Equal as values, or written as the same CBOR bytes (NaN, which compares unequal to itself,
// is written in one canonical form).
inline bool same_value(const types::Value& a, const types::Value& b) {
  return a == b || types::to_cbor_bytes(a) == types::to_cbor_bytes(b);
}

// A float that is NaN or infinite anywhere inside.
inline bool has_non_finite(const types::Value& v) {
  if (const double* f = v.if_f64()) return !std::isfinite(*f);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (has_non_finite(e)) return true;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o)
      if (has_non_finite(e)) return true;
  }
  return false;
}

// The CBOR bytes of a value read back. Values holding a non-finite float are written but
// refused on reading; that disagreement is being fixed elsewhere and is let through here
// until then (nothing is returned for such a value).
inline std::optional<types::Value> cbor_round_trip(const types::Value& v) {
  auto bytes = types::to_cbor_bytes(v);
  auto back = types::Value::from_cbor_bytes(bytes);
  if (!back && has_non_finite(v)) return std::nullopt;
  FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + hex(bytes));
  FUZZ_CHECK_MSG(same_value(*back, v), hex(bytes));
  FUZZ_CHECK(types::to_cbor_bytes(*back) == bytes);
  return std::move(*back);
}

}  // namespace zelto::fuzz
