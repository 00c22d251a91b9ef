/*
 * Tests the archived attachment handle against the owned one: round trips, copies made from a
 * view, the exact bytes, and the refusal of damaged input. The helpers build sample handles and
 * archive them, and the tests read the result back through archive::access, which validates before
 * it hands out a view. Several tests rely on the root record being the last 25 bytes of the
 * archive.
 */
#include "types/ids/archived_attachment_handle.h"

#include <gtest/gtest.h>

#include "bev64/bev64.h"
#include "types/value/value_test_util.h"

namespace zelto::types {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two bev64 numbers, 34 and 32, followed by 32 equal bytes.
Bytes blake3_id() {
  Bytes v;
  bev64::encode_append(17 * 2, v);
  bev64::encode_append(32, v);
  v.insert(v.end(), 32, 0x5a);
  return v;
}

Bytes archived(const AttachmentHandle& h) {
  auto a = archive::to_archive(h);
  EXPECT_TRUE(a.has_value());
  return a ? *a : Bytes{};
}

// Covers an empty handle, metadata that is absent, metadata that is present but empty, and a full
// handle with the largest length, a non-ASCII key and an empty value. The second and third must
// stay distinct through the archive.
std::vector<AttachmentHandle> samples() {
  return {
      AttachmentHandle{},
      AttachmentHandle{blake3_id(), 5, std::nullopt},
      AttachmentHandle{blake3_id(), 0, AttachmentMetadata{}},
      AttachmentHandle{{1, 2, 3}, std::numeric_limits<std::uint64_t>::max(),
                       AttachmentMetadata{{"a", "b"}, {"content-type", "text/plain; charset=utf-8"}, {"\xc3\xa9t\xc3\xa9", ""}}},
  };
}

TEST(ArchivedAttachmentHandle, RoundTripsAndMatchesTheOwnedForms) {
  for (const auto& h : samples()) {
    auto a = archived(h);
    auto view = archive::access<AttachmentHandle>(a);
    ASSERT_TRUE(view.has_value()) << h.debug();
    EXPECT_EQ(view->len(), h.len);
    EXPECT_EQ(Bytes(view->id().begin(), view->id().end()), h.id);
    EXPECT_EQ(view->has_metadata(), h.metadata.has_value());
    EXPECT_EQ(view->to_owned(), h);
    EXPECT_EQ(*archive::from_archive<AttachmentHandle>(a), h);
    EXPECT_EQ(view->to_typed_value(), h.to_typed_value());
    // Success is compared before the values, because the conversion fails for some samples and an
    // expected without a value must not be dereferenced.
    EXPECT_EQ(view->to_untyped_value().has_value(), h.to_untyped_value().has_value());
    if (h.to_untyped_value()) {
      EXPECT_EQ(*view->to_untyped_value(), *h.to_untyped_value());
    }
  }
  // The id 01 02 03 is no attachment id: both forms refuse it alike.
  auto a = archived(samples()[3]);
  EXPECT_EQ(archive::access<AttachmentHandle>(a)->to_untyped_value().error().kind, attachment_handle::Error::Kind::InvalidId);
}

TEST(ArchivedAttachmentHandle, CopiesFromTheViewWriteTheOwnedBytes) {
  auto handles = samples();
  // Adds a value of 40 bytes and a key that also occurs in the samples.
  handles.push_back(AttachmentHandle{blake3_id(), 9, AttachmentMetadata{{"content-type", std::string(40, 't')}, {"k", "v"}}});
  for (const auto& h : handles) {
    const auto a = archived(h);
    const auto view = archive::access<AttachmentHandle>(a);
    ASSERT_TRUE(view.has_value()) << h.debug();
    // The bytes made with the view must equal those made without it, with interning off and on.
    for (bool interning : {false, true}) {
      const auto want = testing::archived_twice(h, std::optional<ArchivedAttachmentHandle>{}, interning);
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(testing::archived_twice(h, std::optional(*view), interning), want) << h.debug();
    }
  }
}

TEST(ArchivedAttachmentHandle, Layout) {
  // Nothing out of line: the 25-byte record alone.
  auto empty = archived(AttachmentHandle{});
  // An empty id is written with offset 0 and count 0, and absent metadata as zeros, so the whole
  // record is zero.
  EXPECT_EQ(empty, Bytes(25, 0));

  // id bytes, then the metadata entries (inline texts), then the record.
  auto a = archived(AttachmentHandle{{1, 2, 3}, 5, AttachmentMetadata{{"a", "b"}}});
  Bytes want = {1, 2, 3};
  want.push_back('a');
  // A short text sits inside its 8-byte record, with the rest filled with FF. The key thus takes
  // bytes 3 to 10 and the value 11 to 18.
  want.insert(want.end(), 7, 0xFF);
  want.push_back('b');
  want.insert(want.end(), 7, 0xFF);
  // Record at 19: id offset 0 - 19, count 3; len 5; flag; map offset 3 - 36, count 1.
  const Bytes record = {0xED, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 0xDF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  want.insert(want.end(), record.begin(), record.end());
  EXPECT_EQ(a, want);

  // The same bytes as the generic archived byte vector, u64 and optional map of texts.
  auto view = archive::access<AttachmentHandle>(a);
  ASSERT_TRUE(view.has_value());
  auto meta = view->metadata();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta.find(std::string_view("a"))->str(), "b");
  EXPECT_FALSE(meta.find(std::string_view("c")).has_value());
}

TEST(ArchivedAttachmentHandle, RefusesCorruptArchives) {
  const AttachmentHandle h{{1, 2, 3}, 5, AttachmentMetadata{{"a", "b"}, {"k", "v"}}};
  const Bytes good = archived(h);
  // The id takes 3 bytes and the two entries 32, so the record starts at 35 of 60. The first key
  // is at byte 3 and its value at 11.
  const std::uint32_t root = static_cast<std::uint32_t>(good.size() - 25);
  using archive::Error;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    Error want;
  };
  // Offsets from the root follow the record: +4 is the id count, +16 the flag, +21 the map count.
  // Writing 'z' at byte 3 puts the first key after "k", and C3 at byte 11 starts a UTF-8 sequence
  // that nothing completes.
  const std::vector<Case> cases = {
      {"shorter than a record", [](Bytes& b) { b.resize(24); }, Error::kTruncated},
      {"id offset past the end", [&](Bytes& b) { archive::store_le<std::int32_t>(&b[root], 1000); }, Error::kOutOfBounds},
      {"id offset before the start", [&](Bytes& b) { archive::store_le<std::int32_t>(&b[root], -1000); }, Error::kOutOfBounds},
      {"id count past the end", [&](Bytes& b) { archive::store_le<std::uint32_t>(&b[root + 4], 0xFFFFFFFF); }, Error::kOutOfBounds},
      {"metadata flag 2", [&](Bytes& b) { b[root + 16] = 2; }, Error::kInvalidValue},
      {"map count past the end", [&](Bytes& b) { archive::store_le<std::uint32_t>(&b[root + 21], 1000); }, Error::kOutOfBounds},
      {"keys out of order", [&](Bytes& b) { b[3] = 'z'; }, Error::kInvalidValue},
      {"value not UTF-8", [&](Bytes& b) { b[11] = 0xC3; }, Error::kInvalidValue},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    auto v = archive::access<AttachmentHandle>(b);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), c.want) << c.name;
  }

  // A map flagged absent ignores its filler bytes.
  Bytes absent = archived(AttachmentHandle{{1}, 2, std::nullopt});
  // The last 8 bytes of the record are the filler.
  absent[absent.size() - 8] = 0xAB;
  EXPECT_EQ(archive::access<AttachmentHandle>(absent)->to_owned(), (AttachmentHandle{{1}, 2, std::nullopt}));

  // Any damage either fails validation or leaves a handle that reads entirely inside the buffer
  // (the sanitizers watch the reads).
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t x : {0x00, 0x01, 0x80, 0xC3, 0xFF}) {
      Bytes b = good;
      // XOR with 00 leaves the byte alone, so the undamaged archive is read in this loop too.
      b[i] ^= x;
      if (auto v = archive::access<AttachmentHandle>(b)) (void)v->to_owned();
    }
  }
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Cuts from the front, since the record is at the end: from 25 bytes up the record is whole
    // but some of what it points to is gone.
    Bytes tail(good.end() - static_cast<std::ptrdiff_t>(n), good.end());
    if (auto v = archive::access<AttachmentHandle>(tail)) (void)v->to_owned();
  }
}

}  // namespace
}  // namespace zelto::types
