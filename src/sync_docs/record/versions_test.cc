// The record-format table: the tag each protocol version's files carry, as its header's second
// byte shows, and when archived diffs go out.
#include "sync_docs/record/versions.h"

#include <gtest/gtest.h>

#include "bev64/bev64.h"

namespace zelto::sync_docs::record {
namespace {

TEST(RecordVersions, TagOfEveryProtocolVersion) {
  // Second header byte (tag x 2 + 1 after the 0x02 prefix) per protocol version 13..27.
  const std::uint8_t second[15] = {0xA9, 0xA9, 0xA9, 0xAB, 0xAB, 0xB9, 0xB9, 0xBF,
                                   0xC5, 0xC7, 0xC9, 0xC9, 0xC9, 0xC9, 0xC9};
  for (std::uint32_t n = 13; n <= 27; ++n) {
    auto v = protocol::protocol_version_from_number(n).value();
    auto tag = semantic_tag_for(v);
    std::uint8_t buf[bev64::kMaxLen];
    ASSERT_EQ(bev64::encode(tlv::types::to_u64(tag) * 2 + 1, std::span<std::uint8_t>(buf)), 2u);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[1], second[n - 13]) << n;
    // The tag names the record version the protocol selects.
    auto rv = protocol::doc_sync_record_version(v);
    EXPECT_EQ(record_version_for(tag), rv) << n;
    EXPECT_EQ(semantic_tag_for(rv), tag);
  }
  EXPECT_EQ(record_version_for(tlv::SemanticTag::ZeltoDocSyncRecordsV7), std::nullopt);
  EXPECT_EQ(record_version_for(tlv::SemanticTag::ZeltoDiff6), std::nullopt);
}

TEST(RecordVersions, ArchivedDiffsWhenTheRemoteAnnouncesTheFlag) {
  using protocol::ProtocolFlag;
  using protocol::ProtocolFlags;
  const ProtocolFlags with{ProtocolFlag::Ds509Fix, ProtocolFlag::AcceptsArkvDiffs};
  const ProtocolFlags without{ProtocolFlag::Ds509Fix};
  // {local, remote}: a session's local set is the stored flags, which never hold it.
  EXPECT_TRUE(EncodingOptions::derive_from({with, with}).accepts_arkv_diffs);
  EXPECT_TRUE(EncodingOptions::derive_from({without, with}).accepts_arkv_diffs);
  EXPECT_FALSE(EncodingOptions::derive_from({with, without}).accepts_arkv_diffs);
  EXPECT_FALSE(EncodingOptions::derive_from({without, without}).accepts_arkv_diffs);
}

}  // namespace
}  // namespace zelto::sync_docs::record
