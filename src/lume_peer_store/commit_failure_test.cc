// A write transaction whose backend commit fails: the caller gets the backend's error, observers
// see RolledBack (never Committed), the end hooks learn that nothing became visible, and the
// traces staged for the commit are dropped.
#include <gtest/gtest.h>

#include "backend_in_memory/backend.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"

namespace zelto::lume_peer_store::lume_peer_store::commit_failure_test {
namespace {

using runtime::Task;
using store_backend::BackendError;
using store_backend::ByteView;
using store_backend::Bytes;
using store_backend::KeyRange;
using store_backend::Result;
using store_backend::RowLimit;
using store_backend::Table;
using store_backend::TombstoneFilter;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

// Passes everything to the in-memory backend; commits fail while `fail_commits` is set.
class FailingWrite final : public store_backend::WriteTransaction {
 public:
  // Takes over the wrapped transaction but shares the flag, so a change made through the backend
  // also reaches transactions that are already open.
  FailingWrite(std::unique_ptr<store_backend::WriteTransaction> inner, std::shared_ptr<std::atomic<bool>> fail)
      : inner_(std::move(inner)), fail_(std::move(fail)) {}
  // From here on, calls other than commit go straight to the wrapped transaction and hand back its
  // task or value. A new method of the interface needs the same forwarding.
  store_backend::Token token() const noexcept override { return inner_->token(); }
  std::uint64_t id() const noexcept override { return inner_->id(); }
  Task<Result<std::optional<Table>>> open_table(std::string_view n) override { return inner_->open_table(n); }
  Task<Result<std::vector<std::string>>> list_tables_with_prefix(std::string_view p) override {
    return inner_->list_tables_with_prefix(p);
  }
  Task<Result<std::optional<Bytes>>> get(const Table& t, ByteView k) override { return inner_->get(t, k); }
  Task<Result<std::optional<Bytes>>> get_if_changed(const Table& t, ByteView k, std::uint64_t s) override {
    return inner_->get_if_changed(t, k, s);
  }
  Task<Result<store_backend::RowStream>> get_multiple(const Table& t, std::span<const Bytes> k, bool s) override {
    return inner_->get_multiple(t, k, s);
  }
  Task<Result<store_backend::RowStream>> get_range(const Table& t, KeyRange r, RowLimit l, TombstoneFilter f) override {
    return inner_->get_range(t, r, l, f);
  }
  Task<Result<store_backend::RowStream>> get_range_filtered(const Table& t, KeyRange r, RowLimit l, TombstoneFilter f,
                                                            store_backend::RowPredicate p) override {
    return inner_->get_range_filtered(t, r, l, f, std::move(p));
  }
  Task<Result<store_backend::RowStream>> get_changed(const Table& t, std::uint64_t s, bool o) override {
    return inner_->get_changed(t, s, o);
  }
  Task<Result<std::uint64_t>> count_range(const Table& t, KeyRange r, TombstoneFilter f) override {
    return inner_->count_range(t, r, f);
  }
  Task<Result<bool>> is_empty(const Table& t) override { return inner_->is_empty(t); }
  // Rollback does not look at the flag, so a transaction can still be abandoned normally while
  // commits fail.
  Task<Result<void>> rollback() override { return inner_->rollback(); }
  Task<Result<Table>> create_table(std::string_view n, bool c) override { return inner_->create_table(n, c); }
  Task<Result<Table>> create_collection_table(std::string_view n) override { return inner_->create_collection_table(n); }
  Task<Result<void>> delete_table(std::string_view n) override { return inner_->delete_table(n); }
  Task<Result<Table>> add_commit_id_index(const Table& t) override { return inner_->add_commit_id_index(t); }
  Task<Result<void>> put(const Table& t, ByteView k, ByteView v, bool ts) override { return inner_->put(t, k, v, ts); }
  Task<Result<void>> put_batch(const Table& t, std::span<const store_backend::PutEntry> e) override {
    return inner_->put_batch(t, e);
  }
  Task<Result<bool>> del_key(const Table& t, ByteView k) override { return inner_->del_key(t, k); }
  Task<Result<std::vector<Bytes>>> del_key_batch(const Table& t, std::span<const Bytes> k) override {
    return inner_->del_key_batch(t, k);
  }
  Task<Result<store_backend::ByteSet>> del_key_batch_hashed(const Table& t, std::span<const Bytes> k) override {
    return inner_->del_key_batch_hashed(t, k);
  }
  Task<Result<std::uint64_t>> del_range(const Table& t, KeyRange r, RowLimit l, TombstoneFilter f) override {
    return inner_->del_range(t, r, l, f);
  }
  Task<Result<std::uint64_t>> clear(const Table& t) override { return inner_->clear(t); }
  // The flag is read when the commit runs, not when the transaction was opened. On failure the
  // wrapped transaction is rolled back first, so the reported error agrees with what the in-memory
  // backend holds. The rollback's own result is dropped because the caller is meant to see the
  // commit's error.
  Task<Result<void>> commit() override {
    if (fail_->load()) {
      (void)co_await inner_->rollback();
      co_return std::unexpected(BackendError::other("disk I/O error"));
    }
    co_return co_await inner_->commit();
  }

