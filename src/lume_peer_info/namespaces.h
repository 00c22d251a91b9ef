// The system-information namespaces the device information is read from, as the namespace types
// the reads take (each names its namespace as `kName`).
#pragma once

#include <string_view>

#include "system_info/records.h"

namespace zelto::lume_peer_info::publish::namespaces {

struct Core {
  static constexpr std::string_view kName = "core";
};
struct Logs {
  static constexpr std::string_view kName = "logs";
};
struct Reaper {
  static constexpr std::string_view kName = "reaper";
};
struct Presence {
  static constexpr std::string_view kName = "presence";
};
struct Auth {
  static constexpr std::string_view kName = "auth";
};
struct BackendSqlite3 {
  static constexpr std::string_view kName = "backend_sqlite3";
};
struct StoreInfo {
  static constexpr std::string_view kName = "store";
};
struct Replication {
  static constexpr std::string_view kName = system_info::kReplicationNamespace;
};
struct Zql {
  static constexpr std::string_view kName = "zql";
};
struct SyncScopes {
  static constexpr std::string_view kName = system_info::kSyncScopesNamespace;
};

}  // namespace zelto::lume_peer_info::publish::namespaces
