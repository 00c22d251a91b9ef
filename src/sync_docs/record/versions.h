#pragma once
// Which record format each protocol version writes, and which of them this build can write and
// read: the one place the record versions are gated. Only record version 14 is built; a file of
// another record version, or a session whose protocol needs one, is refused with the error of a
// record format this build does not support.
#include <optional>
#include <string>

#include "sync_docs/protocol/version.h"
#include "sync_docs/record/encoding.h"
#include "sync_docs/record/error.h"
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

// Whether this build writes and reads the record version.
constexpr bool is_built(DocSyncRecordVersion v) noexcept { return v == DocSyncRecordVersion::V14; }

// IncompatibleError "Unsupported replication records in update file (Some(<tag name>))", or
// "(None)" for a file without a semantic tag.
RecordError unsupported_records(std::optional<tlv::SemanticTag> tag);

}  // namespace zelto::sync_docs::record
