#pragma once
// Layout v10: the replication record under ["r"] without the session-sync state (which moved to
// ["y"]), a definite map of nine entries, all always written. Written by the step from v9, split
// into ["p"], ["N"] and ["o"] by the step from v10.
//
//   {"protocol_version", "initial_sending_index", "sending_index", "sending_offset_acked",
//    "sending_update", "receiving_index", "receiving_offset", "receiving_total_size",
//    "receiving_pending_progress_info"}
#include <cstdint>
#include <optional>

#include "cbor/codec.h"
#include "sync_docs/metadata/compat/progress.h"
#include "sync_docs/metadata/compat/v17.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/stream_meta.h"

namespace zelto::sync_docs::metadata::compat::v10 {

// The outbound file record has kept this form ever since.
using SendingUpdateFileMeta = metadata::SendingUpdateFileMeta;
using metadata::AckHandlingFlags;
using compat::AckInfo;
using compat::NackInfo;
// {"Nack": NackInfo} | {"Ack": AckInfo}
using ProgressInfo = TaggedProgressInfo<NackInfo>;

struct ReplicationMeta {
  std::optional<std::uint64_t> protocol_version;
  std::uint64_t initial_sending_index = 0;
  UpdateFileIndex sending_index;
  std::uint64_t sending_offset_acked = 0;
  std::optional<SendingUpdateFileMeta> sending_update;  // none: no outbound update file
  std::optional<UpdateFileIndex> receiving_index;
  std::uint64_t receiving_offset = 0;
  std::uint64_t receiving_total_size = 0;
  std::optional<ProgressInfo> receiving_pending_progress_info;
  friend bool operator==(const ReplicationMeta&, const ReplicationMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const ReplicationMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ReplicationMeta& v);

// The three records the state is split into by the step from v10.
struct UpgradedRepMeta {
  ProtocolMeta protocol;
  v17::InboundStreamMeta inbound;
  OutboundStreamMeta outbound;
  friend bool operator==(const UpgradedRepMeta&, const UpgradedRepMeta&) = default;
};
// Never fails; the flag lists start empty and the nack reason is cut to the text limit.
UpgradedRepMeta upgrade(ReplicationMeta meta);

}  // namespace zelto::sync_docs::metadata::compat::v10
