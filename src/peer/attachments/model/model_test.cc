/*
 * Checks the attachment record, the priority key, the dequeue status texts and the attachment
 * error, largely with arrays of cases run through the same few calls. `record` builds a starting
 * Attachment from a length and ranges, and `debug_of` turns range lists into text for comparison.
 * Two tests also run Python's cbor2 through `run_python`, so they need a Python with that module.
 * The stamp test works on virtual time and compares keys relative to each other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbor/codec.h"
#include "peer/attachments/model/attachment.h"
#include "peer/attachments/model/dequeue_status.h"
#include "peer/attachments/model/error.h"
#include "peer/attachments/model/model_test_support.h"
#include "peer/attachments/model/priority_key.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "time/virtual_time.h"

namespace zelto::peer::attachments::model_tests {
namespace {

using Ranges = std::vector<ByteRange>;

// from_parts may refuse the ranges. That is reported as a test failure without ending the test,
// and an attachment with the same length and no ranges is returned, so the caller has a value to
// go on with.
Attachment record(std::uint64_t len, Ranges ranges) {
  auto a = Attachment::from_parts(len, std::move(ranges));
  EXPECT_TRUE(a) << a.error();
  return a ? *a : Attachment(len);
}

std::string debug_of(const Ranges& ranges) {
  std::string out;
  for (const auto& r : ranges) out += r.debug();
  return out;
}

// Ranges are {start, length} pairs. After each add the list must be sorted, with overlapping and
// touching ranges merged: {2, 4} covers bytes 2 to 5, so adding {0, 3} yields {0, 6}.
TEST(AttachmentRecord, AddRange) {
  struct Case {
    std::uint64_t len;
    Ranges before;
    ByteRange add;
    bool changed;
    Ranges after;
  };
  const Case cases[] = {
      {10, {}, {0, 0}, false, {}},
      {10, {}, {3, 2}, true, {{3, 2}}},
      {10, {{0, 4}}, {1, 2}, false, {{0, 4}}},              // inside
      {10, {{0, 4}}, {0, 4}, false, {{0, 4}}},              // the same
      {10, {{0, 4}}, {4, 2}, true, {{0, 6}}},               // touching after
      {10, {{4, 2}}, {0, 4}, true, {{0, 6}}},               // touching before
      {10, {{0, 4}, {5, 5}}, {4, 1}, true, {{0, 10}}},      // fills the gap
      {10, {{0, 2}, {4, 2}, {8, 2}}, {1, 8}, true, {{0, 10}}},  // swallows several
      {10, {{0, 2}, {8, 2}}, {4, 2}, true, {{0, 2}, {4, 2}, {8, 2}}},  // alone in a gap
      {10, {{2, 2}}, {0, 6}, true, {{0, 6}}},               // covers a range
      {10, {{2, 4}}, {4, 4}, true, {{2, 6}}},               // overlaps the end
      {10, {{2, 4}}, {0, 3}, true, {{0, 6}}},               // overlaps the start
      {10, {{0, 3}, {6, 2}}, {2, 5}, true, {{0, 8}}},       // overlaps both
      {10, {{0, 3}}, {3, 7}, true, {{0, 10}}},              // to the very end
  };
  for (const auto& c : cases) {
    auto a = record(c.len, c.before);
    auto changed = a.add_range(c.add.start, c.add.len);
    // Two layers: ASSERT_TRUE checks that the add was accepted, while `*changed` is the bool
    // telling whether it altered the record.
    ASSERT_TRUE(changed) << c.add.debug();
    EXPECT_EQ(*changed, c.changed) << debug_of(c.before) << " + " << c.add.debug();
    EXPECT_EQ(debug_of(a.valid_ranges()), debug_of(c.after)) << debug_of(c.before) << " + " << c.add.debug();
  }
}

TEST(AttachmentRecord, AddRangeBeyondLengthIsRefusedAndChangesNothing) {
  struct Case {
    std::uint64_t start, length;
  };
  // {8, 4} would end at 12 and {10, 1} at 11. The last two sums wrap in 64 bits, UINT64_MAX + 2
  // and 2 + UINT64_MAX both giving 1, so a plain start + length <= 10 check would let them
  // through.
  const Case cases[] = {{8, 4}, {10, 1}, {0, 11}, {UINT64_MAX, 2}, {2, UINT64_MAX}};
  for (const auto& c : cases) {
    auto a = record(10, {{0, 4}});
    auto r = a.add_range(c.start, c.length);
    ASSERT_FALSE(r) << c.start << "+" << c.length;
    EXPECT_EQ(r.error(), (RangeBeyondLength{ByteRange{c.start, c.length}, 10}));
    EXPECT_EQ(debug_of(a.valid_ranges()), "(0, 4)");
  }
  auto a = record(10, {});
  EXPECT_EQ(a.add_range(8, 4).error().message(), "Range (8, 4) lies beyond the attachment's length 10");
}

// valid_range gives the first stretch of present bytes within `max` bytes from `offset`, cut to
// that window: {0, 4} at offset 2 with max 1 gives {2, 1}. When nothing is present the length is
// 0, and the start is the next range's start if there is one, otherwise the offset: {6, 0} against
// {9, 0}.
TEST(AttachmentRecord, ValidRange) {
  struct Case {
    Ranges ranges;
    std::uint64_t offset, max;
    ByteRange want;
  };
  const Case cases[] = {
      {{{0, 4}, {6, 4}}, 4, 100, {6, 4}},  // from a gap: the next range's start
      {{{0, 4}}, 2, 1, {2, 1}},
      {{{0, 4}}, 2, 100, {2, 2}},
      {{{0, 4}}, 4, 10, {4, 0}},  // at the last range's end
      {{{0, 4}}, 9, 10, {9, 0}},
      {{}, 0, 10, {0, 0}},
      {{{0, 4}, {6, 4}}, 5, 1, {6, 0}},  // the window ends before the next range
      {{{0, 4}}, 1, UINT64_MAX, {1, 3}},  // no wrap of offset + max
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record(10, c.ranges).valid_range(c.offset, c.max), c.want)
        << debug_of(c.ranges) << " @" << c.offset << " max " << c.max;
  }
}

// Missing ranges are the gaps around the valid ones, up to the length. For length 10 with {2, 2}
// and {6, 1} the gaps are bytes 0-1, 4-5 and 7-9; 3 valid and 7 missing bytes add up to 10. A
// length of 0 has nothing missing and so counts as complete.
TEST(AttachmentRecord, MissingRangesAndCompleteness) {
  struct Case {
    std::uint64_t len;
    Ranges ranges;
    Ranges missing;
    std::uint64_t valid;
    bool complete;
  };
  const Case cases[] = {
      {0, {}, {}, 0, true},
      {10, {}, {{0, 10}}, 0, false},
      {10, {{0, 4}, {5, 5}}, {{4, 1}}, 9, false},
      {10, {{2, 2}, {6, 1}}, {{0, 2}, {4, 2}, {7, 3}}, 3, false},
      {10, {{0, 10}}, {}, 10, true},
  };
  for (const auto& c : cases) {
    const auto a = record(c.len, c.ranges);
    EXPECT_EQ(debug_of(a.missing_ranges()), debug_of(c.missing)) << a.debug();
    EXPECT_EQ(a.valid_len(), c.valid) << a.debug();
    EXPECT_EQ(a.is_complete(), c.complete) << a.debug();
  }
  EXPECT_TRUE(Attachment::complete(7).is_complete());
  // A complete empty attachment holds no range at all, not {0, 0}: an empty range is not allowed
  // in a record, as the CBOR refusals below check.
  EXPECT_EQ(Attachment::complete(0).valid_ranges().size(), 0u);
}

// The result starts at the later start and runs to the earlier end, or has length 0 when the
// ranges do not meet: {0, 2} and {5, 1} give {5, 0}. In the last case 5 + UINT64_MAX would wrap to
// 4, before the start 6, and wrongly leave nothing.
TEST(AttachmentRecord, RangeIntersect) {
  struct Case {
    ByteRange a, b, want;
  };
  const Case cases[] = {
      {{0, 4}, {2, 4}, {2, 2}},
      {{2, 4}, {0, 4}, {2, 2}},
      {{0, 4}, {4, 4}, {4, 0}},
      {{0, 2}, {5, 1}, {5, 0}},
      {{0, 10}, {3, 2}, {3, 2}},
      {{5, UINT64_MAX}, {6, 1}, {6, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(range_intersect(c.a, c.b), c.want) << c.a.debug() << c.b.debug();
}

TEST(AttachmentRecord, DebugForm) {
  EXPECT_EQ(record(10, {{0, 4}, {6, 1}}).debug(), "Attachment { len: 10, valid_ranges: [(0, 4), (6, 1)] }");
  EXPECT_EQ(Attachment(3).debug(), "Attachment { len: 3, valid_ranges: [] }");
}

// Our encoding of records against what cbor2 writes for the same map, and cbor2's records read
// back by us.
TEST(AttachmentRecord, CborMatchesAnOutsideEncoder) {
  // CBOR packs integers up to 23 into the head byte and larger ones into 1, 2, 4 or 8 bytes after
  // it. The values here lie on both sides of 23 (22 and 24), above 65535 (70000 and 69976) and at
  // the 64-bit maximum, so several sizes are compared.
  const std::vector<Attachment> records = {record(10, {{0, 4}}), Attachment(0), record(70000, {{1, 22}, {24, 70000 - 24}}),
                                           Attachment::complete(UINT64_MAX)};
  std::string lines;
  for (const auto& a : records) {
    // One line per record, such as "10:0,4;", or "0:" for no ranges. Each range ends in ";", so
    // splitting leaves an empty last piece, which `if r` drops in the script.
    lines += std::to_string(a.len()) + ":";
    for (const auto& r : a.valid_ranges()) lines += std::to_string(r.start) + "," + std::to_string(r.len) + ";";
    lines += "\n";
  }
  const std::string out = test_support::run_python(R"(
import sys, cbor2
for line in sys.argv[1].split('\n'):
    if not line: continue
    n, ranges = line.split(':')
    rs = [[int(x) for x in r.split(',')] for r in ranges.split(';') if r]
    print(cbor2.dumps({'len': int(n), 'valid_ranges': rs}).hex())
)",
                                                   test_support::shell_quote(lines));
  std::vector<std::string> want;
  // Without a final line break `find` gives npos; the count nl - pos then covers at least the
  // rest, so substr takes all of it and the loop stops.
  for (std::size_t pos = 0; pos < out.size();) {
    auto nl = out.find('\n', pos);
    want.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(want.size(), records.size()) << out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(test_support::hex(cbor::to_bytes(records[i])), want[i]) << records[i].debug();
    auto back = cbor::from_bytes<Attachment>(test_support::unhex(want[i]));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, records[i]);
  }
  // The documented example, byte for byte.
  EXPECT_EQ(test_support::hex(cbor::to_bytes(records[0])), "a2636c656e0a6c76616c69645f72616e67657381820004");
}

// Each item breaks one rule of a record: both fields present, ranges inside the length, not
// overlapping, in ascending order and not empty. For instance [[8, 10]] ends at 18 with a length
// of 10. Only a part of the message is compared.
TEST(AttachmentRecord, CborReadingRefusesWhatBreaksTheRecord) {
  struct Case {
    std::string hex;  // the whole item
    std::string message_part;
  };
  const Case cases[] = {
      {"a1636c656e0a", "missing field `valid_ranges`"},                                    // {"len": 10}
      {"a16c76616c69645f72616e67657380", "missing field `len`"},                            // {"valid_ranges": []}
      {"a2636c656e0a6c76616c69645f72616e6765738182080a", "beyond the length 10"},           // [[8, 10]]
      {"a2636c656e0a6c76616c69645f72616e676573828200048202 02", "overlaps"},                // [[0,4],[2,2]]
      {"a2636c656e0a6c76616c69645f72616e67657382820404820002", "precedes"},                 // unsorted
      {"a2636c656e0a6c76616c69645f72616e676573818201 00", "is empty"},                      // [[1, 0]]
  };
  for (const auto& c : cases) {
    auto r = cbor::from_bytes<Attachment>(test_support::unhex(c.hex));
    ASSERT_FALSE(r) << c.hex;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.hex << ": " << r.error().message;
  }
}

TEST(PriorityKeyTest, StampsStrictlyIncreaseWithinAMillisecond) {
  time::VirtualTime vt;  // the wall clock stands still
  const auto first = PriorityKey::create(PriorityKey::kBackgroundClass);
  const auto second = PriorityKey::create(PriorityKey::kBackgroundClass);
  // With the clock unmoved, create() adds 1 to the previous stamp. Only the difference is checked,
  // because the previous stamp is process-wide and other tests may have raised it.
  EXPECT_EQ(second.micros(), first.micros() + 1);
  EXPECT_LT(first, second);
  const auto host = PriorityKey::create(PriorityKey::kHostClass);
  EXPECT_EQ(host.priority_class(), 0);
  EXPECT_LT(host, first);  // class 0 first, however new
  vt.advance(std::chrono::hours(24 * 365 * 100));
  const auto later = PriorityKey::create(PriorityKey::kBackgroundClass);
  EXPECT_GT(later.micros(), second.micros());
}

TEST(PriorityKeyTest, BytesTextsAndCbor) {
  // Byte 0 is the class, ff = 255; the other eight are the stamp with the highest byte first.
  // Texts show each byte in upper-case hex without padding, so 05 reads 5.
  const auto bytes = test_support::unhex("ff00061b027a910c05");
  auto key = PriorityKey::from_bytes(bytes);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->priority_class(), 255);
  EXPECT_EQ(key->micros(), 0x00061b027a910c05u);
  EXPECT_EQ(key->to_string(), "[FF, 0, 6, 1B, 2, 7A, 91, C, 5]");
  EXPECT_EQ(key->debug(), "PriorityKey([FF, 0, 6, 1B, 2, 7A, 91, C, 5])");

  for (std::size_t n : {0u, 8u, 10u}) {
    std::vector<std::uint8_t> b(n, 1);
    auto bad = PriorityKey::from_bytes(b);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Invalid prio len, expected 9, got " + std::to_string(n));
  }

  // A byte string of the nine bytes, as cbor2 reads it.
  const auto encoded = cbor::to_bytes(*key);
  const std::string seen = test_support::run_python(
      "import sys, cbor2\nv = cbor2.loads(bytes.fromhex(sys.argv[1]))\nprint(type(v).__name__, v.hex())\n",
      test_support::hex(encoded));
  EXPECT_EQ(seen, "bytes ff00061b027a910c05\n");
  auto back = cbor::from_bytes<PriorityKey>(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *key);
  // Head 48 announces a byte string of 8 bytes: well-formed CBOR, refused by the key's own length
  // check, whose text becomes the CBOR error.
  auto short_string = cbor::from_bytes<PriorityKey>(test_support::unhex("48ff00061b027a910c"));
  ASSERT_FALSE(short_string);
  EXPECT_EQ(short_string.error().message, "Invalid prio len, expected 9, got 8");
  EXPECT_FALSE(cbor::from_bytes<PriorityKey>(test_support::unhex("09")));  // not a byte string
}

TEST(DequeueStatusTest, Texts) {
  EXPECT_EQ(to_string(DequeueStatus::Success), "success");
  EXPECT_EQ(to_string(DequeueStatus::AlreadyInflight), "already inflight");
  EXPECT_EQ(to_string(DequeueStatus::AlreadyInflightRaced), "already inflight (raced)");
}

TEST(AttachmentPeerErrorTest, TextsKindsAndSources) {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const types::PeerId peer{base::PeerPubkey::from_bytes(key)};
  const auto id = testing::attachment_id("a");
  const auto backend = store_backend::BackendError::other("disk on fire");
  const auto blob = blob_storage::BlobStoreError::external_io(std::make_error_code(std::errc::no_such_file_or_directory));
  const auto hash = tlv::packagers::errors::HashFunctionError::not_a_hash_function();
  const auto spawn = utils::KronTaskError::spawn_failed(std::make_error_code(std::errc::resource_unavailable_try_again));
  // Text that is no attachment id, used to get a real conversion error; error() requires that the
  // parse failed.
  const auto conversion = types::AttachmentId::from_text("!!").error();
  using K = AttachmentPeerError::Kind;
  struct Case {
    AttachmentPeerError error;
    K kind;
    std::string message;
    bool has_source;
  };
  // In the order of Kind, one entry per kind. The checks after the loop pick entries by position,
  // 3 being TokenNeverIssued and 4 Database, so an inserted entry shifts them.
  const Case cases[] = {
      {AttachmentPeerError::non_monotonic_last_doc_link_commit_id(7, 3), K::NonMonotonicLastDocLinkCommitId,
       "New doc link commit id 3 is less than current 7", false},
      {AttachmentPeerError::peer_already_exists(peer), K::PeerAlreadyExists,
       "An AttachmentsPeer for remote `" + types::PrefixPeerId{peer}.to_string() + "` already exists", false},
      {AttachmentPeerError::incomplete_attachment(id), K::IncompleteAttachment,
       "Attempted to load the data from an incomplete attachment: " + id.to_string(), false},
      {AttachmentPeerError::token_never_issued(42), K::TokenNeverIssued, "Token `42` was never issued", false},
      {backend, K::Database, "Database error: " + backend.message(), true},
      {blob, K::BlobStoreError, "BlobStore error: " + blob.message(), true},
      {hash, K::Hash, "Error while calculating hash: " + hash.message(), true},
      {spawn, K::Spawn, "Error in task execution: " + spawn.message(), true},
      {AttachmentPeerError::data_sync_disabled(), K::DataSyncDisabledBySystemParameter,
       "Attachment blob sessions have been disabled by `DATA_SYNC_ENABLED = false` system parameter", false},
      {conversion, K::AttachmentIdConversion, "Error in attachment ID conversion: " + conversion.message(), true},
      {AttachmentPeerError::other("plain text"), K::Other, "plain text", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.index(), static_cast<std::size_t>(c.kind));
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source) << c.message;
    // rfind with position 0 can match only at the start, so this tests that the debug form begins
    // with the variant name.
    EXPECT_EQ(c.error.debug().rfind(std::string(c.error.variant_name()), 0), 0u) << c.error.debug();
  }
  EXPECT_EQ(cases[0].error.debug(), "NonMonotonicLastDocLinkCommitId { current: 7, new: 3 }");
  EXPECT_EQ(cases[3].error.debug(), "TokenNeverIssued(42)");
  EXPECT_EQ(cases[8].error.debug(), "DataSyncDisabledBySystemParameter");
  EXPECT_EQ(cases[4].error.source()->message(), backend.message());

  // A failure of the metadata folders: a backend error stays a Database error, the rest is an Other.
  const auto from_backend = AttachmentPeerError::from_metadata(store_backend::MetadataError::backend(backend));
  EXPECT_EQ(from_backend.kind(), K::Database);
  EXPECT_EQ(from_backend.message(), "Database error: disk on fire");
  const auto from_cbor = AttachmentPeerError::from_metadata(
      store_backend::MetadataError::deserialization(cbor::custom("bad value")));
  EXPECT_EQ(from_cbor.kind(), K::Other);
  EXPECT_EQ(from_cbor.message(), "bad value");

  // Other with context: its text is the outermost context, its source the next link.
  const AttachmentPeerError inner(backend);
  // `inner` is a const lvalue, so the copying overload runs. The chain then has three links: the
  // context, "Database error: disk on fire", and the backend's "disk on fire".
  const auto outer = inner.context("Failed to save attachment metadata for attachment ID (x)");
  EXPECT_EQ(outer.kind(), K::Other);
  EXPECT_EQ(outer.message(), "Failed to save attachment metadata for attachment ID (x)");
  ASSERT_NE(outer.source(), nullptr);
  EXPECT_EQ(outer.source()->message(), "Database error: disk on fire");
  ASSERT_NE(outer.source()->source(), nullptr);
  EXPECT_EQ(outer.source()->source()->message(), "disk on fire");
}

}  // namespace
}  // namespace zelto::peer::attachments::model_tests
