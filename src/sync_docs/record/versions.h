#pragma once
// Which record format each protocol version writes, and the one place a record is handed to the
// module of its record version: 14 in v14.h, 8 to 13 under compat/.
#include <expected>
#include <optional>
#include <string>

#include "cbor/reader.h"
#include "cbor/writer.h"

#include "sync_docs/protocol/version.h"
#include "sync_docs/record/encoding.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/record.h"
#include "tlv/types.h"

namespace zelto::sync_docs::record {

using protocol::DocSyncRecordVersion;
using protocol::ProtocolVersion;

// The file's semantic tag, from the table indexed by (protocol version - 13).
tlv::SemanticTag semantic_tag_for(ProtocolVersion v) noexcept;
// The tag of a record version: 84, 85, 92, 95, 98, 99, 100 for V8 to V14.
tlv::SemanticTag semantic_tag_for(DocSyncRecordVersion v) noexcept;
// The record version a tag names; nothing for a tag that names none.
std::optional<DocSyncRecordVersion> record_version_for(tlv::SemanticTag tag) noexcept;

// Appends the record's item in the record version, or the version's refusal (IncompatibleError,
// UnsupportedSubscriptionError) or SerializationError; on failure `w` may hold part of an item,
// which the caller discards.
std::expected<void, RecordError> encode_record(DocSyncRecordVersion v, const Record& record,
                                               const EncodingOptions& options, cbor::Writer& w);
// Reads the well-formed item whose head the reader just returned as a record of one of the
// versions 8 to 13 (version 14 has roads of its own in v14.h), consuming the whole item: what is
// no record of the version is NoOp.
Record decode_earlier_record(DocSyncRecordVersion v, cbor::Reader& r, const cbor::Item& head);

// IncompatibleError "Unsupported replication records in update file (Some(<tag name>))", or
// "(None)" for a file without a semantic tag.
RecordError unsupported_records(std::optional<tlv::SemanticTag> tag);

}  // namespace zelto::sync_docs::record
