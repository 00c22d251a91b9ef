#pragma once
// For tests: a temporary blob in memory and whole finished update files (records, then the hash
// record), as the outbound side of a session writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sync_docs/record/sink.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/record/writer.h"

namespace zelto::sync_docs::record::test_util {

// A temporary blob in memory that takes at most 1000 bytes a write, as files may.
struct MemTempBlob {
  std::shared_ptr<std::vector<std::uint8_t>> bytes = std::make_shared<std::vector<std::uint8_t>>();
  int flushes = 0;
  std::expected<std::size_t, blob_storage::IoError> write(std::span<const std::uint8_t> b) {
    std::size_t n = std::min<std::size_t>(b.size(), 1000);
    bytes->insert(bytes->end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::expected<void, blob_storage::IoError> flush() {
    ++flushes;
    return {};
  }
  blob_storage::Task<blob_storage::BlobResult<std::uint64_t>> persist_to_path(std::filesystem::path, bool) && {
    co_return bytes->size();
  }
};

struct FinishedBytes {
  std::vector<std::uint8_t> file;  // records and hash record
  tlv::TLV checksum;
  std::uint64_t records_len = 0;   // bytes before the hash record
  int flushes = 0;
};

// The records written as one update file of `version` and closed by its hash record; `observer`
// is told of each record the writer took.
inline FinishedBytes finished_update_file(std::vector<Record> records, ProtocolVersion version = ProtocolVersion::V27,
                                          bool compress = false, UpdateFlavor flavor = UpdateFlavor::DiffSync,
                                          WrittenRecordObserver* observer = nullptr) {
  HashedTempBlob<MemTempBlob> sink(MemTempBlob{});
  std::uint64_t size = 0;
  {
    RecordWriter w(sink, version, {}, compress, flavor);
    w.observe_written(observer);
    for (auto& r : records) EXPECT_TRUE(w.write(std::move(r)).has_value());
    auto finalized = std::move(w).finalize();
    EXPECT_TRUE(finalized.has_value());
    size = finalized.value_or(0);
  }
  auto done = append_hash_trailer(std::move(sink));
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(done->total_size, done->blob.bytes->size());
  return FinishedBytes{*done->blob.bytes, std::move(done->checksum), size, done->blob.flushes};
}

}  // namespace zelto::sync_docs::record::test_util
