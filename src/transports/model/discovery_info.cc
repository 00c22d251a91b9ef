/*
 * Renders a discovery record as a value and as text, and hashes it.
 */
#include "transports/model/discovery_info.h"

#include "types/value/value_hash.h"

namespace zelto::transports {

types::Value DiscoveryInfo::to_value() const {
  types::Value::Object out;
  // Works on a copy, so `details` keeps its own "source" member if it has one.
  if (const auto* o = details.if_object()) out = *o;
  out.insert_or_assign("source", types::Value::string(std::string(source)));
  return types::Value::object(std::move(out));
}

std::string DiscoveryInfo::debug() const {
  return "DiscoveryInfo { source: \"" + std::string(source) + "\", details: " + details.debug_string() + " }";
}

}  // namespace zelto::transports

std::size_t std::hash<zelto::transports::DiscoveryInfo>::operator()(
    const zelto::transports::DiscoveryInfo& d) const noexcept {
  // Uses the same two fields as operator==, as equal records must hash alike.
  return std::hash<std::string_view>{}(d.source) ^ static_cast<std::size_t>(zelto::types::stable_hash_xxh3_64(d.details));
}
