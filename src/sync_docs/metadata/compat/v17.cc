/*
 * Stores the v17 inbound record and converts pending progress on both sides of it: from_v10 builds
 * its tagged form, and to_current reduces that to an optional nack.
 */
#include "sync_docs/metadata/compat/v17.h"

#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata::compat::v17 {
namespace {

using cbor::field;

constexpr auto inbound_fields() {
  return cbor::record("InboundStreamMeta", field("index", &InboundStreamMeta::index),
                      field("offset", &InboundStreamMeta::offset), field("total_size", &InboundStreamMeta::total_size),
                      field("pending_progress_info", &InboundStreamMeta::pending_progress_info));
}

}  // namespace

// Takes its argument by value so that the reason and the directive lists can be moved on; an ack
// passes through with its list as it was.
ProgressInfo from_v10(TaggedProgressInfo<compat::NackInfo> info) {
  if (!info.is_nack()) return ProgressInfo::of_ack(std::move(info.ack));
  return ProgressInfo::of_nack(
      LimitedNackInfo{limited_text::LimitedText(std::move(info.nack.reason)), std::move(info.nack.directives)});
}

void cbor_encode(cbor::Writer& w, const InboundStreamMeta& v) { encode_map_record(w, v, inbound_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InboundStreamMeta& v) {
  return decode_map_record(r, head, v, inbound_fields());
}

metadata::InboundStreamMeta to_current(InboundStreamMeta meta) {
  metadata::InboundStreamMeta out;
  out.index = meta.index;
  out.offset = meta.offset;
  out.total_size = meta.total_size;
  // Tests for presence before looking at the variant. An ack at offset 10 thus gives a current
  // record with offset 10 and no pending nack.
  if (meta.pending_progress_info && meta.pending_progress_info->is_nack()) {
    out.pending_nack_info = metadata::NackInfo{std::move(meta.pending_progress_info->nack.reason)};
  }
  return out;
}

}  // namespace zelto::sync_docs::metadata::compat::v17
