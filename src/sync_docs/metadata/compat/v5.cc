/*
 * Turns a record of the v5 layout into the v9 one in two stages. The reading stage picks fields
 * out of the map by name and then checks that the required ones were there, so a conversion starts
 * from a complete record. The conversion stage cannot fail and needs no input beyond that record.
 */
#include "sync_docs/metadata/compat/v5.h"

namespace zelto::sync_docs::metadata::compat::v5 {

std::expected<ReplicationMeta, cbor::Error> read(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  ReplicationMeta v;
  // The mask of seen keys keeps bits 7 and 8 apart for the two names of the offset, so this flag
  // is what joins them, both to catch a second offset and to see that one came at all.
  bool have_offset = false;
  auto seen = read_map_entries(
      r, *head, "ReplicationMeta",
      {"initial_sending_index", "sending_index", "sending_offset_acked", "sending_exists", "sending_total_size",
       "sending_checksum", "receiving_index", "receiving_offset", "receiving_current_size", "receiving_total_size",
       "receiving_must_nack"},
      [&](std::size_t i) -> cbor::Result {
        // The case numbers are positions in the name list above, and the checks below use the same
        // numbers. Moving or inserting a name means renumbering all three.
        switch (i) {
          case 0: return cbor::decode(r, v.initial_sending_index);
          case 1: return cbor::decode(r, v.sending_index);
          case 2: return cbor::decode(r, v.sending_offset_acked);
          case 3: return cbor::decode(r, v.sending_exists);
          case 4: return cbor::decode(r, v.sending_total_size);
          case 5: return cbor::decode(r, v.sending_checksum);
          case 6: return cbor::decode(r, v.receiving_index);
          case 7:
          case 8:
            // Two names of one field.
            if (have_offset) return std::unexpected(cbor::duplicate_field("receiving_offset"));
            have_offset = true;
            return cbor::decode(r, v.receiving_offset);
          case 9: return cbor::decode(r, v.receiving_total_size);
          default: return cbor::decode(r, v.receiving_must_nack);
        }
      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Tests one position of the list in the mask: for "sending_total_size", position 4, it looks at
  // bit value 16.
  auto has = [&](std::size_t i) { return (*seen & (std::uint64_t{1} << i)) != 0; };
  // Keys 0, 2, 5, 6 and 10 are not checked, so a record without them keeps the defaults of the
  // struct.
  if (!has(1)) return std::unexpected(cbor::missing_field("sending_index"));
  if (!has(3)) return std::unexpected(cbor::missing_field("sending_exists"));
  if (!has(4)) return std::unexpected(cbor::missing_field("sending_total_size"));
  if (!have_offset) return std::unexpected(cbor::missing_field("receiving_offset"));
  if (!has(9)) return std::unexpected(cbor::missing_field("receiving_total_size"));
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

v9::ReplicationMeta to_v9(ReplicationMeta meta) {
  v9::ReplicationMeta out;
  out.protocol_version.reset();
  out.initial_sending_index = meta.initial_sending_index;
  out.sending_index = meta.sending_index;
  out.sending_offset_acked = meta.sending_offset_acked;
  out.receiving_index = meta.receiving_index;
  out.receiving_offset = meta.receiving_offset;
  out.receiving_total_size = meta.receiving_total_size;
  // The size is required in the record even when there is no outbound file; in that case it is
  // dropped here together with any checksum.
  if (meta.sending_exists) {
    v9::SendingUpdateFileMeta update;
    update.total_size = meta.sending_total_size;
    update.checksum = std::move(meta.sending_checksum);
    update.ack_handling.can_be_nacked = false;
    out.sending_update = std::move(update);
  }
  if (meta.receiving_must_nack) out.receiving_nack_info = v9::ProgressInfo::of_nack(NackInfo{});
  return out;
}

}  // namespace zelto::sync_docs::metadata::compat::v5
