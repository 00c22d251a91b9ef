// For tests: a backend write transaction that forwards to a real one (usually in memory), keeps
// the index postings it is given in memory, and fails chosen operations on demand.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_backend/backend.h"
#include "store_backend/forwarding_test_support.h"

namespace zelto::lume_peer_store::collection::testing {

class FaultyTransaction final : public store_backend::forwarding::ForwardingWriteTransaction {
 public:
  using Bytes = store_backend::Bytes;
  using ByteView = store_backend::ByteView;
  using BackendError = store_backend::BackendError;
  template <class T>
  using Result = store_backend::Result<T>;
  using Table = store_backend::Table;

  // One posting call as it was made.
  struct PostingCall {
    enum class Kind : std::uint8_t { Upsert, Delete } kind;
    std::string collection;
    std::vector<std::string> indexes;  // one name for an upsert
    std::vector<Bytes> doc_ids;
    std::vector<std::vector<store_backend::IndexKeyValue>> keys;  // upserts: per document
  };

  explicit FaultyTransaction(std::unique_ptr<store_backend::WriteTransaction> inner)
      : ForwardingWriteTransaction(std::move(inner)) {}

  // Failures on demand (the error returned is `error`).
  bool fail_metadata_reads = false;  // range reads of the metadata table
  bool fail_upserts = false;
  bool fail_deletes = false;
  bool fail_metadata_writes = false;  // puts into the metadata table
  BackendError error = BackendError::sqlite(1, "injected failure");

  std::vector<PostingCall> calls;
  // Range reads of the metadata table, to see cache hits.
  int metadata_range_reads = 0;

  // ---- what fails on demand; everything else passes through
  Task<Result<store_backend::RowStream>> get_range(const Table& t, store_backend::KeyRange range,
                                                   store_backend::RowLimit limit,
                                                   store_backend::TombstoneFilter tomb) override {
    if (t.name() == store_backend::kMetadataTableName) {
      ++metadata_range_reads;
      if (fail_metadata_reads) co_return std::unexpected(error);
    }
    co_return co_await inner_->get_range(t, range, limit, tomb);
  }
  Task<Result<void>> put(const Table& t, ByteView key, ByteView value, bool tomb) override {
    if (fail_metadata_writes && t.name() == store_backend::kMetadataTableName) co_return std::unexpected(error);
    co_return co_await inner_->put(t, key, value, tomb);
  }

  // ---- postings: recorded, not stored
  Task<Result<void>> upsert_postings_batch(std::string_view collection, std::string_view index,
                                           std::span<const store_backend::IndexPostingBatchEntry> entries) override {
    PostingCall c{PostingCall::Kind::Upsert, std::string(collection), {std::string(index)}, {}, {}};
    for (const auto& e : entries) {
      c.doc_ids.push_back(e.doc_id);
      c.keys.push_back(e.keys);
    }
    calls.push_back(std::move(c));
    if (fail_upserts) co_return std::unexpected(error);
    co_return Result<void>();
  }
  Task<Result<void>> delete_postings_batch(std::string_view collection, std::span<const std::string> indexes,
                                           std::span<const Bytes> doc_ids) override {
    calls.push_back(PostingCall{PostingCall::Kind::Delete, std::string(collection),
                                std::vector<std::string>(indexes.begin(), indexes.end()),
                                std::vector<Bytes>(doc_ids.begin(), doc_ids.end()),
                                {}});
    if (fail_deletes) co_return std::unexpected(error);
    co_return Result<void>();
  }
};

}  // namespace zelto::lume_peer_store::collection::testing
