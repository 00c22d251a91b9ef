/*
 * Words the refusal of content in a legacy place that can hold nothing, reading at most one item
 * beyond the given head.
 */
#include "zql/dto/raw_query.h"

#include "text_utils/utf8.h"

namespace zelto::zql::dto {

namespace {

std::string identifier_text(const cbor::Item& item) {
  if (item.type == cbor::Type::Text) return item.text();
  const std::vector<std::uint8_t> bytes = item.bytes();
  return text_utils::utf8_lossy(bytes);
}

}  // namespace

cbor::Error never_legacy_error(cbor::Reader& r, const cbor::Item& head) {
  if (head.is_string()) return cbor::unknown_variant(identifier_text(head), {});
  // A counted map with no entries has no key to read and falls to the last error, as does an
  // indefinite map that ends at once.
  if (head.type == cbor::Type::Map && (head.indefinite || head.arg > 0)) {
    auto key = r.next();
    if (!key) return std::move(key.error());
    if (key->is_string()) return cbor::unknown_variant(identifier_text(*key), {});
    if (key->type != cbor::Type::End) return cbor::invalid_type(cbor::describe(*key), "variant identifier");
  }
  return cbor::invalid_type(cbor::describe(head), "variant identifier");
}

}  // namespace zelto::zql::dto
