// The device-information document: what the build gathers from the system information, one read
// after another, and the document it assembles from that (every member always present, absent
// values as null, each top-level member a register or a map of registers).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lume_peer_info/reads.h"
#include "service_registry/service_registry.h"
#include "system_info/records.h"
#include "time/instant.h"
#include "types/value/value.h"

namespace zelto::lume_peer_info::publish {

inline constexpr std::uint32_t kFormatVersion = 1;
// How many entries of each history the document keeps.
inline constexpr std::size_t kTransportHistoryLength = 5;
inline constexpr std::size_t kCloudHistoryLength = 10;

struct DiskUsage {
  std::optional<std::uint64_t> device_total, device_available, total, store, store_db_sql, store_db_sql_wal,
      store_db_sql_shm, auth, replication, attachments, store_freelist_bytes, store_page_count_bytes;
};

struct Gathered {
  time::DateTime started;
  std::optional<std::string> sdk_version, sdk_language, sdk_commit, sdk_platform;
  std::optional<JsonObject> metadata;
  std::deque<TransportConfigRecord> transport_history;
  DiskUsage disk;
  std::optional<bool> logs_enabled;
  std::optional<std::string> minimum_level;
  std::optional<UtcDateTime> last_reap_time;
  std::optional<std::uint64_t> tombstones_reaped;
  std::deque<GromPeerConnectionEvent> cloud_history;
  std::optional<std::uint64_t> connections_bluetooth, connections_websocket, connections_accesspoint, connections_p2pwifi;
  std::optional<std::string> device_name;
  std::optional<JsonObject> peer_metadata, identity_service_metadata;
  std::optional<std::uint64_t> auto_vacuum;
  std::optional<UtcDateTime> last_reclaim_time;
  std::optional<std::uint64_t> pages_reclaimed, reclaim_failures, last_reclaim_us, total_reclaim_us;
  IndexedRead<std::uint64_t> collections;  // largest count first
  std::optional<bool> contains_arkv;
  IndexedRead<system_info::LocalSubscriptionEntry> subscriptions;  // ascending query text
  std::vector<std::pair<std::string, Instant>> deletions;          // newest first
  IndexedRead<system_info::SyncScopeEntries> sync_scopes;          // ascending collection name
};

// Every value, read one after another from the registry's system information (and the limits
// from its parameter store). The first failed read ends the build.
runtime::Task<Result<Gathered>> gather_lume_peer_info(service_registry::ServiceRegistry registry);

// The document, without its id.
types::Value assemble_lume_peer_info(Gathered gathered);

// gather, then assemble.
runtime::Task<Result<types::Value>> build_lume_peer_info(service_registry::ServiceRegistry registry);

// {"timestamp": date-time text, "event": "connected" | "disconnected"}.
types::Value to_value(const GromPeerConnectionEvent& event);
// {"cfg": the configuration's JSON object (secret keys redacted), "timestamp": date-time text}.
types::Value to_value(const TransportConfigRecord& record);

}  // namespace zelto::lume_peer_info::publish
