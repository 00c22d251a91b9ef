// The named arguments of a serialised statement, compared and ordered as ZQL object values.
#pragma once

#include <compare>
#include <string>

#include "cbor/codec.h"
#include "zql/resolver/records/parsed.h"

namespace zelto::zql::dto {

struct ParametersDto {
  Parameters values;

  bool empty() const noexcept { return values.empty(); }
  // "ParametersDto" followed by the map.
  std::string debug() const;

  // The query collation of object values decides, so 1 and 1.0 are the same argument value.
  friend std::strong_ordering operator<=>(const ParametersDto& a, const ParametersDto& b) noexcept;
  friend bool operator==(const ParametersDto& a, const ParametersDto& b) noexcept { return (a <=> b) == 0; }
};

// A definite map of text keys in key order, each value in the Value's CBOR form.
void cbor_encode(cbor::Writer& w, const ParametersDto& p);
// A map (either length) of text keys to values.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ParametersDto& out);

}  // namespace zelto::zql::dto
