/*
 * Tests a session's metadata handle through a fault-injecting backend: when a record reaches the
 * shared cache, when the change notifier moves, what opening a write transaction loads, and which
 * rows the collection readers accept. The fixture joins one backend, one registry and one
 * long-lived handle, and tests compare that handle's cached view with the database as a second,
 * empty handle or a raw backend transaction reads it. Rows the handle would not write itself are
 * planted through the backend before the handle opens its first transaction, so its cache cannot
 * already hold an answer. The last test needs no database and checks how error chains are
 * classified as corruption.
 */
#include "sync_docs/metadata/database/session_metadata.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/database/test_backend.h"
#include "sync_docs/metadata/records/session_state.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::sync_docs::metadata {
namespace {

using store_backend::Bytes;
using store_backend::MetadataError;

// The length comes from the view, so a NUL byte inside a std::string is kept, while a plain
// literal ends at its first NUL.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
store_backend::Path y_path() { return paths::letter_path('y'); }

SessionSyncMeta session_marker(std::uint64_t m) {
  SessionSyncMeta r;
  r.must_send_state = SessionSyncMarker(m);
  return r;
}

class SessionMetadataTest : public ::testing::Test {
 protected:
  // The notifier is registered before the handle is built from the same registry, and notifier_ is
  // fetched from there so that the tests watch the registered service.
  SessionMetadataTest() : registry_(inst_.registry()) {
    (void)registry_.register_service(zql_shared::CollectionChangeNotifier());
    notifier_ = registry_.get<zql_shared::CollectionChangeNotifier>();
    backend_ = std::make_shared<testing::FaultyBackend>();
    session_.emplace(backend_, registry_);
  }

  template <class T>
  T run(runtime::Task<T> t) {
    return inst_.run(std::move(t));
  }
  Transaction write() {
    // A failure is thrown because gtest's ASSERT macros need a function returning void, and this
    // one has to return the transaction.
    auto t = run(session_->write_transaction());
    if (!t) throw std::runtime_error("write transaction: " + t.error().debug());
    return std::move(*t);
  }
  Transaction read(const SessionMetadata& s) {
    auto t = run(s.read_transaction());
    if (!t) throw std::runtime_error("read transaction: " + t.error().message());
    return std::move(*t);
  }
  std::uint64_t notifications() const {
    // A collection without a revision yet counts as 0, so a fresh fixture starts at zero and the
    // first notifying commit gives 1.
    return notifier_->subscribe().borrow()->revision_of(zql_shared::system_collections::kDataSyncInfo).value_or(0);
  }
  // The must_send_state stored in the database, read through a handle with an empty cache.
  std::optional<std::uint64_t> stored_marker() {
    SessionMetadata fresh(backend_, registry_);
    auto txn = read(fresh);
    auto r = run(get_session_sync_meta(txn));
    // Nullopt is returned for a failed read, a missing record and a record without a marker alike;
    // this expectation is what tells the failed read apart.
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) return std::nullopt;
    return (*r)->must_send_state.transform([](SessionSyncMarker m) { return m.value(); });
  }
  // A failing ASSERT returns from this helper only, so the calling test carries on after it.
  void set(Transaction& txn, std::uint64_t m) { ASSERT_TRUE(run(set_session_sync_meta(txn, session_marker(m)))); }
  // Writes raw rows of "documents_meta" straight through the backend.
  void put_rows(const std::vector<std::pair<store_backend::OwnedPath, Bytes>>& rows) {
    // The lambda captures by reference, which holds because run() finishes the task before the
    // full expression ends. The checks inside are EXPECT, since the plain return in ASSERT is not
    // allowed in a coroutine. These writes bypass session_, so its cache does not learn of them
    // and no notification is sent.
    run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await backend_->write_transaction());
      auto entry = co_await txn->table_entry(kDocumentsMetaTable);
      auto table = co_await entry->or_create();
      store_backend::Metadata meta(*table);
      for (const auto& [path, value] : rows) EXPECT_TRUE(co_await meta.put_raw(*txn, path, value));
      EXPECT_TRUE(co_await txn->commit());
    }());
  }

  // Members are destroyed in reverse order, so the handle goes first and the instance that runs
  // the tasks and supplied the registry goes last.
  backend_sqlite3::testing::Instance inst_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<zql_shared::CollectionChangeNotifier> notifier_;
  std::shared_ptr<testing::FaultyBackend> backend_;
  std::optional<SessionMetadata> session_;
};

