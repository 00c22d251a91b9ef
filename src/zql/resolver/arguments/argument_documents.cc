/*
 * Turns arguments held as CBOR bytes into array values in the argument map, dropping each byte
 * entry once its value is in place.
 */
#include "zql/resolver/arguments/argument_documents.h"

#include <algorithm>

#include "logging/panic.h"
#include "types/value/value_cbor.h"

namespace zelto::zql::resolver {

namespace {

types::Value decoded(const ArgumentDocuments::Argument& argument) {
  types::Value::Array elements;
  elements.reserve(argument.documents.size());
  for (const auto& document : argument.documents) {
    // Held as bytes only once the direct road was found to decode them.
    auto value = types::Value::from_cbor_bytes(document.bytes);
    if (!value) zelto::panic("internal error: an argument's document held as bytes does not decode");
    elements.push_back(std::move(*value));
  }
  return types::Value(std::move(elements));
}

}  // namespace

void ArgumentDocuments::decode_into(std::map<std::string, types::Value, std::less<>>& arguments,
                                    std::string_view name) {
  auto it = std::find_if(arguments_.begin(), arguments_.end(), [&](const Argument& a) { return a.name == name; });
  if (it == arguments_.end()) return;
  // The name already stands in the map as null, so a plain insert would leave that null there.
  arguments.insert_or_assign(std::string(name), decoded(*it));
  // The entry is erased last, because decoded reads its documents through the iterator that erase
  // invalidates.
  arguments_.erase(it);
}

void ArgumentDocuments::decode_all_into(std::map<std::string, types::Value, std::less<>>& arguments) {
  // Values are written before the list is cleared, one array per entry, an empty one for no
  // documents.
  for (const auto& a : arguments_) arguments.insert_or_assign(a.name, decoded(a));
  arguments_.clear();
}

}  // namespace zelto::zql::resolver
