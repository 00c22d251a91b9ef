#pragma once
// Layout v17: the inbound update-file record under ["N"] with the directives of its pending
// progress, which the step from v17 drops.
//
//   {"index", "offset", "total_size", "pending_progress_info": {"Nack": ...} | {"Ack": ...} | null}
#include <cstdint>
#include <optional>

#include "cbor/codec.h"
#include "sync_docs/metadata/compat/progress.h"
#include "sync_docs/metadata/records/stream_meta.h"

namespace zelto::sync_docs::metadata::compat::v17 {

using NackInfo = LimitedNackInfo;
using ProgressInfo = TaggedProgressInfo<LimitedNackInfo>;

// The v10 form with the reason cut to the text limit.
ProgressInfo from_v10(TaggedProgressInfo<compat::NackInfo> info);

struct InboundStreamMeta {
  std::optional<UpdateFileIndex> index;
  std::uint64_t offset = 0;
  std::uint64_t total_size = 0;
  std::optional<ProgressInfo> pending_progress_info;
  friend bool operator==(const InboundStreamMeta&, const InboundStreamMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const InboundStreamMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InboundStreamMeta& v);

// Never fails: a nack keeps its reason and loses its directives, an ack is dropped.
metadata::InboundStreamMeta to_current(InboundStreamMeta meta);

}  // namespace zelto::sync_docs::metadata::compat::v17
