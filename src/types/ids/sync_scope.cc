/*
 * Converts SyncScope to and from its name and reports names it does not know. Both directions go
 * through kNames, where the position of a name is the enumerator's value.
 */
#include "types/ids/sync_scope.h"

#include <array>
#include <cctype>

namespace zelto::types {
namespace {
constexpr std::array<std::string_view, 4> kNames{"AllPeers", "LocalPeerOnly", "LumePeersOnly", "GromPeerOnly"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::string ParseSyncScopeError::to_string() const {
  std::string s = "Unknown SyncScope '" + input + "', only ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i) s += ", ";
    s += '\'';
    s += kNames[i];
    s += '\'';
  }
  return s + " are supported";
}

std::string_view sync_scope_name(SyncScope s) noexcept {
  auto i = static_cast<std::size_t>(s);
  // A number outside the table reads as "AllPeers" instead of indexing past its end.
  return i < kNames.size() ? kNames[i] : "AllPeers";
}

std::expected<SyncScope, ParseSyncScopeError> parse_sync_scope(std::string_view text) {
  std::string l = lower(text);
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (lower(kNames[i]) == l) return static_cast<SyncScope>(i);
  // Keeps the text as given, not the lowered copy.
  return std::unexpected(ParseSyncScopeError{std::string(text)});
}

Value sync_scope_to_value(SyncScope s) { return Value(std::string(sync_scope_name(s))); }

std::expected<SyncScope, ParseSyncScopeError> sync_scope_from_value(const Value& v) {
  if (const auto* s = v.if_string()) return parse_sync_scope(*s);
  return std::unexpected(ParseSyncScopeError{"Cannot convert " + v.debug_string() + " to SyncScope"});
}

}  // namespace zelto::types
