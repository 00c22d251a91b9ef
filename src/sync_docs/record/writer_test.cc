// Writing update files: the header of each protocol version, the deferred start and its pending
// assumed-recipient values, poisoning, the counters and their log event, the Snappy framing as an
// outside decoder sees it, and the hashing sink.
#include "sync_docs/record/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/trailer_test_support.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::sync_docs::record {
namespace {

using test_support::hex;
using test_util::Bytes;
using test_util::doc_id;
using test_util::MemTempBlob;
using test_util::VecSink;

TEST(RecordWriterHeader, EachProtocolVersionWritesItsTagAndLayer) {
  // The tag byte per protocol version 13..27; a sender epoch is the same item in every version.
  const char* tag[15] = {"a9", "a9", "a9", "ab", "ab", "b9", "b9", "bf", "c5", "c7", "c9", "c9", "c9", "c9", "c9"};
  // Fifteen versions, so n - 13 runs over the indexes 0 to 14 of the table.
  for (std::uint32_t n = 13; n <= 27; ++n) {
    const auto v = protocol::protocol_version_from_number(n).value();
    for (bool compress : {true, false}) {
      Bytes file = test_util::write_file_of({SenderEpochRecord{5}}, compress, v);
      ASSERT_GE(file.size(), 5u);
      // The two layouts differ in one header byte, 11 for Snappy and 31 for plain; the version
      // changes only the second byte.
      EXPECT_EQ(hex(std::span(file).first(5)), std::string("02") + tag[n - 13] + (compress ? "271101" : "273101"))
          << protocol::to_string(v) << (compress ? " compressed" : " plain");
      // Only the plain body can be compared directly: a1 opens a CBOR map of one pair, 61 65 is
      // the key "e" and 05 the epoch.
      if (!compress) {
        EXPECT_EQ(hex(std::span(file).subspan(5)), "a1616505");
      }
    }
  }
}

TEST(RecordWriterDeferral, OnlyAssumedRecipientRecordsLeaveTheSinkUntouched) {
  // The writer logs at debug level, so the capture must accept that level for the empty check at
  // the end to mean anything.
  auto capture = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({capture});
  VecSink sink;
  RecordWriter w(sink, ProtocolVersion::V25, {}, true, UpdateFlavor::SessionSync);
  EXPECT_TRUE(w.write(AssumedRecipientEpochRecord{1}).has_value());
  EXPECT_TRUE(w.write(AssumedRecipientBasisRecord{2}).has_value());
  EXPECT_TRUE(w.write(AssumedRecipientSubscriptionsRecord{}).has_value());
  EXPECT_TRUE(w.is_deferred());
  EXPECT_EQ(std::move(w).finalize().value(), 0u);
  // Not even the header was written, which is what separates a file never begun from one with an
  // empty body.
  EXPECT_EQ(sink.writes, 0);
  EXPECT_EQ(sink.flushes, 0);
  EXPECT_TRUE(capture->events().empty());
}

// Pending values go out after the header, basis first, each the latest one given; version 14
// writes the assumed epoch as NoOp.
TEST(RecordWriterDeferral, PendingValuesPrecedeTheFirstRecordInFixedOrder) {
  // Epoch 1 gives way to 3 and basis 2 to 4 while the writer is deferred. The summary request then
  // starts the file, and basis 6 comes too late to replace anything, so four records are read
  // back.
  const auto id = doc_id("d");
  Bytes file = test_util::write_file_of({AssumedRecipientEpochRecord{1}, AssumedRecipientBasisRecord{2},
                                         AssumedRecipientEpochRecord{3}, AssumedRecipientBasisRecord{4},
                                         SummaryRequestRecord{"c", id}, AssumedRecipientBasisRecord{6}});
  auto records = test_util::read_all(file);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(*records[0].get_if<AssumedRecipientBasisRecord>(), AssumedRecipientBasisRecord{4});
  EXPECT_EQ(records[1].kind(), RecordKind::NoOp);
  EXPECT_EQ(records[2].kind(), RecordKind::SummaryRequest);
  // Once begun, an assumed-recipient record is written where it comes.
  EXPECT_EQ(*records[3].get_if<AssumedRecipientBasisRecord>(), AssumedRecipientBasisRecord{6});
  // After the five header bytes, a1 61 6d 04 is a map with key "m" and basis 4, and 61 6e is the
  // text "n" that stands for the NoOp.
  EXPECT_EQ(hex(std::span(file).subspan(5, 6)), "a1616d04616e");
}

// The writer owns the tracer and destroys it, so results go through pointers to variables of the
// test that outlive both.
class CountingTracer final : public RecordTracer {
 public:
  std::vector<Record>* seen;
  bool* finalized;
  CountingTracer(std::vector<Record>* s, bool* f) : seen(s), finalized(f) {}
  void trace_record(Record r) override { seen->push_back(std::move(r)); }
  void finalize() override { *finalized = true; }
};

TEST(RecordWriterPoison, AFailedStartPoisonsAndTheTracerStillSeesEveryRecord) {
  std::vector<Record> traced;
  bool finalized = false;
  VecSink sink;
  sink.fail_after = 0;  // the header write fails
  const std::string coll = "cars";
  const auto id = doc_id("t");
  RecordWriter w(sink, ProtocolVersion::V24, {}, false, UpdateFlavor::DiffSync,
                 std::make_unique<CountingTracer>(&traced, &finalized));
  // Both the collection name and the document id are lent here, which is what the ownership checks
  // at the end rely on.
  auto first = w.write(SummaryRequestRecord{std::string_view(coll), DocIdRef::borrowed(id)});
  ASSERT_FALSE(first.has_value());
  // A failure while starting the file is an IoError; a sink failure on a later record is reported
  // as a SerializationError, as the next poison test shows.
  EXPECT_EQ(first.error().kind(), RecordError::Kind::IoError);
  EXPECT_EQ(first.error().message(), "Replication record IO operation failed: disk full");
  EXPECT_EQ(w.write(SenderEpochRecord{1}).error(), RecordError::poisoned_writer());
  EXPECT_EQ(std::move(w).finalize().error(), RecordError::poisoned_writer());
  // The second record was refused with PoisonedWriter and is traced all the same, and the tracer
  // is finalized although the writer's own finalize fails.
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_TRUE(finalized);
  // The tracer's copy owns what the caller lent.
  EXPECT_TRUE(traced[0].get_if<SummaryRequestRecord>()->coll.is_owned());
  EXPECT_TRUE(traced[0].get_if<SummaryRequestRecord>()->doc_id.is_owned());
}

// The 100000-byte string alone exceeds the 65536-byte block, so writing this diff forces the
// adapter to call the sink at once instead of buffering.
crdt::document::DocumentDiff large_diff() {
  using types::Value;
  auto d = crdt::v5::document::Document::from_actor_and_value(
      crdt::testing::actor(1), Value(Value::Object({{"blob", Value(std::string(100000, 'q'))}})));
  EXPECT_TRUE(d.has_value());
  return crdt::document::DocumentDiff::from_v5(crdt::CRDTVersion::V6, d->diff(crdt::Summary()));
}

// Once the sink has failed after the start, the file holds an unknown part of what was given
// (buffered records may be gone with the failed write), so the writer refuses to go on or to
// finish it as if it were whole. Both layouts, the failure on the record's own write or on a
// frame of earlier records.
TEST(RecordWriterPoison, ASinkFailureAfterTheStartPoisons) {
  const auto id = doc_id("big");
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    VecSink sink;
    RecordWriter w(sink, ProtocolVersion::V25, {}, compress, UpdateFlavor::DiffSync);
    ASSERT_TRUE(w.write(SenderEpochRecord{1}).has_value());
    // So far the sink has had the header only, since the small epoch record is still buffered.
    // Setting the limit to the current count makes the very next write fail.
    sink.fail_after = sink.writes;
    // The block is measured before compression, so this record reaches the sink in the compressed
    // case as well, however well a run of equal letters shrinks.
    auto r = w.write(DiffRecord{"cars", id, large_diff()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), RecordError::Kind::SerializationError);
    EXPECT_EQ(r.error().message(), "Replication records could not be serialized: disk full");
    EXPECT_TRUE(w.is_poisoned());
    // The sink works again from here on, so the errors below come from the writer's remembered
    // state and not from another failed write.
    sink.fail_after.reset();
    EXPECT_EQ(w.write(EndSessionSyncRecord{4}).error(), RecordError::poisoned_writer());
    EXPECT_EQ(std::move(w).finalize().error(), RecordError::poisoned_writer());
  }
}

