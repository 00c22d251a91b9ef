// For tests: transactions that pass every operation on to the transaction they wrap, so that a
// test's transaction overrides only the operations it counts, records or fails.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_backend/backend.h"

namespace zelto::store_backend::forwarding {

// Owns a transaction and answers each read with that transaction's own result, errors included.
// Base is a parameter so that the reads are written once for both the read and the write
// interface.
template <class Base>
class ForwardingReads : public Base {
 public:
  // Declared here because Base is a dependent type: an unqualified Task would not be looked up in
  // it.
  template <class T>
  using Task = runtime::Task<T>;

  // The inner transaction must not be null: the methods use it without a check.
  explicit ForwardingReads(std::unique_ptr<Base> inner) : inner_(std::move(inner)) {}

  // The wrapper has no identity of its own: token and id are those of the wrapped transaction.
  Token token() const noexcept override { return inner_->token(); }
  std::uint64_t id() const noexcept override { return inner_->id(); }
  // The coroutine keeps the view, not its characters, and reaches inner_ through this object, so
  // both the text and the wrapper must outlive the task. The same goes for the references, views
  // and spans the other methods take.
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
  // The stream is the wrapped transaction's own, so its rows do not pass through this class; a
  // test that counts or fails single rows must wrap the stream too.
  Task<Result<RowStream>> get_multiple(const Table& t, std::span<const Bytes> keys, bool skip) override {
    co_return co_await inner_->get_multiple(t, keys, skip);
  }
  Task<Result<RowStream>> get_range(const Table& t, KeyRange range, RowLimit limit, TombstoneFilter tomb) override {
    co_return co_await inner_->get_range(t, range, limit, tomb);
  }
  Task<Result<RowStream>> get_range_filtered(const Table& t, KeyRange range, RowLimit limit, TombstoneFilter tomb,
                                             RowPredicate p) override {
    co_return co_await inner_->get_range_filtered(t, range, limit, tomb, std::move(p));
  }
  Task<Result<RowStream>> get_changed(const Table& t, std::uint64_t since, bool by_key) override {
    co_return co_await inner_->get_changed(t, since, by_key);
  }
  Task<Result<std::uint64_t>> count_range(const Table& t, KeyRange range, TombstoneFilter tomb) override {
    co_return co_await inner_->count_range(t, range, tomb);
  }
  Task<Result<bool>> is_empty(const Table& t) override { co_return co_await inner_->is_empty(t); }
  Task<Result<std::vector<std::string>>> empty_tables(std::span<const std::string> names) override {
    co_return co_await inner_->empty_tables(names);
  }
  // inner_ is kept after a rollback, so later calls still reach the wrapped transaction and return
  // its answer.
  Task<Result<void>> rollback() override { co_return co_await inner_->rollback(); }

 protected:
  // Protected so that a test's subclass can reach the wrapped transaction directly.
  std::unique_ptr<Base> inner_;
};

using ForwardingReadTransaction = ForwardingReads<ReadTransaction>;

// The index postings are not passed on: a test that needs them records or stores them itself.
class ForwardingWriteTransaction : public ForwardingReads<WriteTransaction> {
 public:
  using ForwardingReads::ForwardingReads;

  // The table handle comes from the wrapped transaction, and the other methods hand it back there
  // unchanged.
  Task<Result<Table>> create_table(std::string_view name, bool indexed) override {
    co_return co_await inner_->create_table(name, indexed);
  }
  Task<Result<Table>> create_collection_table(std::string_view name) override {
    co_return co_await inner_->create_collection_table(name);
  }
  Task<Result<void>> delete_table(std::string_view name) override { co_return co_await inner_->delete_table(name); }
  Task<Result<Table>> add_commit_id_index(const Table& t) override { co_return co_await inner_->add_commit_id_index(t); }
  // Sees single writes only: put_batch goes straight to the wrapped transaction, so a test that
  // counts every written row must override both.
  Task<Result<void>> put(const Table& t, ByteView key, ByteView value, bool tomb) override {
    co_return co_await inner_->put(t, key, value, tomb);
  }
  Task<Result<void>> put_batch(const Table& t, std::span<const PutEntry> entries) override {
    co_return co_await inner_->put_batch(t, entries);
  }
  Task<Result<bool>> del_key(const Table& t, ByteView key) override { co_return co_await inner_->del_key(t, key); }
  // Forwarded on its own and not split into del_key calls, so an override of del_key does not see
  // these keys.
  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& t, std::span<const Bytes> keys) override {
    co_return co_await inner_->del_key_batch(t, keys);
  }
  Task<Result<ByteSet>> del_key_batch_hashed(const Table& t, std::span<const Bytes> keys) override {
    co_return co_await inner_->del_key_batch_hashed(t, keys);
  }
  Task<Result<std::uint64_t>> del_range(const Table& t, KeyRange range, RowLimit limit, TombstoneFilter tomb) override {
    co_return co_await inner_->del_range(t, range, limit, tomb);
  }
  Task<Result<std::uint64_t>> clear(const Table& t) override { co_return co_await inner_->clear(t); }
  // An override that returns an error without calling this leaves the wrapped transaction
  // uncommitted, which is how a test can fail a commit.
  Task<Result<void>> commit() override { co_return co_await inner_->commit(); }
};

}  // namespace zelto::store_backend::forwarding
