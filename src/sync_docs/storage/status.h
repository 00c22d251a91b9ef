// The small published state of one remote peer's session: whether a live session holds it, and
// what was last derived from a dormant session's metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelto::sync_docs::storage {

enum class SyncSessionStatus : std::uint8_t { NotConnected = 0, Connected = 1, Disabled = 2 };

// "Not Connected", "Connected", "Disabled".
std::string_view sync_session_status_text(SyncSessionStatus status) noexcept;

// The part of a peer's status that is read from its metadata database.
struct DerivedSessionState {
  std::optional<std::uint64_t> last_seen;
  std::optional<std::uint64_t> synced_up_to_local_commit_id;
  std::optional<std::uint64_t> last_update_received_time;
  std::optional<bool> remote_is_wildcard;
  friend bool operator==(const DerivedSessionState&, const DerivedSessionState&) = default;
};

// What a cached session publishes: the derived state (absent: not derived, or no longer valid
// because a live session took the storage) and the live status.
struct CachedSessionState {
  std::optional<DerivedSessionState> derived;
  SyncSessionStatus status = SyncSessionStatus::NotConnected;
  friend bool operator==(const CachedSessionState&, const CachedSessionState&) = default;
};

// One listed session's status: what was derived from its metadata and how a live session holds it.
struct SessionStatusInfo {
  std::optional<std::uint64_t> last_seen;
  std::optional<std::uint64_t> synced_up_to_local_commit_id;
  std::optional<std::uint64_t> last_update_received_time;
  SyncSessionStatus sync_session_status = SyncSessionStatus::NotConnected;
  std::optional<bool> remote_is_wildcard;

  static SessionStatusInfo from(const DerivedSessionState& derived, SyncSessionStatus status) {
    return SessionStatusInfo{derived.last_seen, derived.synced_up_to_local_commit_id,
                             derived.last_update_received_time, status, derived.remote_is_wildcard};
  }
  friend bool operator==(const SessionStatusInfo&, const SessionStatusInfo&) = default;
};

}  // namespace zelto::sync_docs::storage