// Records larger than a block pass whole, in both layouts.
TEST(RecordWriterPoison, LargeRecordsRoundTrip) {
  const auto id = doc_id("big");
  const auto big = large_diff();
  for (bool compress : {false, true}) {
    // When compressed, the diff is split: its first part leaves in a full chunk, and the rest
    // waits in the buffer and goes out with the end-session record at finalize. The reader has to
    // join it across chunks.
    Bytes file = test_util::write_file_of({SenderEpochRecord{1}, DiffRecord{"cars", id, big}, EndSessionSyncRecord{2}},
                                          compress);
    auto records = test_util::read_all(file);
    ASSERT_EQ(records.size(), 3u);
    // Comparing the serialised forms checks the content of the diff, not only that a record of the
    // right kind came back.
    EXPECT_EQ(records[1].get_if<DiffRecord>()->doc_diff.get().to_cbor_tlv().value(), big.to_cbor_tlv().value());
    EXPECT_EQ(records[2].kind(), RecordKind::EndSessionSync);
  }
}

TEST(RecordWriterState, CountersAndCollectionFlags) {
  const auto id = doc_id("s");
  const auto summary = test_util::sample_summary();
  struct Case {
    const char* coll;
    bool diff;
    bool presence, lume_peer_info, user;
  };
  // The rows cover both special names, another name with two underscores, which sets no flag, and
  // three that count as user collections: a plain one, one with a single underscore and the empty
  // one.
  const Case cases[] = {
      {"__lume_peer_info", false, false, true, false}, {"__presence", true, true, false, false},
      {"__other", true, false, false, false},          {"cars", false, false, false, true},
      {"_cars", true, false, false, true},              {"", false, false, false, true},
  };
  for (const auto& c : cases) {
    UpdateFileState st;
    // Goes first on a fresh state, so that contains_records can be seen to stay false until the
    // diff or summary arrives.
    st.process_record(AssumedRecipientEpochRecord{1});
    EXPECT_FALSE(st.contains_records);
    if (c.diff) {
      st.process_record(DiffRecord{c.coll, id, test_util::sample_diff()});
    } else {
      st.process_record(SummaryRecord{c.coll, id, Held<crdt::Summary>::borrowed(summary)});
    }
    SCOPED_TRACE(c.coll);
    EXPECT_TRUE(st.contains_records);
    EXPECT_EQ(st.num_diffs, c.diff ? 1u : 0u);
    EXPECT_EQ(st.num_summaries, c.diff ? 0u : 1u);
    EXPECT_EQ(st.contains_presence, c.presence);
    EXPECT_EQ(st.contains_lume_peer_info, c.lume_peer_info);
    EXPECT_EQ(st.contains_user_colls, c.user);
  }
  UpdateFileState st;
  // A summary request names a collection too, but only summaries and diffs are examined for it, so
  // "cars" sets no user flag here.
  st.process_record(SummaryRequestRecord{"cars", id});
  EXPECT_TRUE(st.contains_records);
  EXPECT_FALSE(st.contains_user_colls);
}

