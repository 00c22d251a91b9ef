/*
 * Converts the resume state of both stream directions to and from CBOR, and stores each direction
 * as a single record under its own path. For most records one field table drives both the encoder
 * and the decoder, so the two cannot drift apart. The outbound record nests: its table reaches the
 * file in flight, which in turn reaches the checksum and the acknowledgement flags through their
 * own cbor_encode and cbor_decode. NackInfo and Checksum are written by hand because their members
 * need a conversion.
 */
#include "sync_docs/metadata/records/stream_meta.h"

#include <string>

#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/database/paths.h"

namespace zelto::sync_docs::metadata {
namespace {

using cbor::field;

// Receives the reason as a plain string of any length, so that an over-long one is cut afterwards
// and does not fail the read.
struct NackInfoForm {
  std::string reason;
};

constexpr auto nack_fields() { return cbor::record("NackInfo", field("reason", &NackInfoForm::reason)); }

// The key names are part of the stored format. An absent optional field reads as none, while an
// absent "offset" fails the read with "missing field `offset`".
constexpr auto inbound_fields() {
  return cbor::record("InboundStreamMeta", field("index", &InboundStreamMeta::index),
                      field("offset", &InboundStreamMeta::offset), field("total_size", &InboundStreamMeta::total_size),
                      field("pending_nack_info", &InboundStreamMeta::pending_nack_info));
}

constexpr auto ack_fields() {
  return cbor::record("AckHandlingFlags", field("can_be_nacked", &AckHandlingFlags::can_be_nacked));
}

// omit_if_empty() leaves "canceled" out while it is false. A record without the key therefore
// reads as not canceled.
constexpr auto sending_fields() {
  return cbor::record("SendingUpdateFileMeta", field("total_size", &SendingUpdateFileMeta::total_size),
                      field("checksum", &SendingUpdateFileMeta::checksum),
                      field("ack_handling", &SendingUpdateFileMeta::ack_handling),
                      field("canceled", &SendingUpdateFileMeta::canceled).omit_if_empty());
}

constexpr auto outbound_fields() {
  return cbor::record("OutboundStreamMeta", field("initial_index", &OutboundStreamMeta::initial_index),
                      field("index", &OutboundStreamMeta::index),
                      field("offset_acked", &OutboundStreamMeta::offset_acked),
                      field("update", &OutboundStreamMeta::update));
}

}  // namespace

// The key must stay the same as in nack_fields(), which only the decoder uses.
void cbor_encode(cbor::Writer& w, const NackInfo& v) {
  w.map(1);
  w.text("reason");
  v.reason.write_cbor(w);
}

// v is assigned only after the whole map has decoded, so a failed read leaves it as it was.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, NackInfo& v) {
  NackInfoForm form;
  if (auto d = decode_map_record(r, head, form, nack_fields()); !d) return d;
  v.reason = limited_text::LimitedText(std::move(form.reason));
  return {};
}

void cbor_encode(cbor::Writer& w, const InboundStreamMeta& v) { encode_map_record(w, v, inbound_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InboundStreamMeta& v) {
  return decode_map_record(r, head, v, inbound_fields());
}

void cbor_encode(cbor::Writer& w, const AckHandlingFlags& v) { encode_map_record(w, v, ack_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, AckHandlingFlags& v) {
  return decode_map_record(r, head, v, ack_fields());
}

// Writes an array of integers and not a CBOR byte string: the bytes 0, 8, 16 become [0, 8, 16].
void cbor_encode(cbor::Writer& w, const Checksum& v) {
  w.array(v.bytes.size());
  for (auto b : v.bytes) w.u64(b);
}

// Decodes into a std::vector first and then copies into the small_vector. On an error v keeps its
// old bytes.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Checksum& v) {
  std::vector<std::uint8_t> bytes;
  if (auto d = cbor::decode(r, head, bytes); !d) return d;
  v.bytes.assign(bytes.begin(), bytes.end());
  return {};
}

void cbor_encode(cbor::Writer& w, const SendingUpdateFileMeta& v) { encode_map_record(w, v, sending_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SendingUpdateFileMeta& v) {
  return decode_map_record(r, head, v, sending_fields());
}

void cbor_encode(cbor::Writer& w, const OutboundStreamMeta& v) { encode_map_record(w, v, outbound_fields()); }
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OutboundStreamMeta& v) {
  return decode_map_record(r, head, v, outbound_fields());
}

// The task holds txn and record by reference, so both must live until it has finished. The write
// lasts only if the caller commits txn.
runtime::Task<MetadataResult<void>> set_inbound_stream_meta(Transaction& txn, const InboundStreamMeta& record) {
  co_return co_await put_single(txn, paths::kInboundStream, record);
}

runtime::Task<MetadataResult<void>> set_outbound_stream_meta(Transaction& txn, const OutboundStreamMeta& record) {
  co_return co_await put_single(txn, paths::kOutboundStream, record);
}

// None means that no record was stored, which differs from a stored default record whose index is
// none.
runtime::Task<MetadataResult<std::optional<InboundStreamMeta>>> get_inbound_stream_meta(Transaction& txn) {
  co_return co_await get_single<InboundStreamMeta>(txn, paths::kInboundStream);
}

runtime::Task<MetadataResult<std::optional<OutboundStreamMeta>>> get_outbound_stream_meta(Transaction& txn) {
  co_return co_await get_single<OutboundStreamMeta>(txn, paths::kOutboundStream);
}

}  // namespace zelto::sync_docs::metadata
