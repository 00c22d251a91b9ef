#pragma once
// Layout v9: the whole replication state of a session in one record, written as an
// indefinite-length map into which two groups of keys are merged, the outbound update file
// ("sending_exists" and, when true, the file's keys) and the session-sync state. Read from ["r"]
// and written there by the step from v5; split by the step from v9.
//
//   {"protocol_version", "initial_sending_index", "sending_index", "sending_offset_acked",
//    "sending_exists", ["sending_total_size", "sending_checksum", "ack_handling",]
//    "receiving_index", "receiving_offset", "receiving_total_size", "receiving_nack_info",
//    "must_send_session_state", "must_await_session_state",
//    "receiving_last_integrated_complete_session_sync", "last_initiated_session_sync",
//    "send_summary_requests", "await_summary_requests"}
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/metadata/compat/progress.h"
#include "sync_docs/metadata/compat/v10.h"
#include "sync_docs/metadata/compat/v16.h"
#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/records/stream_meta.h"

namespace zelto::sync_docs::metadata::compat::v9 {

// The outbound update file; its keys are merged into the replication record.
struct SendingUpdateFileMeta {
  std::uint64_t total_size = 0;           // "sending_total_size"
  std::optional<ByteArray> checksum;      // "sending_checksum"
  AckHandlingFlags ack_handling;          // "ack_handling"; can_be_nacked false when missing
  friend bool operator==(const SendingUpdateFileMeta&, const SendingUpdateFileMeta&) = default;
};

// The checksum is required from here on: a record without one fails.
std::expected<metadata::SendingUpdateFileMeta, std::string> to_v10(SendingUpdateFileMeta meta);

struct LastInitiatedSessionSync {
  SessionSyncMarker marker;
  std::uint64_t epoch = 0;
  std::optional<ByteArray> subscription_hash;  // left out when absent
  friend bool operator==(const LastInitiatedSessionSync&, const LastInitiatedSessionSync&) = default;
};
void cbor_encode(cbor::Writer& w, const LastInitiatedSessionSync& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LastInitiatedSessionSync& v);

// The merged session-sync group: six keys, always written (null when absent).
struct SessionSyncMeta {
  std::optional<SessionSyncMarker> must_send_session_state;
  std::optional<SessionSyncMarker> must_await_session_state;
  std::optional<SessionSyncMarker> receiving_last_integrated_complete_session_sync;
  std::optional<LastInitiatedSessionSync> last_initiated_session_sync;
  std::optional<SessionSyncMarker> send_summary_requests;
  std::optional<SessionSyncMarker> await_summary_requests;
  friend bool operator==(const SessionSyncMeta&, const SessionSyncMeta&) = default;
};

// The pending acknowledgement of the inbound file, untagged: the writer writes the inner record
// only, the reader tries the nack form, then the ack form.
struct ProgressInfo {
  enum class Kind : std::uint8_t { Nack, Ack };
  Kind kind = Kind::Ack;
  NackInfo nack;
  AckInfo ack;

  static ProgressInfo of_nack(NackInfo n) { return {Kind::Nack, std::move(n), {}}; }
  static ProgressInfo of_ack(AckInfo a) { return {Kind::Ack, {}, std::move(a)}; }
  friend bool operator==(const ProgressInfo&, const ProgressInfo&) = default;
};
void cbor_encode(cbor::Writer& w, const ProgressInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ProgressInfo& v);
v10::ProgressInfo to_v10(ProgressInfo info);

struct ReplicationMeta {
  std::optional<std::uint64_t> protocol_version;
  std::uint64_t initial_sending_index = 0;
  UpdateFileIndex sending_index;
  std::uint64_t sending_offset_acked = 0;
  std::optional<SendingUpdateFileMeta> sending_update;  // none: no outbound update file
  std::optional<UpdateFileIndex> receiving_index;
  std::uint64_t receiving_offset = 0;
  std::uint64_t receiving_total_size = 0;
  std::optional<ProgressInfo> receiving_nack_info;
  SessionSyncMeta session_sync;
  friend bool operator==(const ReplicationMeta&, const ReplicationMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const ReplicationMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ReplicationMeta& v);

// The split of the step from v9: the v10 record and the session-sync state; fails as the file's
// conversion does.
std::expected<std::pair<v10::ReplicationMeta, v16::SessionSyncMeta>, std::string> to_v10(ReplicationMeta meta);

// The merged outbound-file group ("sending_exists" plus the file's keys), kept apart because its
// reading forgives a damaged file record.
namespace sending_update_file_meta {
// The group's entries (no map head); gives how many were written.
std::uint64_t encode(cbor::Writer& w, const std::optional<SendingUpdateFileMeta>& meta);
// From the map of the keys the replication record did not claim for itself. "sending_exists" is
// required and a boolean; a file record that does not read stands for a file of size 0 without
// a checksum that can be nacked.
std::expected<std::optional<SendingUpdateFileMeta>, cbor::Error> decode(std::span<const std::uint8_t> collected);
}  // namespace sending_update_file_meta

}  // namespace zelto::sync_docs::metadata::compat::v9
