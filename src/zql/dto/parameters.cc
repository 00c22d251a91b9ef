/*
 * Gives statement arguments their order, debug text and CBOR form. Comparison goes through
 * temporary object values so that the shared collation decides, while the encoder and decoder work
 * on the map directly.
 */
#include "zql/dto/parameters.h"

#include "types/value/value_cbor.h"
#include "types/value/value_ord.h"
#include "zql/resolver/records/debug_text.h"

namespace zelto::zql::dto {
namespace {

types::ValueObject as_object(const Parameters& p) {
  types::ValueObject o;
  for (const auto& [k, v] : p) o.emplace(k, v);
  return o;
}

}  // namespace

std::string ParametersDto::debug() const { return "ParametersDto" + resolver::debug_text::of(values); }

std::strong_ordering operator<=>(const ParametersDto& a, const ParametersDto& b) noexcept {
  return types::collate_value_objects(as_object(a.values), as_object(b.values));
}

void cbor_encode(cbor::Writer& w, const ParametersDto& p) {
  w.map(p.values.size());
  for (const auto& [k, v] : p.values) {
    w.text(k);
    types::write_cbor(w, v);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ParametersDto& out) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map"));
  // Entries are gathered aside and moved over at the end, so a failure halfway leaves the caller's
  // arguments unchanged.
  Parameters values;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    // The reader reports End for counted maps too, so one loop serves both lengths.
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string"));
    auto value = types::read_cbor(r);
    if (!value) return std::unexpected(std::move(value.error()));
    // A repeated key is no error; the last value wins.
    values.insert_or_assign(key->text(), std::move(*value));
  }
  out.values = std::move(values);
  return {};
}

}  // namespace zelto::zql::dto
