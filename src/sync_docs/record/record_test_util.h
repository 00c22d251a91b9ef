/*
 * Lets tests turn records into update-file bytes in memory and read such bytes back. write_file_of
 * runs records through a RecordWriter into a VecSink, and read_all runs bytes through a
 * RecordReader. Both check each step with EXPECT, which records a failure but doesn't stop the
 * helper, so a caller may get a partial result from a test that has already failed.
 */
#pragma once
// Fixtures of the update-file tests: sinks in memory (one that fails on demand), sample keys and
// diffs, and a whole-file round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crdt/crdt_test_util.h"
#include "crdt/diff/versioned_diff.h"
#include "crdt/document/v5_document.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/record/writer.h"
#include "tlv/io.h"
#include "types/value/value.h"

namespace zelto::sync_docs::record::test_util {

using Bytes = std::vector<std::uint8_t>;

// Collects what is written; fails every write after `fail_after` successful ones.
class VecSink final : public UpdateSink {
 public:
  Bytes bytes;
  std::optional<int> fail_after;
  int writes = 0;
  int flushes = 0;

  std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> b) override {
    // With fail_after at 2, two writes pass and the third fails before storing a byte. A failed
    // call doesn't raise the count, so later ones fail too. Unset means no failure, and 0 fails
    // the first write.
    if (fail_after && writes >= *fail_after)
      return std::unexpected(blob_storage::IoError{std::make_error_code(std::errc::no_space_on_device), "disk full"});
    ++writes;
    bytes.insert(bytes.end(), b.begin(), b.end());
    return {};
  }
  std::expected<void, blob_storage::IoError> flush() override {
    ++flushes;
    return {};
  }
};

inline types::DocumentId doc_id(std::string_view text) { return types::DocumentId::from_trusted_str(text); }

inline crdt::document::DocumentDiff sample_diff(std::int64_t value = 1) {
  using types::Value;
  auto d = crdt::v5::document::Document::from_actor_and_value(
      crdt::testing::actor(1), Value(Value::Object({{"a", Value(value)}, {"s", Value("x")}})));
  EXPECT_TRUE(d.has_value());
  return crdt::document::DocumentDiff::from_v5(crdt::CRDTVersion::V6, d->diff(crdt::Summary()));
}

inline crdt::Summary sample_summary() {
  crdt::Summary s;
  s.set(crdt::testing::actor(1), 5);
  s.set(crdt::testing::actor(2), 9);
  return s;
}

// The records of a file read back, errors stopping the reading.
inline std::vector<Record> read_all(Bytes file, std::optional<DocSyncRecordVersion> expected = DocSyncRecordVersion::V14) {
  std::vector<Record> out;
  auto reader = RecordReader::open(std::make_unique<tlv::io::VecRead>(std::move(file)), expected);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message());
  if (!reader) return out;
  // Record has no default constructor, so a no-op serves as the slot that next() fills.
  Record rec = NoOpRecord{};
  // The bound keeps a reader that never reports its end from hanging the test; at most 100000
  // records come back.
  for (int i = 0; i < 100000; ++i) {
    // An empty result is the normal end, while a result holding an error fails the test and ends
    // the loop.
    auto r = reader->next(rec);
    if (!r) break;
    EXPECT_TRUE(r->has_value()) << r->error().message();
    if (!*r) break;
    // Names and ids may still point into the reader's buffer, which lasts only until the next
    // record, so they are made owned before being kept.
    out.push_back(std::move(rec).into_owned());
  }
  return out;
}

// The file the writer makes of the records.
inline Bytes write_file_of(std::vector<Record> records, bool compress = false,
                           ProtocolVersion v = ProtocolVersion::V25, EncodingOptions options = {}) {
  VecSink sink;
  RecordWriter w(sink, v, options, compress, UpdateFlavor::DiffSync);
  for (auto& r : records) EXPECT_TRUE(w.write(std::move(r)).has_value());
  // finalize() consumes the writer and returns the file's size, which must match what reached the
  // sink.
  auto size = std::move(w).finalize();
  EXPECT_TRUE(size.has_value());
  if (size) {
    EXPECT_EQ(*size, sink.bytes.size());
  }
  return sink.bytes;
}

}  // namespace zelto::sync_docs::record::test_util
