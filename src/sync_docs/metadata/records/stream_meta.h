#pragma once
// How far the update file being received and the update files being sent have got, so that a
// session can resume where it stopped (["N"] and ["o"]). Neither record is cached.
#include <cstdint>
#include <optional>
#include <span>

#include <boost/container/small_vector.hpp>

#include "cbor/codec.h"
#include "limited_text/limited_text.h"
#include "runtime/task.h"
#include "sync_docs/message/values.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::metadata {

using message::UpdateFileIndex;

// A negative acknowledgement still to be sent to the peer.
struct NackInfo {
  limited_text::LimitedText reason;  // cut to the text limit when read
  friend bool operator==(const NackInfo&, const NackInfo&) = default;
};
void cbor_encode(cbor::Writer& w, const NackInfo& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, NackInfo& v);

// The update file being received (["N"]); always written as a map of 4 entries.
struct InboundStreamMeta {
  std::optional<UpdateFileIndex> index;  // none before any file
  std::uint64_t offset = 0;
  std::uint64_t total_size = 0;
  std::optional<NackInfo> pending_nack_info;
  friend bool operator==(const InboundStreamMeta&, const InboundStreamMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const InboundStreamMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, InboundStreamMeta& v);

struct AckHandlingFlags {
  bool can_be_nacked = false;
  friend bool operator==(const AckHandlingFlags&, const AckHandlingFlags&) = default;
};
void cbor_encode(cbor::Writer& w, const AckHandlingFlags& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, AckHandlingFlags& v);

// An update file's checksum: held inline up to 34 bytes, stored as an array of byte values.
struct Checksum {
  boost::container::small_vector<std::uint8_t, 34> bytes;
  Checksum() = default;
  explicit Checksum(std::span<const std::uint8_t> b) : bytes(b.begin(), b.end()) {}
  friend bool operator==(const Checksum&, const Checksum&) = default;
};
void cbor_encode(cbor::Writer& w, const Checksum& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Checksum& v);

// The file in flight; "canceled" is written only as true.
struct SendingUpdateFileMeta {
  std::uint64_t total_size = 0;
  Checksum checksum;
  AckHandlingFlags ack_handling;
  bool canceled = false;
  friend bool operator==(const SendingUpdateFileMeta&, const SendingUpdateFileMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const SendingUpdateFileMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, SendingUpdateFileMeta& v);

// The update files being sent (["o"]); always written as a map of 4 entries.
struct OutboundStreamMeta {
  std::uint64_t initial_index = 0;
  UpdateFileIndex index;
  std::uint64_t offset_acked = 0;
  std::optional<SendingUpdateFileMeta> update;  // none when no file is in flight
  friend bool operator==(const OutboundStreamMeta&, const OutboundStreamMeta&) = default;
};
void cbor_encode(cbor::Writer& w, const OutboundStreamMeta& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, OutboundStreamMeta& v);

runtime::Task<MetadataResult<void>> set_inbound_stream_meta(Transaction& txn, const InboundStreamMeta& record);
runtime::Task<MetadataResult<void>> set_outbound_stream_meta(Transaction& txn, const OutboundStreamMeta& record);
// The stored records; none when nothing was stored for that direction.
runtime::Task<MetadataResult<std::optional<InboundStreamMeta>>> get_inbound_stream_meta(Transaction& txn);
runtime::Task<MetadataResult<std::optional<OutboundStreamMeta>>> get_outbound_stream_meta(Transaction& txn);

}  // namespace zelto::sync_docs::metadata