 private:
  std::unique_ptr<store_backend::WriteTransaction> inner_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

// Read transactions pass through as they are. Both ways of opening a write transaction go through
// wrap, so neither gets around fail_commits.
class FailingBackend final : public store_backend::Backend {
 public:
  Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override {
    return inner_->read_transaction();
  }
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction() override {
    co_return wrap(co_await inner_->write_transaction());
  }
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction_no_timeout() override {
    co_return wrap(co_await inner_->write_transaction_no_timeout());
  }
  std::uint64_t max_batch_size() const override { return inner_->max_batch_size(); }

  // Starts as false so that commits made while the store is being opened succeed. The test
  // switches it through the backend, and each FailingWrite holds its own reference to it.
  std::shared_ptr<std::atomic<bool>> fail_commits = std::make_shared<std::atomic<bool>>(false);

 private:
  // An error from opening passes through unchanged; otherwise ownership moves into a FailingWrite
  // that shares this backend's flag.
  Result<std::unique_ptr<store_backend::WriteTransaction>> wrap(Result<std::unique_ptr<store_backend::WriteTransaction>> t) {
    if (!t) return t;
    return std::make_unique<FailingWrite>(std::move(*t), fail_commits);
  }
  std::shared_ptr<backend_in_memory::Backend> inner_ = backend_in_memory::Backend::create();
};

// The traces differ just in their document id, and the Dot is default-constructed, because the
// test counts established traces and does not look into them.
store::propagation::PropagationTrace trace_of(std::string_view id) {
  return store::propagation::PropagationTrace::create(
      {std::make_shared<const std::string>("cars"), types::DocumentId::from_trusted_str(id), crdt::Dot()}, {});
}

// Runs a failing and then a succeeding commit on the same store, so the second half also shows
// that nothing staged by the first was carried over.
TEST(StoreCommitFailure, ReportsTheErrorAndPublishesRolledBack) {
  testing::Instance inst;
  auto backend = std::make_shared<FailingBackend>();
  auto store = inst.run(LumePeerStore::open_with_backend(backend, 1, inst.registry(), {}));
  ASSERT_TRUE(store.has_value());
  // Subscribed after the opening, so the first event received below belongs to the failing
  // transaction.
  auto events = store->subscribe_database_events();
  const auto last_commit = store->commit_info().borrow()->last_commit_id;  // the opening's epoch
  backend->fail_commits->store(true);

  // Gathered inside the coroutine and checked outside it, because the ASSERT macros leave a
  // function with a plain return, which a coroutine does not allow.
  struct Seen {
    std::optional<store::error::Error> error;
    std::vector<std::string> hooks;
    std::uint64_t id = 0;
  };
  // The store comes in as a parameter and not as a capture: parameters are kept in the coroutine's
  // frame, while captures would live in the temporary closure.
  auto seen = inst.run([](LumePeerStore s) -> Task<Seen> {
    Seen out;
    auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user(), "failing"));
    // Read before the commit, which consumes the transaction; the expected events are built from
    // this id.
    out.id = txn->id();
    // The hook shares ownership of the list, so the list stays valid whenever the hook runs.
    auto hooks = std::make_shared<std::vector<std::string>>();
    txn->end_hooks().on_schema_changed([hooks] { hooks->push_back("invalidated"); });
    // A recorded trace is staged at commit and must not become established.
    txn->propagation_trace_state().traces_mut_or_init().add(trace_of("a"));
    auto r = co_await std::move(*txn).commit();
    if (!r) out.error = r.error();
    // Copied as soon as commit has returned, so the check below also shows that the hook had run
    // by then, and just once.
    out.hooks = *hooks;
    co_return out;
  }(*store));
  ASSERT_TRUE(seen.error.has_value());
  EXPECT_EQ(seen.error->message(), "Database error: disk I/O error");
  EXPECT_EQ(seen.hooks, std::vector<std::string>{"invalidated"});
  EXPECT_TRUE(store->propagation_tracker()->active().empty());
  // The events are taken in order: the start, then the end under the same id. A Committed event in
  // between would fail the second comparison.
  EXPECT_EQ(events.try_recv()->debug(), "Started(User, " + std::to_string(seen.id) + ")");
  EXPECT_EQ(events.try_recv()->debug(), "RolledBack(" + std::to_string(seen.id) + ")");
  // The failed commit must not advance the published commit id, which still equals the one noted
  // after opening.
  EXPECT_EQ(store->commit_info().borrow()->last_commit_id, last_commit);

  // The store goes on: the next commit succeeds and its traces are established.
  backend->fail_commits->store(false);
  inst.run([](LumePeerStore s) -> Task<void> {
    auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user()));
    txn->propagation_trace_state().traces_mut_or_init().add(trace_of("b"));
    EXPECT_TRUE(co_await std::move(*txn).commit());
  }(*store));
  // A size of 1 stands for b alone; had the trace of a survived its failed commit, there would be
  // two.
  EXPECT_EQ(store->propagation_tracker()->active().size(), 1u);
}

}  // namespace
}  // namespace zelto::lume_peer_store::lume_peer_store::commit_failure_test
