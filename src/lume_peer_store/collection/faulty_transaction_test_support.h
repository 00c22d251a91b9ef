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

namespace zelto::lume_peer_store::collection::testing {

class FaultyTransaction final : public store_backend::WriteTransaction {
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

  explicit FaultyTransaction(std::unique_ptr<store_backend::WriteTransaction> inner) : inner_(std::move(inner)) {}

  // Failures on demand (the error returned is `error`).
  bool fail_metadata_reads = false;  // range reads of the metadata table
  bool fail_upserts = false;
  bool fail_deletes = false;
  bool fail_metadata_writes = false;  // puts into the metadata table
  BackendError error = BackendError::sqlite(1, "injected failure");

  std::vector<PostingCall> calls;
  // Range reads of the metadata table, to see cache hits.
  int metadata_range_reads = 0;

  // ---- forwarding
  store_backend::Token token() const noexcept override { return inner_->token(); }
  std::uint64_t id() const noexcept override { return inner_->id(); }
  Task<Result<std::optional<Table>>> open_table(std::string_view name) override {
    co_return co_await inner_->open_table(name);
  }
  Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view prefix) override {
    co_return co_await inner_->list_tables_with_prefix(prefix);
  }
  Task<Result<std::optional<Bytes>>> get(const Table& t, ByteView key) override { co_return co_await inner_->get(t, key); }
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& t, ByteView key, std::uint64_t since) override {
    co_return co_await inner_->get_if_changed(t, key, since);
  }
  Task<Result<store_backend::RowStream>> get_multiple(const Table& t, std::span<const Bytes> keys, bool skip) override {
    co_return co_await inner_->get_multiple(t, keys, skip);
  }
  Task<Result<store_backend::RowStream>> get_range(const Table& t, store_backend::KeyRange range,
                                                   store_backend::RowLimit limit,
                                                   store_backend::TombstoneFilter tomb) override {
    if (t.name() == store_backend::kMetadataTableName) {
      ++metadata_range_reads;
      if (fail_metadata_reads) co_return std::unexpected(error);
    }
    co_return co_await inner_->get_range(t, range, limit, tomb);
  }
  Task<Result<store_backend::RowStream>> get_range_filtered(const Table& t, store_backend::KeyRange range,
                                                            store_backend::RowLimit limit,
                                                            store_backend::TombstoneFilter tomb,
                                                            store_backend::RowPredicate p) override {
    co_return co_await inner_->get_range_filtered(t, range, limit, tomb, std::move(p));
  }
  Task<Result<store_backend::RowStream>> get_changed(const Table& t, std::uint64_t since, bool by_key) override {
    co_return co_await inner_->get_changed(t, since, by_key);
  }
  Task<Result<std::uint64_t>> count_range(const Table& t, store_backend::KeyRange range,
                                          store_backend::TombstoneFilter tomb) override {
    co_return co_await inner_->count_range(t, range, tomb);
  }
  Task<Result<bool>> is_empty(const Table& t) override { co_return co_await inner_->is_empty(t); }
  Task<Result<void>> rollback() override { co_return co_await inner_->rollback(); }
  Task<Result<Table>> create_table(std::string_view name, bool indexed) override {
    co_return co_await inner_->create_table(name, indexed);
  }
  Task<Result<Table>> create_collection_table(std::string_view name) override {
    co_return co_await inner_->create_collection_table(name);
  }
  Task<Result<void>> delete_table(std::string_view name) override { co_return co_await inner_->delete_table(name); }
  Task<Result<Table>> add_commit_id_index(const Table& t) override { co_return co_await inner_->add_commit_id_index(t); }
  Task<Result<void>> put(const Table& t, ByteView key, ByteView value, bool tomb) override {
    if (fail_metadata_writes && t.name() == store_backend::kMetadataTableName) co_return std::unexpected(error);
    co_return co_await inner_->put(t, key, value, tomb);
  }
  Task<Result<void>> put_batch(const Table& t, std::span<const store_backend::PutEntry> entries) override {
    co_return co_await inner_->put_batch(t, entries);
  }
  Task<Result<bool>> del_key(const Table& t, ByteView key) override { co_return co_await inner_->del_key(t, key); }
  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& t, std::span<const Bytes> keys) override {
    co_return co_await inner_->del_key_batch(t, keys);
  }
  Task<Result<store_backend::ByteSet>> del_key_batch_hashed(const Table& t, std::span<const Bytes> keys) override {
    co_return co_await inner_->del_key_batch_hashed(t, keys);
  }
  Task<Result<std::uint64_t>> del_range(const Table& t, store_backend::KeyRange range, store_backend::RowLimit limit,
                                        store_backend::TombstoneFilter tomb) override {
    co_return co_await inner_->del_range(t, range, limit, tomb);
  }
  Task<Result<std::uint64_t>> clear(const Table& t) override { co_return co_await inner_->clear(t); }
  Task<Result<void>> commit() override { co_return co_await inner_->commit(); }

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

 private:
  std::unique_ptr<store_backend::WriteTransaction> inner_;
};

}  // namespace zelto::lume_peer_store::collection::testing
