/*
 * Converts a layout version to and from its CBOR text, with the map form reduced to its key so
 * that both accepted shapes end in the same name lookup.
 */
#include "peer/attachments/metadata/version.h"

#include <array>
#include <string>

namespace zelto::peer::attachments::metadata {

namespace {

// The index is the enum value, so the order must match LayoutVersion: "V1" at index 1 becomes V1.
constexpr std::array<std::string_view, 2> kNames = {"V0", "V1"};

cbor::Result from_name(std::string_view name, LayoutVersion& out) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) {
      out = static_cast<LayoutVersion>(i);
      return {};
    }
  }
  return std::unexpected(cbor::unknown_variant(name, kNames));
}

}  // namespace

void cbor_encode(cbor::Writer& w, LayoutVersion v) { w.text(to_string(v)); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LayoutVersion& out) {
  if (head.type == cbor::Type::Text) {
    std::string name;
    if (auto d = cbor::decode(r, head, name); !d) return d;
    return from_name(name, out);
  }
  if (head.type == cbor::Type::Map && !head.indefinite && head.arg == 1) {
    std::string name;
    if (auto d = cbor::decode(r, name); !d) return d;
    cbor::Raw ignored;
    // The value must still be consumed, or the reader would stop inside the map.
    if (auto d = cbor::decode(r, ignored); !d) return d;
    return from_name(name, out);
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(head), "a layout version"));
}

}  // namespace zelto::peer::attachments::metadata
