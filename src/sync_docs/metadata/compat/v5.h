#pragma once
// Layout v5, read only: the whole replication state of a session in one record under ["r"].
//
//   {"initial_sending_index", "sending_index", "sending_offset_acked", "sending_exists",
//    "sending_total_size", "sending_checksum", "receiving_index",
//    "receiving_offset" (or "receiving_current_size"), "receiving_total_size", "receiving_must_nack"}
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "cbor/codec.h"
#include "sync_docs/metadata/compat/progress.h"
#include "sync_docs/metadata/compat/v9.h"
#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata::compat::v5 {

struct ReplicationMeta {
  std::uint64_t initial_sending_index = 0;  // 0 when missing
  UpdateFileIndex sending_index;
  std::uint64_t sending_offset_acked = 0;   // 0 when missing
  bool sending_exists = false;
  std::uint64_t sending_total_size = 0;
  std::optional<ByteArray> sending_checksum;
  std::optional<UpdateFileIndex> receiving_index;
  // Older writers named it "receiving_current_size"; a record with both names fails as a
  // duplicate of "receiving_offset".
  std::uint64_t receiving_offset = 0;
  std::uint64_t receiving_total_size = 0;
  bool receiving_must_nack = false;         // false when missing
  friend bool operator==(const ReplicationMeta&, const ReplicationMeta&) = default;
};
// Exactly one record in `bytes`. Never encoded: no writer of this layout exists.
std::expected<ReplicationMeta, cbor::Error> read(std::span<const std::uint8_t> bytes);

// Never fails: no protocol version and no session-sync state yet; a pending nack becomes a nack
// with an empty reason and no directives.
v9::ReplicationMeta to_v9(ReplicationMeta meta);

}  // namespace zelto::sync_docs::metadata::compat::v5
