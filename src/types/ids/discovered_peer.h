// DiscoveredPeer: a peer that a transport reports or that the system parameter
// `transports_discovered_peers` lists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "types/value/value.h"

namespace zelto::types {

enum class DiscoveredPeerType : std::uint8_t { Force = 0, Candidate = 1 };

// "Force", "Candidate"
std::string_view discovered_peer_type_debug(DiscoveredPeerType t) noexcept;

struct DiscoveredPeer {
  boost::urls::url address;  // absolute
  std::optional<std::string> discovery_hint;
  std::optional<DiscoveredPeerType> type;

  // {"address": text, "type": "force" | "candidate" | null, "discovery_hint": text | null}
  Value to_value() const;
  static std::expected<DiscoveredPeer, ValueConversionError> from_value(const Value& v);
  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};

Value discovered_peers_to_value(const std::vector<DiscoveredPeer>& peers);
std::expected<std::vector<DiscoveredPeer>, ValueConversionError> discovered_peers_from_value(const Value& v);

}  // namespace zelto::types