TEST_F(SessionMetadataTest, OnlyASuccessfulCommitPublishesAndNotifies) {
  {
    auto txn = write();
    set(txn, 5);
    ASSERT_TRUE(run(txn.commit()));
  }
  EXPECT_EQ(notifications(), 1u);
  EXPECT_EQ(stored_marker(), 5u);
  // A copy of the cell states after the good commit, kept as the baseline for the abandoned
  // transactions below. Index 4 is the session sync record.
  const auto published = session_->cached()->states();
  EXPECT_TRUE(published[4].cached);

  struct Case {
    const char* name;
    enum { Rollback, Drop, FailedCommit } end;
  };
  for (const Case& c : {Case{"rollback", Case::Rollback}, Case{"drop", Case::Drop},
                        Case{"failed commit", Case::FailedCommit}}) {
    SCOPED_TRACE(c.name);
    {
      auto txn = write();
      set(txn, 6);
      switch (c.end) {
        case Case::Rollback: EXPECT_TRUE(run(txn.rollback())); break;
        // Nothing is called here: the transaction ends when txn is destroyed at the closing brace,
        // which is why the checks stand after that scope.
        case Case::Drop: break;
        case Case::FailedCommit: {
          // The fault is on for this one commit only; left on, it would also hit the commit at the
          // end of the test.
          backend_->faults().fail_commit = true;
          auto r = run(txn.commit());
          backend_->faults().fail_commit = false;
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error(), backend_->faults().error);
          break;
        }
      }
    }
    EXPECT_EQ(notifications(), 1u);
    EXPECT_EQ(stored_marker(), 5u);
    // Nothing was published (the view took the only reference over, so the cell may be left
    // empty for the next transaction to reload, but never holds the abandoned record).
    EXPECT_EQ(session_->cached()->states()[4].generation, published[4].generation);
    auto txn = read(*session_);
    // The handle that saw the abandoned 6 must answer 5 again, whether its cell still holds the
    // record or is reloaded from the database.
    EXPECT_EQ((*run(get_session_sync_meta(txn)))->must_send_state, SessionSyncMarker(5));
  }

  // A read transaction's commit ends it without telling anyone.
  auto txn = read(*session_);
  EXPECT_TRUE(run(txn.commit()));
  EXPECT_EQ(notifications(), 1u);
}

TEST_F(SessionMetadataTest, WarmUpCachesTheSessionSyncRecordOnceAndItsAbsence) {
  {
    // A new session: the absence of the record is cached and published before any commit.
    auto txn = write();
    EXPECT_TRUE(session_->cached()->states()[4].cached);
    // The cell is cached while its generation is still 0, so publishing what the warm-up loaded
    // does not count as a change of the record.
    EXPECT_EQ(session_->cached()->states()[4].generation, 0u);
  }
  // Taken after the first transaction has warmed the handle, so any later increase would mean that
  // a known absence was looked up again.
  const int before = backend_->faults().metadata_reads;
  auto txn = write();
  EXPECT_EQ(backend_->faults().metadata_reads, before);
  auto record = run(get_session_sync_meta(txn));
  ASSERT_TRUE(record);
  // The outer result says the read worked and the inner optional says there is no record; a
  // missing record is not an error.
  EXPECT_FALSE(record->has_value());
  EXPECT_EQ(backend_->faults().metadata_reads, before);
}

TEST_F(SessionMetadataTest, FailedWarmUpReturnsItsErrorAndLeavesEverythingAsBefore) {
  // A session sync record in the positional form no writer of this system produces.
  const Bytes stored = {0x86, 0x01, 0xf6, 0xf6, 0xf6, 0xf6, 0xf6};
  put_rows({{{B("y")}, stored}});
  const auto states = session_->cached()->states();
  // Called directly because write() would turn the error under test into an exception.
  auto r = run(session_->write_transaction());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().metadata(), nullptr);
  EXPECT_EQ(r.error().metadata()->kind(), MetadataError::Kind::Deserialization);
  EXPECT_EQ(session_->cached()->states(), states);
  EXPECT_EQ(notifications(), 0u);

  // The stored record is untouched.
  auto raw = run([&]() -> runtime::Task<std::optional<Bytes>> {
    // Read through the backend, since the handle would have to decode the record and fail again.
    auto txn = std::move(*co_await backend_->read_transaction());
    auto table = co_await txn->open_table(kDocumentsMetaTable);
    store_backend::Metadata meta(**table);
    co_return *co_await meta.get_raw(*txn, y_path());
  }());
  EXPECT_EQ(raw, stored);
}

TEST_F(SessionMetadataTest, ReadTransactionOfADatabaseWithoutTheTableReadsNothing) {
  // No row has been written in this test, so the table has not been created. Both the single read
  // and the stream must succeed with nothing in them.
  auto txn = read(*session_);
  auto record = run(get_session_sync_meta(txn));
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->has_value());
  auto stream = run(session_->stream_values_under_key(txn, 'i'));
  EXPECT_EQ(run(stream.collect())->size(), 0u);
}

