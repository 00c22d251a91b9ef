/*
 * Converts discovered peers to and from Value objects, singly or as arrays. Reading checks the
 * address first, then the type, then the hint, and returns the first error; the list functions
 * apply the single-peer conversions in order.
 */
#include "types/ids/discovered_peer.h"

#include <boost/url/parse.hpp>

namespace zelto::types {

std::string_view discovered_peer_type_debug(DiscoveredPeerType t) noexcept {
  // These capitalised names are for debug output; from_value accepts only the lowercase spellings
  // that to_value writes.
  return t == DiscoveredPeerType::Candidate ? "Candidate" : "Force";
}

Value DiscoveredPeer::to_value() const {
  Value::Object o;
  o.emplace("address", Value(std::string(address.buffer())));
  if (type) {
    o.emplace("type", Value(*type == DiscoveredPeerType::Force ? "force" : "candidate"));
  } else {
    // An unset type is written as null, not left out; from_value reads null and a missing field
    // alike.
    o.emplace("type", Value());
  }
  o.emplace("discovery_hint", discovery_hint ? Value(*discovery_hint) : Value());
  return Value(std::move(o));
}

std::expected<DiscoveredPeer, ValueConversionError> DiscoveredPeer::from_value(const Value& v) {
  const auto* o = v.if_object();
  if (!o) return std::unexpected(ValueConversionError{"invalid type: " + v.debug_string() + ", expected struct DiscoveredPeer"});
  DiscoveredPeer p;
  const Value* address = v.get_field("address");
  if (!address) return std::unexpected(ValueConversionError{"missing field `address`"});
  const auto* text = address->if_string();
  if (!text) return std::unexpected(ValueConversionError{"invalid type: " + address->debug_string() + ", expected a URL string"});
  auto parsed = boost::urls::parse_absolute_uri(*text);
  if (!parsed) return std::unexpected(ValueConversionError{parsed.error().message()});
  // The parse result only refers to the text inside `v`; assigning it to the url copies the
  // characters, so the peer can outlive `v`.
  p.address = *parsed;
  if (const Value* t = v.get_field("type"); t && !t->is_null()) {
    const auto* s = t->if_string();
    // `s` is null for a non-string, which then falls through to the unknown variant error, as does
    // "Force" with a capital.
    if (s && *s == "force") {
      p.type = DiscoveredPeerType::Force;
    } else if (s && *s == "candidate") {
      p.type = DiscoveredPeerType::Candidate;
    } else {
      return std::unexpected(ValueConversionError{"unknown variant " + t->debug_string() + ", expected `force` or `candidate`"});
    }
  }
  if (const Value* h = v.get_field("discovery_hint"); h && !h->is_null()) {
    const auto* s = h->if_string();
    if (!s) return std::unexpected(ValueConversionError{"invalid type: " + h->debug_string() + ", expected a string"});
    // An empty string is kept as a hint and stays distinct from no hint.
    p.discovery_hint = *s;
  }
  return p;
}

Value discovered_peers_to_value(const std::vector<DiscoveredPeer>& peers) {
  Value::Array a;
  for (const auto& p : peers) a.push_back(p.to_value());
  return Value(std::move(a));
}

std::expected<std::vector<DiscoveredPeer>, ValueConversionError> discovered_peers_from_value(const Value& v) {
  const auto* a = v.if_array();
  if (!a) return std::unexpected(ValueConversionError{"Can only create ValueArray from Array"});
  std::vector<DiscoveredPeer> out;
  for (const auto& e : *a) {
    auto p = DiscoveredPeer::from_value(e);
    // One bad element fails the whole list, and the peers read so far are dropped.
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace zelto::types
