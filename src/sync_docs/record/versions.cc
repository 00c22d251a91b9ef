#include "sync_docs/record/versions.h"

#include <array>

namespace zelto::sync_docs::record {

namespace {
using S = tlv::SemanticTag;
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
constexpr std::array<S, 7> kTagByRecordVersion = {
    S::ZeltoDocSyncRecordsV8,  S::ZeltoDocSyncRecordsV9,  S::ZeltoDocSyncRecordsV10, S::ZeltoDocSyncRecordsV11,
    S::ZeltoDocSyncRecordsV12, S::ZeltoDocSyncRecordsV13, S::ZeltoDocSyncRecordsV14,
};
}  // namespace

tlv::SemanticTag semantic_tag_for(ProtocolVersion v) noexcept {
  return kTagByProtocol[protocol::number(v) - protocol::number(protocol::kOldestProtocolVersion)];
}

tlv::SemanticTag semantic_tag_for(DocSyncRecordVersion v) noexcept {
  return kTagByRecordVersion[static_cast<std::size_t>(v)];
}

std::optional<DocSyncRecordVersion> record_version_for(tlv::SemanticTag tag) noexcept {
  for (std::size_t i = 0; i < kTagByRecordVersion.size(); ++i)
    if (kTagByRecordVersion[i] == tag) return static_cast<DocSyncRecordVersion>(i);
  return std::nullopt;
}

RecordError unsupported_records(std::optional<tlv::SemanticTag> tag) {
  std::string shown = tag ? "Some(" + std::string(tlv::types::name(*tag)) + ")" : std::string("None");
  return RecordError::incompatible("Unsupported replication records in update file (" + shown + ")");
}

}  // namespace zelto::sync_docs::record