TEST_F(SessionMetadataTest, FoldersOfOneCollectionHoldOnlyItsOwnItems) {
  auto id = [](std::string_view s) { return types::DocumentId::from_trusted_str(s); };
  auto cbor_u16 = [](std::uint16_t v) { return cbor::to_bytes(v); };
  // The explicit length keeps the bytes after the NUL. Without it the name would end up as "cars"
  // and the row for c would land in the wrong collection.
  const std::string zero_name("cars\0x", 6);
  const auto a = id("a"), b = id("b"), c = id("c"), d = id("d"), e = id("e");
  // A document row has three segments: the letter, the collection name and the id bytes. The
  // malformed rows below each break one part of that shape.
  auto path = [](std::string_view coll, const types::DocumentId& doc) {
    return store_backend::OwnedPath{B("i"), B(coll), Bytes(doc.bytes().begin(), doc.bytes().end())};
  };
  put_rows({
      {path("cars", a), cbor_u16(4)},
      {path("cars", e), cbor_u16(0)},  // no flags: not counted
      {path("cars2", b), cbor_u16(1)},
      {path(zero_name, c), cbor_u16(256)},
      {path("car", d), cbor_u16(2)},
      {{B("I"), B("cars"), Bytes(a.bytes().begin(), a.bytes().end())}, cbor_u16(1)},  // another letter
      {{B("i"), Bytes{0xff, 0xfe}, Bytes(a.bytes().begin(), a.bytes().end())}, cbor_u16(1)},  // not UTF-8
      {{B("i"), B("cars"), B("not an id")}, cbor_u16(1)},
      {{B("i"), B("cars")}, cbor_u16(1)},  // too short
  });
  auto txn = read(*session_);

  auto items = run(run(session_->stream_values_under_collection<std::uint16_t>(txn, 'i', "cars")).collect());
  ASSERT_TRUE(items);
  // The folder's own entry, the two documents of "cars" and the bad id, none of "cars2" or "cars\0x".
  EXPECT_EQ(items->size(), 4u);
  // Paths come back relative to the collection: empty for the row stored at the folder itself, one
  // segment for a row below it. The raw stream does not check that the segment is a valid id.
  for (const auto& item : *items) {
    ASSERT_LE(item.path.size(), 1u);
    if (item.path.size() == 1)
      EXPECT_TRUE(item.path[0] == Bytes(a.bytes().begin(), a.bytes().end()) ||
                  item.path[0] == Bytes(e.bytes().begin(), e.bytes().end()) || item.path[0] == B("not an id"));
  }

  // Unlike the stream, this reader skips rows whose key does not decode instead of failing. The
  // value 256 has a zero low byte, so c would be lost if the flags were cut to eight bits before
  // the test against 0.
  auto docs = run(session_->get_docs_under_key_with_value_matching<std::uint16_t>(
      txn, 'i', [](const std::uint16_t& flags) { return flags != 0; }));
  ASSERT_TRUE(docs);
  DocsByCollection want{{"cars", {a}}, {"cars2", {b}}, {zero_name, {c}}, {"car", {d}}};
  EXPECT_EQ(*docs, want);
}

TEST(SessionMetadataOpenError, CorruptionAnywhereInTheChain) {
  using store_backend::BackendError;
  struct Case {
    const char* name;
    BackendError error;
    bool corrupt;
  };
  // The extended code is 11 + 256 = 267; SQLite keeps the primary code in the low byte, so it must
  // be treated like plain 11.
  const Case cases[] = {
      {"corrupt", BackendError::corrupt(11, "database disk image is malformed"), true},
      {"not a database", BackendError::sqlite(26, "file is not a database"), true},
      {"extended corrupt code", BackendError::sqlite(11 | (1 << 8), "corrupt vtab"), true},
      {"busy", BackendError::sqlite(5, "database is locked"), false},
      {"timeout", BackendError::begin_transaction_timeout(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = SessionMetadataOpenError::from_backend_open(c.error);
    EXPECT_EQ(open.is_corrupt(), c.corrupt);
    EXPECT_EQ(open.message(), c.error.message());
    // A migration failure whose cause is the backend error, one link down.
    ErrorChain chain{ErrorLink{"migration step failed", std::nullopt}};
    // The backend error is placed after the migration link, so the message comes from the front of
    // the chain while the corruption test has to search further down.
    for (auto& link : error_chain_of(MetadataError::backend(c.error))) chain.push_back(link);
    auto migration = SessionMetadataOpenError::from_migration(chain);
    EXPECT_EQ(migration.is_corrupt(), c.corrupt);
    EXPECT_EQ(migration.message(), "migration step failed");
  }
  // A dynamic cause whose source is the damaged database, wrapped directly or inside a metadata
  // error.
  struct StepFailed {
    error::DynError cause;
    std::string message() const { return "step V26 to V27 failed"; }
    error::DynError source() const { return cause; }
  };
  const auto corrupt = BackendError::corrupt(11, "database disk image is malformed");
  for (const auto& inner : {error::wrap(corrupt), error::wrap(MetadataError::backend(corrupt))}) {
    auto chain = error_chain_of(error::wrap(StepFailed{inner}));
    // Both forms give two links, the step and the backend error: the metadata error around the
    // cause adds no link of its own.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].message, "step V26 to V27 failed");
    EXPECT_TRUE(SessionMetadataOpenError::from_migration(chain).is_corrupt());
  }
  EXPECT_FALSE(error_chain_is_corruption(
      error_chain_of(error::wrap(StepFailed{error::wrap(BackendError::sqlite(5, "database is locked"))}))));
  // A value that does not decode is a metadata error but says nothing about damage to the database
  // file, so it must not count as corruption.
  EXPECT_FALSE(error_chain_is_corruption(error_chain_of(
      MetadataError::deserialization(cbor::Error{cbor::ErrorKind::Custom, "bad"}))));
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