TEST(RecordWriterState, FinishedFileIsLoggedWithItsWholeSize) {
  auto capture = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks({capture});
  const auto id = doc_id("s");
  VecSink sink;
  RecordWriter w(sink, ProtocolVersion::V25, {}, false, UpdateFlavor::SummaryResponse);
  ASSERT_TRUE(w.write(DiffRecord{"__presence", id, test_util::sample_diff()}).has_value());
  ASSERT_TRUE(w.write(DiffRecord{"cars", id, test_util::sample_diff()}).has_value());
  auto size = std::move(w).finalize();
  ASSERT_TRUE(size.has_value());
  // Flushing happens in finalize alone, not per record.
  EXPECT_EQ(sink.flushes, 1);
  auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "zelto_sync_docs::record::writer");
  EXPECT_EQ(events[0].message, "update file contents");
  // A missing name is recorded as a test failure and yields a default value, so the remaining
  // fields are still checked.
  auto field = [&](std::string_view name) -> logging::FieldValue {
    for (const auto& f : events[0].fields)
      if (f.name == name) return f.value;
    ADD_FAILURE() << "no field " << name;
    return {};
  };
  // The logged size must match every byte the sink received, header included, not just the record
  // stream.
  EXPECT_EQ(field("size_in_bytes"), logging::FieldValue(std::uint64_t{sink.bytes.size()}));
  EXPECT_EQ(field("num_diffs"), logging::FieldValue(std::uint64_t{2}));
  EXPECT_EQ(field("num_summaries"), logging::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(field("contains_presence"), logging::FieldValue(true));
  EXPECT_EQ(field("contains_user_colls"), logging::FieldValue(true));
  EXPECT_EQ(field("contains_lume_peer_info"), logging::FieldValue(false));
  EXPECT_EQ(field("update_flavor"), logging::FieldValue(logging::Display{"SummaryResponse"}));
}

