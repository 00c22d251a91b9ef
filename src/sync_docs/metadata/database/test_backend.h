// For tests: a backend over the in-memory one that counts the reads of the session metadata
// table and fails write commits on demand.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_in_memory/backend.h"
#include "runtime/runtime.h"
#include "store_backend/backend.h"
#include "store_backend/forwarding_test_support.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::metadata::testing {

struct Faults {
  std::atomic<int> metadata_reads{0};  // point, multi-key and range reads of "documents_meta"
  std::atomic<bool> fail_commit{false};
  store_backend::BackendError error = store_backend::BackendError::sqlite(10, "injected failure");
  // Batch writes of "documents_meta" (put_batch, del_key_batch): each waits for a few turns of
  // the runtime first, as a write handed to another thread does, when `batch_writes_wait`; the
  // one numbered `fail_batch_write` (from 1) fails with `error`; with `record_batch_writes`, each
  // one's first key and row count, in the order made.
  bool batch_writes_wait = false;
  int fail_batch_write = 0;
  bool record_batch_writes = false;
  int batch_writes = 0;
  std::vector<std::pair<store_backend::Bytes, std::size_t>> batch_writes_made;
};

// Counts the reads of the session metadata table; everything else passes through `Forwarding`.
template <class Forwarding, class Inner>
class CountingTransaction : public Forwarding {
 public:
  using Bytes = store_backend::Bytes;
  using ByteView = store_backend::ByteView;
  template <class T>
  using Result = store_backend::Result<T>;
  template <class T>
  using Task = runtime::Task<T>;
  using Table = store_backend::Table;

  CountingTransaction(std::unique_ptr<Inner> inner, std::shared_ptr<Faults> faults)
      : Forwarding(std::move(inner)), faults_(std::move(faults)) {}

  Task<Result<std::optional<Bytes>>> get(const Table& t, ByteView key) override {
    count(t);
    co_return co_await Forwarding::get(t, key);
  }
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& t, ByteView key, std::uint64_t since) override {
    count(t);
    co_return co_await Forwarding::get_if_changed(t, key, since);
  }
  Task<Result<store_backend::RowStream>> get_multiple(const Table& t, std::span<const Bytes> keys, bool skip) override {
    count(t);
    co_return co_await Forwarding::get_multiple(t, keys, skip);
  }
  Task<Result<store_backend::RowStream>> get_range(const Table& t, store_backend::KeyRange range,
                                                   store_backend::RowLimit limit,
                                                   store_backend::TombstoneFilter tomb) override {
    count(t);
    co_return co_await Forwarding::get_range(t, range, limit, tomb);
  }
  Task<Result<store_backend::RowStream>> get_range_filtered(const Table& t, store_backend::KeyRange range,
                                                            store_backend::RowLimit limit,
                                                            store_backend::TombstoneFilter tomb,
                                                            store_backend::RowPredicate p) override {
    count(t);
    co_return co_await Forwarding::get_range_filtered(t, range, limit, tomb, std::move(p));
  }
  Task<Result<store_backend::RowStream>> get_changed(const Table& t, std::uint64_t since, bool by_key) override {
    count(t);
    co_return co_await Forwarding::get_changed(t, since, by_key);
  }
  Task<Result<std::uint64_t>> count_range(const Table& t, store_backend::KeyRange range,
                                          store_backend::TombstoneFilter tomb) override {
    count(t);
    co_return co_await Forwarding::count_range(t, range, tomb);
  }

 protected:
  void count(const Table& t) {
    if (t.name() == kDocumentsMetaTable) ++faults_->metadata_reads;
  }
  std::shared_ptr<Faults> faults_;
};

using CountingReadTransaction =
    CountingTransaction<store_backend::forwarding::ForwardingReadTransaction, store_backend::ReadTransaction>;

class FaultyWriteTransaction final
    : public CountingTransaction<store_backend::forwarding::ForwardingWriteTransaction, store_backend::WriteTransaction> {
 public:
  using CountingTransaction::CountingTransaction;

  Task<Result<void>> put_batch(const Table& t, std::span<const store_backend::PutEntry> entries) override {
    // The key is named before the await: g++ 12 copies a conditional's temporary among an awaited
    // call's arguments into the frame bit for bit and frees its bytes twice.
    Bytes first = entries.empty() ? Bytes() : entries.front().key;
    if (auto f = co_await batch_write(t, std::move(first), entries.size()); !f)
      co_return std::unexpected(std::move(f.error()));
    co_return co_await store_backend::forwarding::ForwardingWriteTransaction::put_batch(t, entries);
  }
  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& t, std::span<const Bytes> keys) override {
    Bytes first = keys.empty() ? Bytes() : keys.front();
    if (auto f = co_await batch_write(t, std::move(first), keys.size()); !f)
      co_return std::unexpected(std::move(f.error()));
    co_return co_await store_backend::forwarding::ForwardingWriteTransaction::del_key_batch(t, keys);
  }

  // A failed commit leaves nothing behind, as a real one does.
  Task<Result<void>> commit() override {
    if (faults_->fail_commit) {
      co_await inner_->rollback();
      co_return std::unexpected(faults_->error);
    }
    co_return co_await inner_->commit();
  }

 private:
  Task<Result<void>> batch_write(const Table& t, Bytes first, std::size_t rows) {
    if (t.name() != kDocumentsMetaTable) co_return Result<void>();
    if (faults_->record_batch_writes) faults_->batch_writes_made.emplace_back(std::move(first), rows);
    const int n = ++faults_->batch_writes;
    if (faults_->batch_writes_wait) {
      for (int i = 0; i < 3; ++i) co_await runtime::yield();
    }
    if (n == faults_->fail_batch_write) co_return std::unexpected(faults_->error);
    co_return Result<void>();
  }
};

class FaultyBackend final : public store_backend::Backend {
 public:
  FaultyBackend() : inner_(backend_in_memory::Backend::create()), faults_(std::make_shared<Faults>()) {}

  Faults& faults() { return *faults_; }

  Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override {
    auto t = co_await inner_->read_transaction();
    if (!t) co_return std::unexpected(std::move(t.error()));
    co_return std::make_unique<CountingReadTransaction>(std::move(*t), faults_);
  }
  Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction() override {
    auto t = co_await inner_->write_transaction();
    if (!t) co_return std::unexpected(std::move(t.error()));
    co_return std::make_unique<FaultyWriteTransaction>(std::move(*t), faults_);
  }
  Task<store_backend::Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction_no_timeout() override {
    co_return co_await write_transaction();
  }
  std::uint64_t max_batch_size() const override { return inner_->max_batch_size(); }

 private:
  std::shared_ptr<backend_in_memory::Backend> inner_;
  std::shared_ptr<Faults> faults_;
};

}  // namespace zelto::sync_docs::metadata::testing
