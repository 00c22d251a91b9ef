// The records the replication side publishes: one per local sync subscription (namespace
// "replication", indexed folder "local_subscriptions", by subscription id) and, per collection,
// the history of its sync-scope settings (namespace "sync_scopes", indexed folder "collection", by
// collection name). Each is stored in its own CBOR form, read back by `get` through FolderCodec.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "system_info/system_info.h"
#include "types/ids/sync_scope.h"
#include "types/value/value.h"

namespace zelto::system_info {

inline constexpr std::string_view kReplicationNamespace = "replication";
inline constexpr std::string_view kSyncScopesNamespace = "sync_scopes";
inline constexpr std::string_view kLocalSubscriptionsFolder = "local_subscriptions";
inline constexpr std::string_view kSyncScopesFolder = "collection";

using DateTimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC ending in "Z", with a fraction only when the sub-second part is not zero, in 3, 6
// or 9 digits: 2024-05-06T07:08:09Z, 2024-05-06T07:08:09.500Z, 2024-05-06T07:08:09.123456Z.
std::string datetime_text(DateTimeNs at);
// The same form read back (a fraction of 1 to 9 digits), or with a numeric offset "+hh:mm" or
// "-hh:mm" in place of "Z", converted to UTC; nothing for any other text.
std::optional<DateTimeNs> parse_datetime_text(std::string_view text);

struct LocalSubscriptionEntry {
  std::string query;
  std::optional<types::Value> params;  // none: the subscription has no arguments
  friend bool operator==(const LocalSubscriptionEntry&, const LocalSubscriptionEntry&) = default;
};
// {"query": text, "params": the arguments or null}, in this order.
std::vector<std::uint8_t> to_cbor(const LocalSubscriptionEntry& entry);
// A map with "query" (text) once and "params" at most once (null or missing: none); other keys are
// skipped.
std::expected<LocalSubscriptionEntry, cbor::Error> local_subscription_from_cbor(std::span<const std::uint8_t> bytes);

// What set a collection's scope.
enum class SyncScopeSetBy : std::uint8_t { Startup = 0, Sdk = 1, AlterSystem = 2 };
// "startup", "sdk", "alter_system".
std::string_view set_by_name(SyncScopeSetBy by) noexcept;

struct SyncScopeEntry {
  types::SyncScope scope = types::SyncScope::AllPeers;
  DateTimeNs set_at;
  SyncScopeSetBy set_by = SyncScopeSetBy::Startup;
  friend bool operator==(const SyncScopeEntry&, const SyncScopeEntry&) = default;
};
using SyncScopeEntries = std::vector<SyncScopeEntry>;
// An array of {"scope": name, "set_at": date-time text, "set_by": name} maps.
std::vector<std::uint8_t> to_cbor(const SyncScopeEntries& entries);
// Each map's three members once each, in any order, other keys skipped; the scope's name in any
// letter case; `set_by` as its name, its number or a one-key map naming it.
std::expected<SyncScopeEntries, cbor::Error> sync_scope_entries_from_cbor(std::span<const std::uint8_t> bytes);
// {"scope", "set_at", "set_by"} as strings, as the CBOR form writes them.
types::Value to_json_value(const SyncScopeEntry& entry);

template <>
struct FolderCodec<LocalSubscriptionEntry> {
  static std::expected<LocalSubscriptionEntry, cbor::Error> decode(std::span<const std::uint8_t> bytes) {
    return local_subscription_from_cbor(bytes);
  }
};
template <>
struct FolderCodec<SyncScopeEntries> {
  static std::expected<SyncScopeEntries, cbor::Error> decode(std::span<const std::uint8_t> bytes) {
    return sync_scope_entries_from_cbor(bytes);
  }
};

}  // namespace zelto::system_info
