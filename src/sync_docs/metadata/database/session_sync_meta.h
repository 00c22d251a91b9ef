#pragma once
// The session-sync bookkeeping of one session (stored under ["y"] and cached by every write
// transaction): which session syncs must be sent or awaited, which completed, which the local
// peer initiated last.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "cbor/codec.h"
#include "sync_docs/cause/reset_required.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata {

using message::SessionSyncMarker;

// The last session sync that the local peer initiated.
struct LastInitiatedSessionSync {
  SessionSyncMarker marker;
  std::uint64_t epoch = 0;
  std::optional<std::uint64_t> local_time;      // wall-clock milliseconds since the Unix epoch
  std::optional<ByteArray> subscription_hash;  // stored as an array of byte values
  friend bool operator==(const LastInitiatedSessionSync&, const LastInitiatedSessionSync&) = default;
};
void cbor_encode(cbor::Writer& w, const LastInitiatedSessionSync& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LastInitiatedSessionSync& v);

// Every field optional; always written as a map of all six keys, null for an absent one.
struct SessionSyncMeta {
  std::optional<SessionSyncMarker> must_send_state;
  std::optional<SessionSyncMarker> must_await_state;
  std::optional<SessionSyncMarker> last_integrated_complete;
  std::optional<LastInitiatedSessionSync> last_initiated;
  std::optional<SessionSyncMarker> send_summary_requests;
  std::optional<SessionSyncMarker> await_summary_requests;

  // Raises "must_send_state" to the marker after the last initiated sync (0 when none was
  // initiated) unless it is already there or beyond; the new value when raised (the raise is
  // counted). A last initiated marker at the largest value cannot be followed: the session must
  // reset, and nothing changes.
  std::expected<std::optional<SessionSyncMarker>, error::ResetRequired> require_must_send(bool required_by_remote);
  // Raises "must_send_state" to `marker` unless it is already there or beyond, or the last
  // initiated sync went past `marker`; the new value when raised (the raise is counted).
  std::optional<SessionSyncMarker> require_must_send_at_least(SessionSyncMarker marker, bool required_by_remote);

  friend bool operator==(const SessionSyncMeta&, const SessionSyncMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const SessionSyncMeta& v);

// The counter of session-sync requirements, labelled "required_by" = "remote" or "local".
inline constexpr std::string_view kLocalSessionSyncsMetric = "zelto.replication.local_session_syncs";
// Counts one requirement.
void count_session_sync_requirement(bool required_by_remote);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SessionSyncMeta& v);

}  // namespace zelto::sync_docs::metadata
