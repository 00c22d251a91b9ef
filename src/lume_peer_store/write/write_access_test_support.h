/*
 * Runs the write path against a real SQLite file and keeps in memory what it would have sent out.
 * One object owns the directory, the instance and the backend; the other borrows it, implements
 * WriteAccess over one open write transaction and fills public fields that tests inspect. A test
 * writes, calls commit, and must call begin before it touches the transaction again. The plain
 * helpers drive coroutines to their result through the database's run, while the coroutine
 * overrides are awaited by the code being tested.
 */
#pragma once
// For tests: the write path's view of a store (WriteAccess) over a bare backend write
// transaction of a real SQLite database, recording what the store would have done with events,
// changed-collection marks and trace requests. Posting calls go through a FaultyTransaction, so
// tests see them and can make them fail.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "cbor/codec.h"
#include "configuration/store.h"
#include "crdt/causal/actor_id.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/faulty_transaction_test_support.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/write/write_parameters.h"
#include "lume_peer_store/write/write_policy.h"
#include "lume_peer_store/write/write_seams.h"
#include "store_backend/metadata.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::lume_peer_store::collection::testing {

namespace sb = store_backend;

// Metadata paths, made outside coroutines (a braced list in a coroutine frame trips g++ 12).
inline sb::Path path_of(std::string_view a) { return sb::Path{sb::as_bytes(a)}; }
inline sb::Path path_of(std::string_view a, std::string_view b, std::string_view c) {
  return sb::Path{sb::as_bytes(a), sb::as_bytes(b), sb::as_bytes(c)};
}
inline sb::Path path_of(std::string_view a, std::string_view b, sb::ByteView c) {
  return sb::Path{sb::as_bytes(a), sb::as_bytes(b), c};
}
// The stored record of an index on one top-level field.
inline std::vector<std::uint8_t> index_on(std::string_view field) {
  ZqlIndexMetadata def{{zql_shared::IndexKey{zql_shared::IndexPath::top_level(std::string(field))}}};
  return cbor::to_bytes(def);
}

// The name's bytes in hex, so "ab" gives "coll_6162". Tests need the same spelling when they query
// the table through sql().
inline std::string table_name_of(std::string_view collection) {
  return "coll_" + test_support::hex(sb::as_bytes(collection));
}

// One SQLite database with its runtime and parameters.
class TestDatabase {
 public:
  TestDatabase() {
    auto built = instance_.run(backend_sqlite3::Backend::builder(dir_ / "db", instance_.registry()).build());
    EXPECT_TRUE(built.has_value());
    backend_ = std::move(*built);
  }
  backend_sqlite3::testing::Instance& instance() { return instance_; }
  const std::shared_ptr<backend_sqlite3::Backend>& backend() const { return backend_; }
  std::filesystem::path db_file() const { return dir_ / "db" / "db.sql"; }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }

  // A query of the database file through the sqlite3 tool, "|"-separated rows.
  std::string sql(const std::string& query) const {
    // The query sits between double quotes on the command line, so it must hold none itself; SQL
    // string literals take single quotes. The tool is a separate process and sees committed data
    // only, so commit() comes first.
    std::string out = test_support::run_checked("sqlite3 -batch " + db_file().string() + " \"" + query + "\"");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing newlines are gone by now, so a count printed as "3\n" compares equal to "3".
    return out;
  }

 private:
  // The order of these members matters: they are destroyed in reverse, so the backend reference is
  // dropped first, then the instance, and the directory with the database file goes last.
  test_support::TempDir dir_{"coll-write"};
  backend_sqlite3::testing::Instance instance_;
  std::shared_ptr<backend_sqlite3::Backend> backend_;
};

// Borrows the TestDatabase, which must outlive it, and holds an open write transaction from
// construction on.
class TestWriteAccess final : public WriteAccess {
 public:
  using FaultyTransaction = collection::testing::FaultyTransaction;

  TestWriteAccess(TestDatabase& db, std::string collection, std::uint64_t site_id = 7, std::uint64_t epoch = 1)
      : db_(db), name_(std::make_shared<const std::string>(std::move(collection))), site_id_(site_id), epoch_(epoch) {
    begin();
  }

  // Opens the next backend write transaction (after commit()).
  void begin() {
    // The new transaction is opened while txn_ still holds any earlier one, and SQLite admits one
    // writer at a time, so the earlier one must have been committed.
    auto inner = db_.run(db_.backend()->write_transaction());
    EXPECT_TRUE(inner.has_value());
    txn_ = std::make_unique<FaultyTransaction>(std::move(*inner));
  }
  void commit() {
    auto r = db_.run(txn_->commit());
    EXPECT_TRUE(r.has_value());
    // From here until begin() there is no transaction, and nothing that reaches for it may be
    // called.
    txn_.reset();
  }
  FaultyTransaction& faulty() { return *txn_; }

  // ---- what the store would have done
  std::vector<store::event::ModificationEvent> events;
  // Counts calls, so marking the collection twice in one transaction reads 2.
  int changed_marks = 0;
  // The answer of can_trace_document for every document; a test sets it to true to let trace
  // requests through.
  bool allow_traces = false;
  std::vector<TraceRequest> traces;
  std::vector<std::string> cleared_marks;

