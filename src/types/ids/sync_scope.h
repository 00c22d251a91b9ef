// SyncScope: how far a collection's documents replicate. Read case-insensitively by name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "types/value/value.h"

namespace zelto::types {

enum class SyncScope : std::uint32_t { AllPeers = 0, LocalPeerOnly = 1, LumePeersOnly = 2, GromPeerOnly = 3 };

// The unrecognised input, or the description of a value that was not convertible.
struct ParseSyncScopeError {
  std::string input;
  // "Unknown SyncScope 'xyz', only 'AllPeers', 'LocalPeerOnly', 'LumePeersOnly', 'GromPeerOnly' are supported"
  std::string to_string() const;
  // The fixed text used where a scope map is read from a Value.
  static constexpr std::string_view kFixedMessage = "Invalid SyncScope value";
  friend bool operator==(const ParseSyncScopeError&, const ParseSyncScopeError&) = default;
};

std::string_view sync_scope_name(SyncScope s) noexcept;
std::expected<SyncScope, ParseSyncScopeError> parse_sync_scope(std::string_view text);
Value sync_scope_to_value(SyncScope s);
// A String is parsed; anything else fails with "Cannot convert <debug> to SyncScope".
std::expected<SyncScope, ParseSyncScopeError> sync_scope_from_value(const Value& v);

}  // namespace zelto::types
