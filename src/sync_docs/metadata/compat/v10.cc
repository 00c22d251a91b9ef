/*
 * Stores the single v10 replication record and splits it into protocol, inbound and outbound
 * records. Encoding and decoding both go through one field table, while upgrade works on the
 * decoded struct alone and touches no reader or writer.
 */
#include "sync_docs/metadata/compat/v10.h"

#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata::compat::v10 {
namespace {

using cbor::field;

// Ties each stored key to its member for both directions, so a key changed here changes what is
// written and what can be read back.
constexpr auto replication_fields() {
  return cbor::record("ReplicationMeta", field("protocol_version", &ReplicationMeta::protocol_version),
                      field("initial_sending_index", &ReplicationMeta::initial_sending_index),
                      field("sending_index", &ReplicationMeta::sending_index),
                      field("sending_offset_acked", &ReplicationMeta::sending_offset_acked),
                      field("sending_update", &ReplicationMeta::sending_update),
                      field("receiving_index", &ReplicationMeta::receiving_index),
                      field("receiving_offset", &ReplicationMeta::receiving_offset),
                      field("receiving_total_size", &ReplicationMeta::receiving_total_size),
                      field("receiving_pending_progress_info", &ReplicationMeta::receiving_pending_progress_info));
}

}  // namespace

void cbor_encode(cbor::Writer& w, const ReplicationMeta& v) { encode_map_record(w, v, replication_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ReplicationMeta& v) {
  return decode_map_record(r, head, v, replication_fields());
}

UpgradedRepMeta upgrade(ReplicationMeta meta) {
  // Members not assigned below keep what default construction gives them.
  UpgradedRepMeta out;
  out.protocol.version = meta.protocol_version;
  out.inbound.index = meta.receiving_index;
  out.inbound.offset = meta.receiving_offset;
  out.inbound.total_size = meta.receiving_total_size;
  // Without pending progress the inbound field stays unset. With it, from_v10 converts the nack
  // reason and keeps the directives of either variant, so they are still there for the v17 step.
  if (meta.receiving_pending_progress_info) {
    out.inbound.pending_progress_info = v17::from_v10(std::move(*meta.receiving_pending_progress_info));
  }
  out.outbound.initial_index = meta.initial_sending_index;
  out.outbound.index = meta.sending_index;
  out.outbound.offset_acked = meta.sending_offset_acked;
  out.outbound.update = std::move(meta.sending_update);
  return out;
}

}  // namespace zelto::sync_docs::metadata::compat::v10
