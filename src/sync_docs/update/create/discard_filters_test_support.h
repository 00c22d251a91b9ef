// A document store and a session's metadata side by side, for the tests of the update-creation
// steps that read both (discard filters, summary requests): documents committed into the store,
// summaries, id subscriptions and summary requests stored in the session, an update file written
// in memory and read back, and a store that reports which keys its summaries were asked for.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/opening/builder.h"
#include "test_support/temp_dir.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/sync/sync_store.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/record/record_test_util.h"
#include "sync_docs/record/writer.h"

namespace zelto::sync_docs::update::testing {

namespace lps = lume_peer_store;
using lps::sync::SyncStoreInterface;
using lps::transaction::ReadTransaction;
using lps::transaction::WriteTransaction;

// The store's own answers, with every key its summaries were asked for, per call.
class RecordingSyncStore final : public SyncStoreInterface {
 public:
  explicit RecordingSyncStore(lps::lume_peer_store::LumePeerStore store) : inner_(std::move(store)) {}

  store::sync_scope::SyncScopes get_sync_scopes() const override { return inner_.get_sync_scopes(); }
  runtime::Task<store::error::Result<ReadTransaction>> read_transaction() const override {
    return inner_.read_transaction();
  }
  runtime::Task<store::error::Result<WriteTransaction>> write_transaction(
      store_write_transaction_context::WriteTransactionContext context) const override {
    return inner_.write_transaction(std::move(context));
  }
  runtime::Task<store::error::Result<std::vector<std::uint8_t>>> insert_diffs_batch(
      WriteTransaction& txn, std::span<const store::sync_store::DiffBatchEntry> batch,
      std::set<std::string>* touched) const override {
    return inner_.insert_diffs_batch(txn, batch, touched);
  }
  runtime::Task<store::error::Result<store::sync_store::SummariesById>> query_summaries_by_id(
      ReadTransaction& txn, std::vector<store::sync_store::DocumentKey> keys) const override {
    std::vector<std::string> asked;
    for (const auto& k : keys) asked.push_back(*k.collection + "/" + k.id.to_string());
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::move(asked));
    }
    return inner_.query_summaries_by_id(txn, std::move(keys));
  }
  runtime::Task<store::error::Result<store::sync_store::QuerySubscriptions>> query_subscriptions(
      ReadTransaction& txn, store::sync_store::SubscriptionScanInputs inputs) const override {
    return inner_.query_subscriptions(txn, std::move(inputs));
  }
  runtime::Task<reriziduv::Receiver<store::wakeup::SharedCommitEvent>> get_lossy_commit_event_receiver()
      const override {
    return inner_.get_lossy_commit_event_receiver();
  }
  runtime::Task<store::error::Result<std::uint64_t>> epoch(ReadTransaction& txn) const override {
    return inner_.epoch(txn);
  }
  runtime::Task<store::error::Result<std::uint64_t>> epoch(WriteTransaction& txn) const override {
    return inner_.epoch(txn);
  }
  runtime::Task<store::error::Result<void>> commit(WriteTransaction txn) const override {
    return inner_.commit(std::move(txn));
  }

  // Per call of query_summaries_by_id, the keys as "collection/id" (the id in display form).
  std::vector<std::vector<std::string>> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  lps::sync::LumePeerSyncStore inner_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> asked_;
};

inline crdt::Summary summary_of(std::uint64_t site, std::uint64_t counter) {
  crdt::Summary s;
  s.set(crdt::ActorId::from_siteid64_epoch64(site, 0), counter);
  return s;
}

// "collection/id" with the id in display form, as the recording store writes keys.
inline std::string key_text(std::string_view collection, std::string_view id) {
  return std::string(collection) + "/" + lps::testing::string_id(id).to_string();
}

