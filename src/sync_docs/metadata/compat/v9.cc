/*
 * Encodes and decodes the v9 replication record and splits it into its v10 successors. One flat
 * map holds three sets of keys, so decoding first takes the record's own keys, gathers the
 * remaining entries into a second map, and then reads that map once for each merged form. Encoding
 * writes the same sets straight into one map. The conversion works on the decoded structs alone
 * and can fail only over a checksum.
 */
#include "sync_docs/metadata/compat/v9.h"

#include <array>
#include <string_view>

namespace zelto::sync_docs::metadata::compat::v9 {
namespace {

using cbor::Error;
using cbor::field;
using cbor::Item;
using cbor::Reader;
using cbor::Type;

constexpr std::string_view kChecksumRequired = "all metadata written from version 3 onward should have a valid checksum";

// The same table drives both encoding and decoding of this record, so a change of name or rule
// here affects both directions.
constexpr auto last_initiated_fields() {
  return cbor::record("LastInitiatedSessionSync", field("marker", &LastInitiatedSessionSync::marker),
                      field("epoch", &LastInitiatedSessionSync::epoch),
                      field("subscription_hash", &LastInitiatedSessionSync::subscription_hash).omit_if_empty());
}

constexpr auto session_sync_fields() {
  return cbor::record(
      "SessionSyncMeta", field("must_send_session_state", &SessionSyncMeta::must_send_session_state),
      field("must_await_session_state", &SessionSyncMeta::must_await_session_state),
      field("receiving_last_integrated_complete_session_sync",
            &SessionSyncMeta::receiving_last_integrated_complete_session_sync),
      field("last_initiated_session_sync", &SessionSyncMeta::last_initiated_session_sync),
      field("send_summary_requests", &SessionSyncMeta::send_summary_requests),
      field("await_summary_requests", &SessionSyncMeta::await_summary_requests));
}

// Used for decoding alone: the group's encode writes these names by hand, so the two lists must be
// kept equal.
constexpr auto sending_fields() {
  return cbor::record("SendingUpdateFileMeta", field("sending_total_size", &SendingUpdateFileMeta::total_size),
                      field("sending_checksum", &SendingUpdateFileMeta::checksum),
                      field("ack_handling", &SendingUpdateFileMeta::ack_handling).optional_field());
}

// A form with the one key that tells whether a file exists. Reading it apart from the file's keys
// lets the flag survive when those keys do not decode.
struct ExistsForm {
  bool sending_exists = false;
};
constexpr auto exists_fields() {
  return cbor::record("CompatMeta", field("sending_exists", &ExistsForm::sending_exists));
}


// The record's own keys; every other key goes to the merged groups.
constexpr std::array<std::string_view, 8> kOwnKeys{"protocol_version",     "initial_sending_index", "sending_index",
                                                   "sending_offset_acked", "receiving_index",       "receiving_offset",
                                                   "receiving_total_size", "receiving_nack_info"};
// Bit masks by position in kOwnKeys: "sending_index" is entry 2, giving 4, and
// "receiving_total_size" is entry 6, giving 64. Reordering the array means changing these and the
// switch in the decoder.
constexpr std::uint32_t kSendingIndexBit = 1u << 2;
constexpr std::uint32_t kReceivingTotalBit = 1u << 6;

// Decodes a value of T from a map held in its own bytes. The collected map is passed through this
// with three different field tables, so it relies on keys foreign to a table being passed over.
template <class T, class Rec>
std::expected<T, Error> decode_form(std::span<const std::uint8_t> bytes, const Rec& rec) {
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  T out{};
  if (auto d = decode_map_record(r, *head, out, rec); !d) return std::unexpected(std::move(d.error()));
  return out;
}

}  // namespace

std::expected<metadata::SendingUpdateFileMeta, std::string> to_v10(SendingUpdateFileMeta meta) {
  // Must come before the checksum is dereferenced below. A file substituted for an unreadable one
  // has no checksum either, so it decodes but stops here.
  if (!meta.checksum) return std::unexpected(std::string(kChecksumRequired));
  metadata::SendingUpdateFileMeta out;
  out.total_size = meta.total_size;
  out.checksum = Checksum(meta.checksum->bytes);
  out.ack_handling = meta.ack_handling;
  out.canceled = false;
  return out;
}

void cbor_encode(cbor::Writer& w, const LastInitiatedSessionSync& v) { encode_map_record(w, v, last_initiated_fields()); }
cbor::Result cbor_decode(Reader& r, const Item& head, LastInitiatedSessionSync& v) {
  return decode_map_record(r, head, v, last_initiated_fields());
}

// The kind itself is not written, so after a round trip it is known only from which form the bytes
// fit.
void cbor_encode(cbor::Writer& w, const ProgressInfo& v) {
  if (v.kind == ProgressInfo::Kind::Nack) {
    cbor::encode(w, v.nack);
  } else {
    cbor::encode(w, v.ack);
  }
}

cbor::Result cbor_decode(Reader& r, const Item& head, ProgressInfo& v) {
  // Untagged: the value is taken whole, then each form is tried on it.
  auto raw_start = head.start;
  // Moves the reader to the end of the value, which fixes the length of the slice and leaves the
  // reader at the next key of the enclosing record whichever form matches.
  if (auto s = r.skip_rest(head); !s) return s;
  const auto bytes = r.input().subspan(raw_start, r.position() - raw_start);
  // The order matters: bytes that would read as both forms become a nack.
  if (auto nack = cbor::from_bytes<NackInfo>(bytes)) {
    v = ProgressInfo::of_nack(std::move(*nack));
    return {};
  }
  if (auto ack = cbor::from_bytes<AckInfo>(bytes)) {
    v = ProgressInfo::of_ack(std::move(*ack));
    return {};
  }
  return std::unexpected(cbor::custom("data did not match any variant of untagged enum ProgressInfo"));
}

v10::ProgressInfo to_v10(ProgressInfo info) {
  if (info.kind == ProgressInfo::Kind::Nack) return v10::ProgressInfo::of_nack(std::move(info.nack));
  return v10::ProgressInfo::of_ack(std::move(info.ack));
}

namespace sending_update_file_meta {

// Gives 1 for an absent file and 4 for a present one. The record's encoder can ignore the count
// because its map has no declared length.
std::uint64_t encode(cbor::Writer& w, const std::optional<SendingUpdateFileMeta>& meta) {
  w.text("sending_exists");
  w.boolean(meta.has_value());
  if (!meta) return 1;
  w.text("sending_total_size");
  w.u64(meta->total_size);
  w.text("sending_checksum");
  cbor::encode(w, meta->checksum);
  w.text("ack_handling");
  cbor::encode(w, meta->ack_handling);
  return 4;
}

std::expected<std::optional<SendingUpdateFileMeta>, Error> decode(std::span<const std::uint8_t> collected) {
  auto exists = decode_form<ExistsForm>(collected, exists_fields());
  // A missing or malformed flag does fail the whole record, unlike the file's keys.
  if (!exists) return std::unexpected(std::move(exists.error()));
  // A file record that does not read is not an error of the whole record.
  auto file = decode_form<SendingUpdateFileMeta>(collected, sending_fields());
  // With the flag false the outcome of reading the file is ignored, so leftover file keys have no
  // effect.
  if (!exists->sending_exists) return std::optional<SendingUpdateFileMeta>();
  if (file) return std::optional<SendingUpdateFileMeta>(std::move(*file));
  // Keeps the fact that a file was being sent although its details are lost: size 0 and no
  // checksum come from the defaults.
  SendingUpdateFileMeta substitute;
  substitute.ack_handling.can_be_nacked = true;
  return std::optional<SendingUpdateFileMeta>(std::move(substitute));
}

}  // namespace sending_update_file_meta

// The number of entries varies with the outbound file: 8 own keys, 1 or 4 for the file and 6 for
// session sync make 15 or 18. Hence the map is opened without a length and must be closed with
// end.
void cbor_encode(cbor::Writer& w, const ReplicationMeta& v) {
  w.begin_map();
  w.text("protocol_version");
  cbor::encode(w, v.protocol_version);
  w.text("initial_sending_index");
  w.u64(v.initial_sending_index);
  w.text("sending_index");
  cbor::encode(w, v.sending_index);
  w.text("sending_offset_acked");
  w.u64(v.sending_offset_acked);
  sending_update_file_meta::encode(w, v.sending_update);
  w.text("receiving_index");
  cbor::encode(w, v.receiving_index);
  w.text("receiving_offset");
  w.u64(v.receiving_offset);
  w.text("receiving_total_size");
  w.u64(v.receiving_total_size);
  w.text("receiving_nack_info");
  cbor::encode(w, v.receiving_nack_info);
  // Walks the table that the decoder uses, writing each member under its name, empty ones
  // included.
  cbor::detail::for_each_field(session_sync_fields().fields, [&](auto, const auto& f) {
    w.text(f.name);
    cbor::encode(w, v.session_sync.*(f.member));
  });
  w.end();
}

cbor::Result cbor_decode(Reader& r, const Item& head, ReplicationMeta& v) {
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct ReplicationMeta"));
  // Bit i stands for kOwnKeys[i]; it serves both the duplicate test and the required-key test
  // after the loop.
  std::uint32_t seen = 0;
  cbor::Writer others;  // the entries of the keys the record does not claim, as one map
  std::uint64_t other_count = 0;
  // Entries are buffered apart from the map head because the head states their count, known only
  // once the loop is over.
  cbor::Writer other_entries;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    // A key that is not text can match no field, so the rest of the key is skipped and then its
    // value, keeping keys and values in step.
    if (key->type != Type::Text) {
      if (auto s = r.skip_rest(*key); !s) return s;
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    const std::string name = key->text();
    // The array size serves as "not claimed"; a match replaces it, as "receiving_index" gives 4.
    std::size_t index = kOwnKeys.size();
    for (std::size_t i = 0; i < kOwnKeys.size(); ++i)
      if (kOwnKeys[i] == name) index = i;
    // Values are copied undecoded, since which form they belong to is settled later. Unknown keys
    // land here too.
    if (index == kOwnKeys.size()) {
      auto raw = r.read_raw();
      if (!raw) return std::unexpected(std::move(raw.error()));
      other_entries.text(name);
      other_entries.raw(*raw);
      ++other_count;
      continue;
    }
    if (seen & (1u << index)) return std::unexpected(cbor::duplicate_field(kOwnKeys[index]));
    seen |= 1u << index;
    cbor::Result d;
    switch (index) {
      case 0: d = cbor::decode(r, v.protocol_version); break;
      case 1: d = cbor::decode(r, v.initial_sending_index); break;
      case 2: d = cbor::decode(r, v.sending_index); break;
      case 3: d = cbor::decode(r, v.sending_offset_acked); break;
      case 4: d = cbor::decode(r, v.receiving_index); break;
      case 5: d = cbor::decode(r, v.receiving_offset); break;
      case 6: d = cbor::decode(r, v.receiving_total_size); break;
      default: d = cbor::decode(r, v.receiving_nack_info); break;
    }
    if (!d) return d;
  }
  // Of the record's own keys these two are required; for the others, v keeps what it held on
  // entry.
  if (!(seen & kSendingIndexBit)) return std::unexpected(cbor::missing_field("sending_index"));
  if (!(seen & kReceivingTotalBit)) return std::unexpected(cbor::missing_field("receiving_total_size"));

  // For a record written by the encoder above, the count is 7 without an outbound file and 10 with
  // one.
  others.map(other_count);
  others.raw(other_entries.take());
  const auto collected = others.take();
  auto sending = sending_update_file_meta::decode(collected);
  if (!sending) return std::unexpected(std::move(sending.error()));
  v.sending_update = std::move(*sending);
  auto sync = decode_form<SessionSyncMeta>(collected, session_sync_fields());
  if (!sync) return std::unexpected(std::move(sync.error()));
  v.session_sync = std::move(*sync);
  return {};
}

// Takes the record by value and moves out of it. An error from the file's conversion abandons both
// halves, so a caller never gets one without the other.
std::expected<std::pair<v10::ReplicationMeta, v16::SessionSyncMeta>, std::string> to_v10(ReplicationMeta meta) {
  v10::ReplicationMeta rep;
  rep.protocol_version = meta.protocol_version;
  rep.initial_sending_index = meta.initial_sending_index;
  rep.sending_index = meta.sending_index;
  rep.sending_offset_acked = meta.sending_offset_acked;
  rep.receiving_index = meta.receiving_index;
  rep.receiving_offset = meta.receiving_offset;
  rep.receiving_total_size = meta.receiving_total_size;
  if (meta.sending_update) {
    auto update = to_v10(std::move(*meta.sending_update));
    if (!update) return std::unexpected(std::move(update.error()));
    rep.sending_update = std::move(*update);
  }
  if (meta.receiving_nack_info) rep.receiving_pending_progress_info = to_v10(std::move(*meta.receiving_nack_info));

  v16::SessionSyncMeta sync;
  auto& old = meta.session_sync;
  sync.must_send_state = old.must_send_session_state;
  sync.must_await_state = old.must_await_session_state;
  sync.last_integrated_complete = old.receiving_last_integrated_complete_session_sync;
  sync.send_summary_requests = old.send_summary_requests;
  sync.await_summary_requests = old.await_summary_requests;
  // The marker, epoch and hash are carried over as a unit; without them the new state has no last
  // initiated sync.
  if (old.last_initiated_session_sync) {
    metadata::LastInitiatedSessionSync last;
    last.marker = old.last_initiated_session_sync->marker;
    last.epoch = old.last_initiated_session_sync->epoch;
    last.subscription_hash = std::move(old.last_initiated_session_sync->subscription_hash);
    sync.last_initiated = std::move(last);
  }
  // The v9 record has no counterpart for this flag, so it starts out false.
  sync.pending_eviction_filter = false;
  return std::pair(std::move(rep), std::move(sync));
}

}  // namespace zelto::sync_docs::metadata::compat::v9