// The outside Snappy decoder takes our framed body back to exactly the plain record stream, and
// no data chunk holds more than 65536 bytes of it.
TEST(RecordWriterSnappy, OutsideDecoderReadsTheFramedBody) {
  std::vector<Record> records;
  const auto id = doc_id("z");
  for (int i = 0; i < 10000; ++i) {
    records.push_back(SummaryRequestRecord{CollName::owned("coll-" + std::to_string(i % 17)), id});
    // The cast comes first, so the product is computed in 64 bits; the largest, for i = 9999, is
    // about 6.6e16 and does not wrap.
    records.push_back(SenderEpochRecord{static_cast<std::uint64_t>(i) * 7919u * 7919u * 104729u});
  }
  // Both files are written from deep copies of one list, so the plain body can serve as the
  // reference for the framed one.
  auto copy = [&] {
    std::vector<Record> c;
    for (const auto& r : records) c.push_back(r.deep_owned());
    return c;
  };
  Bytes plain = test_util::write_file_of(copy(), false);
  Bytes framed = test_util::write_file_of(copy(), true);
  // Five bytes of header are taken off. More than two full blocks of records guarantee at least
  // three chunks in the framed file.
  ASSERT_GT(plain.size() - 5, 2u * 65536u);
  test_support::TempDir dir;
  // The TLV header is not part of the Snappy stream, so the decoder is given the body without it.
  test_support::write_file(dir / "framed", std::span(framed).subspan(5));
  test_support::write_file(dir / "plain", std::span(plain).subspan(5));
  // After comparing the contents, the script walks the frames: one type byte, three little-endian
  // length bytes, then the data. Types 0x00 (compressed) and 0x01 (stored) begin with a four-byte
  // checksum, which is left out of the size. Other types, such as the stream identifier, are
  // stepped over and not counted.
  const std::string script = R"(
import sys, crcmod.predefined, snappy, snappy.snappy as impl
impl._crc32c = crcmod.predefined.mkCrcFun('crc-32c')  # its own CRC binding fails on this Python
d = sys.argv[1]
body = open(d + '/framed', 'rb').read()
plain = open(d + '/plain', 'rb').read()
out = snappy.StreamDecompressor().decompress(body)
assert out == plain, 'content differs'
pos, largest, chunks = 0, 0, 0
while pos < len(body):
    t = body[pos]; n = int.from_bytes(body[pos+1:pos+4], 'little'); data = body[pos+4:pos+4+n]
    if t == 0x00: largest = max(largest, len(snappy.uncompress(data[4:]))); chunks += 1
    elif t == 0x01: largest = max(largest, n - 4); chunks += 1
    pos += 4 + n
print(chunks, largest)
)";
  std::string out = test_support::run_python(script, test_support::shell_quote(dir.path().string()));
  unsigned chunks = 0, largest = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%u %u", &chunks, &largest), 2) << out;
  EXPECT_GE(chunks, 3u);
  // Equality shows that chunks are filled to the limit; a smaller value would also pass a mere
  // upper bound.
  EXPECT_EQ(largest, 65536u);
}

static_assert(blob_storage::TempBlob<MemTempBlob>);

// The digest the session appends covers every byte of the file and then its length, as the
// outside XXH3-128 tool computes it over the same bytes.
TEST(RecordWriterSink, HashedTempBlobDigestsEveryByte) {
  HashedTempBlob<MemTempBlob> sink(MemTempBlob{});
  RecordWriter w(sink, ProtocolVersion::V27, {}, true, UpdateFlavor::DiffSync);
  // Each item takes at most six bytes, so about 3000 in total stay below one block. The body
  // therefore reaches the sink only in finalize, and the digest has to cover that write as well as
  // the header's.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.write(SenderEpochRecord{static_cast<std::uint64_t>(i)}).has_value());
  auto size = std::move(w).finalize();
  ASSERT_TRUE(size.has_value());
  // The sink and the adapter count independently, and both must include the header and the
  // framing.
  EXPECT_EQ(sink.total(), *size);
  auto [digest, blob] = std::move(sink).finish();
  EXPECT_EQ(blob.bytes->size(), *size);
  EXPECT_EQ(blob.flushes, 1);
  EXPECT_EQ(digest.type_tags.front(), tlv::TypeTag::XXH3_128);

  Bytes hashed = *blob.bytes;
  // The length is appended as eight bytes, least significant first: a size of 300 would give 2c 01
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<std::uint8_t>(*size >> (8 * i)));
  test_support::TempDir dir;
  test_support::write_file(dir / "f", hashed);
  std::string out = test_support::run_checked("xxhsum -H2 " + test_support::shell_quote((dir / "f").string()));
  // The tool prints the 128-bit digest first, as 32 hex digits, followed by the file name.
  std::string want = out.substr(0, 32);
  auto d = digest.value.bytes();
  // The tool prints the most significant byte first, so the stored bytes are reversed before the
  // comparison.
  std::string got = hex(Bytes(d.rbegin(), d.rend()));  // stored least significant byte first
  EXPECT_EQ(got, want) << out;
}

}  // namespace
}  // namespace zelto::sync_docs::record