// The store of lume_peer_store's collection tests (one backend kind per instantiation) with a
// session's metadata beside it on the same kind of backend.
class StoreAndSession : public lps::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    reset_session();
    sync_.emplace(store().retain());
  }
  void TearDown() override {
    sync_.reset();
    session_.reset();
    StoreTest::TearDown();
  }

  const metadata::SessionMetadata& session() const { return *session_; }
  // A fresh, empty session metadata in place of the current one (the next case of a table, or
  // the partner's session), on the same kind of backend as the store.
  void reset_session() {
    session_.reset();
    std::shared_ptr<store_backend::Backend> backend;
    if (GetParam() == lps::testing::BackendKind::InMemory) {
      backend = backend_in_memory::Backend::create();
    } else {
      auto built = run(backend_sqlite3::Backend::builder(meta_dir_ / std::to_string(++sessions_), instance().registry())
                           .build());
      if (!built) zelto::panic("a session metadata database for the test");
      backend = std::move(*built);
    }
    session_.emplace(std::move(backend), instance().registry());
  }
  const RecordingSyncStore& sync() const { return *sync_; }

  metadata::Transaction write_meta() {
    auto txn = run(session_->write_transaction());
    if (!txn) zelto::panic("a metadata write transaction for the test");
    return std::move(*txn);
  }
  void commit(metadata::Transaction& txn) { ASSERT_TRUE(run(txn.commit()).has_value()); }

  // The document's current summary in the store.
  crdt::Summary current_summary(std::string_view collection, std::string_view id) {
    auto txn = read_txn();
    auto doc = run(this->collection(std::string(collection)).get(txn, lps::testing::string_id(id)));
    if (!doc || !*doc) zelto::panic("a stored test document");
    return *(*doc)->crdt().summary();
  }

  // Stores the summaries (local party `l`, remote party `r`) of documents, committed.
  struct StoredSummary {
    std::string collection;
    std::string id;
    std::optional<crdt::Summary> l;
    std::optional<crdt::Summary> r;
  };
  void store_summaries(const std::vector<StoredSummary>& summaries) {
    std::vector<metadata::SummariesEntry> entries;
    for (const auto& s : summaries) {
      entries.push_back({s.collection, lps::testing::string_id(s.id), metadata::Summaries{s.l, s.r}});
    }
    auto txn = write_meta();
    ASSERT_TRUE(run(metadata::set_summaries_batch(session(), txn, entries)).has_value());
    commit(txn);
  }
  // Stores a remote id subscription at tier 600 for each document, committed.
  void store_id_subs(const std::vector<std::pair<std::string, std::string>>& documents) {
    metadata::IdSubChanges changes;
    for (const auto& [collection, id] : documents) {
      metadata::IdSubChange change;
      change.remote.add = 0x04;
      changes.emplace(metadata::DocKey{collection, lps::testing::string_id(id)}, change);
    }
    auto txn = write_meta();
    ASSERT_TRUE(run(metadata::apply_id_sub_changes_batch(session(), txn, changes)).has_value());
    commit(txn);
  }

  // Writes an update file with `body` inside one metadata write transaction and one store read
  // snapshot, and hands back the records, or the error of `body`. The transaction is committed
  // when `body` succeeded, as update creation's caller would.
  using Body = std::function<runtime::Task<error::Result<void>>(record::RecordWriter&, ReadTransaction&,
                                                                metadata::Transaction&)>;
  error::Result<std::vector<record::Record>> write_update(protocol::ProtocolVersion version, const Body& body) {
    record::test_util::VecSink sink;
    auto outcome = run([&]() -> runtime::Task<error::Result<void>> {
      record::RecordWriter writer(sink, version, {}, false, record::UpdateFlavor::SessionSync);
      auto store_txn = co_await sync().read_transaction();
      if (!store_txn) co_return std::unexpected(error::Error::from(std::move(store_txn.error())));
      auto txn = co_await session().write_transaction();
      if (!txn) co_return std::unexpected(error::Error::from(std::move(txn.error())));
      auto done = co_await body(writer, *store_txn, *txn);
      if (!done) co_return done;
      auto size = std::move(writer).finalize();
      if (!size) co_return std::unexpected(error::Error::from(std::move(size.error())));
      auto committed = co_await txn->commit();
      if (!committed) co_return std::unexpected(error::Error::from(std::move(committed.error())));
      co_return error::Result<void>{};
    }());
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (sink.bytes.empty()) return std::vector<record::Record>{};
    return record::test_util::read_all(sink.bytes, protocol::doc_sync_record_version(version));
  }

  test_support::TempDir meta_dir_{"zelto-filters-meta"};
  int sessions_ = 0;
  std::optional<metadata::SessionMetadata> session_;
  std::optional<RecordingSyncStore> sync_;
};

}  // namespace zelto::sync_docs::update::testing