  // ---- WriteAccess
  const store::event::SharedName& collection() const override { return name_; }
  std::uint64_t site_id() const override { return site_id_; }
  // Site 7 and epoch 1 unless the test says otherwise. Another epoch under the same site is a
  // different actor, yet stamp_local_actor leaves it in place, as it compares site ids only.
  crdt::ActorId local_actor() const { return crdt::ActorId::from_siteid64_epoch64(site_id_, epoch_); }
  runtime::Task<Result<crdt::ActorId>> actor_id() override { co_return local_actor(); }
  const configuration::ParameterStore& parameters() const override { return db_.instance().params(); }
  const std::shared_ptr<const WriteParameters>& write_parameters() override {
    // Built on first use and kept, so later writes through this object share the same handles.
    if (!write_parameters_) write_parameters_ = std::make_shared<const WriteParameters>(parameters());
    return write_parameters_;
  }
  ZqlIndexCache& index_cache() override { return cache_; }
  std::uint64_t max_batch_size() const override { return db_.backend()->max_batch_size(); }
  runtime::Task<Result<sb::Table>> ensure_collection_table() override {
    const std::string name = table_name_of(*name_);
    auto open = co_await txn_->open_table(name);
    if (!open) co_return std::unexpected(store::error::Error::database(std::move(open.error())));
    if (*open) co_return std::move(**open);
    // Reached only when the table is not there yet. The creation is part of the open transaction
    // and lasts only once that commits.
    auto made = co_await txn_->create_collection_table(name);
    if (!made) co_return std::unexpected(store::error::Error::database(std::move(made.error())));
    co_return std::move(*made);
  }
  runtime::Task<Result<void>> clear_suppressed_doc_flag(const types::DocumentId& id) override {
    // Noted before the backend is touched, so a call that then fails is still seen by the test.
    cleared_marks.push_back(id.to_string());
    auto table = co_await txn_->open_metadata_table();
    if (!table) co_return std::unexpected(store::error::Error::database(std::move(table.error())));
    sb::Metadata md(*table);
    auto r = co_await md.del_single(*txn_, suppressed_path(id));
    if (!r) co_return std::unexpected(store::error::Error::metadata(std::move(r.error())));
    co_return Result<void>();
  }
  sb::WriteTransaction& backend() override {
    if (!txn_) zelto::panic("backend transaction is present");
    return *txn_;
  }
  std::uint64_t transaction_id() const override { return txn_->id(); }
  void mark_collection_changed() override { ++changed_marks; }
  runtime::Task<void> send_event(store::event::ModificationEvent event) override {
    events.push_back(std::move(event));
    co_return;
  }
  runtime::Task<void> send_events(std::vector<store::event::ModificationEvent> sent) override {
    // Appended one by one in the order given, so a batch looks the same in the record as single
    // sends.
    for (auto& event : sent) events.push_back(std::move(event));
    co_return;
  }
  runtime::Task<Result<std::optional<Document>>> get_with_tombstone(const types::DocumentId& id) override {
    auto table = co_await txn_->open_table(table_name_of(*name_));
    if (!table) co_return std::unexpected(store::error::Error::database(std::move(table.error())));
    // A missing table reads as no document, just like a missing row below, and is not created. A
    // tombstone does come back as a document; stored_state_of tells it apart.
    if (!*table) co_return std::optional<Document>();
    auto row = co_await txn_->get(**table, id.bytes());
    if (!row) co_return std::unexpected(store::error::Error::database(std::move(row.error())));
    if (!*row) co_return std::optional<Document>();
    auto doc = Document::from_raw_data(id, **row, std::nullopt);
    if (!doc) co_return std::unexpected(store::error::Error::document(std::move(doc.error())));
    co_return std::optional(std::move(*doc));
  }
  bool can_trace_document(const AuthoredDocument&) override { return allow_traces; }
  void try_trace(const types::DocumentId& id, const crdt::Dot& dot) override { traces.push_back(TraceRequest{id, dot}); }

  // ---- helpers
  sb::Path suppressed_path(const types::DocumentId& id) const {
    // Setting, reading and clearing the mark all build their path here, so they meet at the same
    // entry.
    return path_of("suppressed_doc", *name_, id.bytes());
  }
  void set_suppressed(const types::DocumentId& id) {
    // The closure is a temporary whose captures the coroutine uses, so this relies on run
    // finishing the task before the statement ends.
    db_.run([&]() -> runtime::Task<void> {
      auto table = co_await txn_->open_metadata_table();
      EXPECT_TRUE(table.has_value());
      sb::Metadata md(*table);
      // CBOR null. The mark is the presence of the entry, and is_suppressed does not look at the
      // value.
      const std::vector<std::uint8_t> null{0xF6};
      EXPECT_TRUE((co_await md.put_raw(*txn_, suppressed_path(id), null)).has_value());
    }());
  }
  bool is_suppressed(const types::DocumentId& id) {
    return db_.run([&]() -> runtime::Task<bool> {
      auto table = co_await txn_->open_metadata_table();
      EXPECT_TRUE(table.has_value());
      sb::Metadata md(*table);
      auto v = co_await md.get_raw(*txn_, suppressed_path(id));
      co_return v.has_value() && v->has_value();
    }());
  }
  std::optional<Document> stored(const types::DocumentId& id) {
    auto r = db_.run(get_with_tombstone(id));
    EXPECT_TRUE(r.has_value());
    // A failed read has already failed the test above; the caller then gets the same empty result
    // as for an absent document.
    return r ? std::move(*r) : std::nullopt;
  }
  bool table_exists() {
    // Opens without creating, so asking leaves the database unchanged; a table created in the
    // still open transaction counts too.
    auto t = db_.run(txn_->open_table(table_name_of(*name_)));
    return t.has_value() && t->has_value();
  }

 private:
  TestDatabase& db_;
  store::event::SharedName name_;
  std::uint64_t site_id_;
  std::uint64_t epoch_;
  ZqlIndexCache cache_;
  std::shared_ptr<const WriteParameters> write_parameters_;
  // Null between commit() and begin().
  std::unique_ptr<FaultyTransaction> txn_;
};

}  // namespace zelto::lume_peer_store::collection::testing
