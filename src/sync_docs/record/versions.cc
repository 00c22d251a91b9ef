/*
 * Ties protocol versions, record versions and the semantic tags that mark them together through
 * two constant tables, and sends encoding and decoding to the code for the chosen record version.
 * Version 14 has its own encoder, while versions 8 to 13 share the compat code, steered by a
 * scheme picked per version. Decoding here covers the earlier versions only, so a caller must
 * branch on version 14 first.
 */
#include "sync_docs/record/versions.h"

#include <array>

#include "logging/panic.h"
#include "sync_docs/record/compat/v10.h"
#include "sync_docs/record/compat/v11.h"
#include "sync_docs/record/compat/v12.h"
#include "sync_docs/record/compat/v13.h"
#include "sync_docs/record/compat/v8.h"
#include "sync_docs/record/compat/v9.h"
#include "sync_docs/record/v14.h"

namespace zelto::sync_docs::record {

namespace {
using S = tlv::SemanticTag;
// Indexed by distance from the oldest protocol version, so entries must stay in protocol order
// without gaps, repeating a tag where several protocols share a record version.
constexpr std::array<S, 15> kTagByProtocol = {
    S::ZeltoDocSyncRecordsV8,  S::ZeltoDocSyncRecordsV8,  S::ZeltoDocSyncRecordsV8,   // 13, 14, 15
    S::ZeltoDocSyncRecordsV9,  S::ZeltoDocSyncRecordsV9,                              // 16, 17
    S::ZeltoDocSyncRecordsV10, S::ZeltoDocSyncRecordsV10,                             // 18, 19
    S::ZeltoDocSyncRecordsV11,                                                        // 20
    S::ZeltoDocSyncRecordsV12,                                                        // 21
    S::ZeltoDocSyncRecordsV13,                                                        // 22
    S::ZeltoDocSyncRecordsV14, S::ZeltoDocSyncRecordsV14, S::ZeltoDocSyncRecordsV14,  // 23, 24, 25
    S::ZeltoDocSyncRecordsV14, S::ZeltoDocSyncRecordsV14,                             // 26, 27
};
// Read in both directions by position, so the order must match the numeric values of
// DocSyncRecordVersion, starting at 0.
constexpr std::array<S, 7> kTagByRecordVersion = {
    S::ZeltoDocSyncRecordsV8,  S::ZeltoDocSyncRecordsV9,  S::ZeltoDocSyncRecordsV10, S::ZeltoDocSyncRecordsV11,
    S::ZeltoDocSyncRecordsV12, S::ZeltoDocSyncRecordsV13, S::ZeltoDocSyncRecordsV14,
};
}  // namespace

tlv::SemanticTag semantic_tag_for(ProtocolVersion v) noexcept {
  // With 13 as the oldest, protocol 20 gives index 7, the version 11 tag. The index is not
  // checked, so v must lie within the table's range.
  return kTagByProtocol[protocol::number(v) - protocol::number(protocol::kOldestProtocolVersion)];
}

tlv::SemanticTag semantic_tag_for(DocSyncRecordVersion v) noexcept {
  return kTagByRecordVersion[static_cast<std::size_t>(v)];
}

// Inverse of the lookup by record version: the version 10 tag is found at index 2 and becomes V10.
// A tag outside the table gives nullopt.
std::optional<DocSyncRecordVersion> record_version_for(tlv::SemanticTag tag) noexcept {
  for (std::size_t i = 0; i < kTagByRecordVersion.size(); ++i)
    if (kTagByRecordVersion[i] == tag) return static_cast<DocSyncRecordVersion>(i);
  return std::nullopt;
}

namespace {
const compat::Scheme& earlier_scheme(DocSyncRecordVersion v) {
  switch (v) {
    case DocSyncRecordVersion::V8: return compat::v8::scheme();
    case DocSyncRecordVersion::V9: return compat::v9::scheme();
    case DocSyncRecordVersion::V10: return compat::v10::scheme();
    case DocSyncRecordVersion::V11: return compat::v11::scheme();
    case DocSyncRecordVersion::V12: return compat::v12::scheme();
    case DocSyncRecordVersion::V13: return compat::v13::scheme();
    // Listed without a default label so that compilers can warn when a new enumerator is left
    // unhandled; V14 falls out to the panic.
    case DocSyncRecordVersion::V14: break;
  }
  zelto::panic("internal error: record version 14 has no earlier scheme");
}
}  // namespace

std::expected<void, RecordError> encode_record(DocSyncRecordVersion v, const Record& record,
                                               const EncodingOptions& options, cbor::Writer& w) {
  if (v == DocSyncRecordVersion::V14) return v14::encode_record(record, options, w);
  // The encoding options only choose the diff form of version 14.
  return compat::encode_record(earlier_scheme(v), record, w);
}

// The head must already have been taken from r. Passing V14 panics in earlier_scheme.
Record decode_earlier_record(DocSyncRecordVersion v, cbor::Reader& r, const cbor::Item& head) {
  return compat::decode_record(earlier_scheme(v), r, head);
}

// Only builds the error for the caller to return; an absent tag is shown as None.
RecordError unsupported_records(std::optional<tlv::SemanticTag> tag) {
  std::string shown = tag ? "Some(" + std::string(tlv::types::name(*tag)) + ")" : std::string("None");
  return RecordError::incompatible("Unsupported replication records in update file (" + shown + ")");
}

}  // namespace zelto::sync_docs::record
