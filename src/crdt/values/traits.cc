/*
 * Wraps a value in a two-key object: its numeric type code under the marker, its content beside
 * it.
 */
#include "crdt/values/traits.h"

namespace zelto::crdt {

types::Value typed_object(TypedCode code, types::Value inner) {
  types::Value::Object o;
  o.emplace(std::string(kTypeMarkerKey), types::Value::u64(static_cast<std::uint64_t>(code)));
  o.emplace(std::string(kTypedValueKey), std::move(inner));
  return types::Value(std::move(o));
}

}  // namespace zelto::crdt
