#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cbor/codec.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/eviction.h"
#include "lume_peer_store/collection/faulty_transaction_test_support.h"
#include "backend_in_memory/backend.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/test_instance.h"
#include "store_backend/metadata.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::lume_peer_store::collection::eviction_test {
namespace {

namespace sb = store_backend;
using ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;
using runtime::Task;
using store::event::DatabaseEvent;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using transaction::WriteTransaction;
using types::DocumentId;
using types::Value;
using zql_shared::IndexKey;
using zql_shared::IndexPath;

constexpr std::string_view kColl = "cars";
constexpr std::string_view kIndex = "by_make";

DocumentId id_of(std::string_view s) { return DocumentId::from_trusted_str(std::string(s)); }
std::string hex_of(std::string_view s) { return test_support::hex(sb::as_bytes(s)); }
// Made outside coroutines: a braced list in a coroutine frame trips g++ 12.
sb::Path index_path() { return sb::Path{sb::as_bytes(kZqlIndexFolder), sb::as_bytes(kColl), sb::as_bytes(kIndex)}; }
std::vector<std::uint8_t> index_definition() {
  return cbor::to_bytes(ZqlIndexMetadata{{IndexKey{IndexPath::top_level("make")}}});
}

// A store on SQLite in a temporary directory, read from outside with the sqlite3 tool.
class Eviction : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst.run(LumePeerStore::open(dir.path(), 7, std::nullopt, inst.registry(), {}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  Collection coll() const { return Collection(*store, std::make_shared<const std::string>(kColl), inst.registry()); }

  // Runs `body` in one write transaction and commits it.
  template <class F>
  void in_write(F body) {
    inst.run([](LumePeerStore s, F body) -> Task<void> {
      auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user(), "test"));
      EXPECT_TRUE(txn.has_value());
      co_await body(*txn);
      auto committed = co_await std::move(*txn).commit();
      EXPECT_TRUE(committed.has_value()) << committed.error().message();
    }(*store, std::move(body)));
  }

  // The collection, its index "by_make" on "make", and one live document per id.
  Task<void> seed(WriteTransaction& txn, std::vector<std::string> ids) {
    auto& backend = txn.backend();
    auto meta = co_await backend.open_metadata_table();
    sb::Metadata md(*meta);
    const sb::Path path = index_path();
    EXPECT_TRUE((co_await md.put_raw(backend, path, index_definition())).has_value());
    EXPECT_TRUE((co_await backend.ensure_index(kColl, kIndex, 1)).has_value());
    auto table = co_await backend.table_entry("coll_" + hex_of(kColl));
    auto t = co_await table->create_collection_or_open();
    auto actor = co_await store->actor_id(txn);
    for (const auto& id : ids) {
      auto doc = store::document::Document::new_with(id_of(id), *actor, *Value::from_json_str(R"({"make": "volvo"})"));
      auto bytes = doc->serialize_latest_version_state(false);
      EXPECT_TRUE((co_await backend.put(*t, id_of(id).bytes(), *bytes, false)).has_value());
      std::vector<sb::IndexKeyValue> keys;
      keys.emplace_back(Value("volvo"));
      EXPECT_TRUE((co_await backend.upsert_posting(kColl, kIndex, id_of(id).bytes(), keys)).has_value());
    }
  }

  // ---- outside views (sqlite3 on the committed database)
  std::filesystem::path db_file() const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      auto name = entry.path().filename().string();
      if (entry.is_regular_file() && name.find('-') == std::string::npos && name.find("lock") == std::string::npos) {
        return entry.path();
      }
    }
    ADD_FAILURE() << "no database file";
    return {};
  }
  std::string sql(const std::string& query) const {
    return test_support::run_checked("sqlite3 -readonly '" + db_file().string() + "' \"" + query + "\"");
  }
  // "<hex id>:<tombstone>" rows of the collection table, in key order.
  std::string rows() const {
    return sql("SELECT lower(hex(k)) || ':' || tombstone FROM coll_" + hex_of(kColl) + " ORDER BY k");
  }
  std::string key_hex(std::string_view id) const { return test_support::hex(id_of(id).bytes()); }
  // The suppressed marks of the collection in "__meta".
  std::string marks() const {
    return sql("SELECT count(*) FROM __meta WHERE hex(k) LIKE '02" + hex_of("suppressed_doc") + "0002" + hex_of(kColl) + "00%'");
  }
  std::string index_rows() const {
    return sql("SELECT count(*) FROM ___idx_coll_" + hex_of(kColl) + "_" + hex_of(kIndex));
  }
  // The store epoch as cbor2 reads the value of "__meta" under the path ("epoch").
  std::string epoch() const {
    std::string value = sql("SELECT hex(v) FROM __meta WHERE k = X'0265706f636800'");
    std::string text = test_support::run_python("import sys, cbor2\nprint(cbor2.loads(bytes.fromhex(sys.argv[1])))\n", value);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  ::zelto::lume_peer_store::testing::Instance inst;
  test_support::TempDir dir;
  std::optional<LumePeerStore> store;
};

using EvictResults = std::vector<EvictResult>;

// The text of a string id, without the quotes of its display form.
std::string text_of(const DocumentId& id) {
  std::string s = id.to_string();
  return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
}

// "a,-,b": the id, or "-" for none; "error: <text>" for a one-error list.
std::string describe(const EvictResults& results) {
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += ",";
    if (!r) return "error: " + r.error().message();
    out += *r ? text_of(**r) : "-";
  }
  return out;
}

std::vector<DocumentId> ids_of(std::initializer_list<std::string_view> ids) {
  std::vector<DocumentId> out;
  for (auto id : ids) out.push_back(id_of(id));
  return out;
}

TEST_F(Eviction, TheEpochIsBumpedOncePerTransactionThatEvicts) {
  in_write([&](WriteTransaction& txn) { return seed(txn, {"a", "b", "c", "d"}); });
  const std::string initial = epoch();

  std::string first;
  const auto b_c = ids_of({"b", "c"});
  const auto a_zz = ids_of({"a", "zz"});
  in_write([&](WriteTransaction& txn) -> Task<void> {
    auto c = coll();
    auto before = co_await store->epoch(txn);
    EXPECT_EQ(std::to_string(*before), initial);
    EXPECT_EQ((co_await evict(c, txn, id_of("a"))).value(), id_of("a"));
    EXPECT_TRUE(txn.epoch_bumped());
    auto after_one = co_await store->epoch(txn);
    EXPECT_NE(*after_one, *before);
    EXPECT_EQ(describe(co_await evict_ids(c, txn, b_c)), "b,c");
    EXPECT_EQ(*co_await store->epoch(txn), *after_one);
    first = std::to_string(*after_one);
  });
  EXPECT_EQ(epoch(), first);

  // A transaction that evicts nothing leaves the epoch alone.
  in_write([&](WriteTransaction& txn) -> Task<void> {
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, a_zz)), "-,-");
    EXPECT_FALSE(txn.epoch_bumped());
  });
  EXPECT_EQ(epoch(), first);

  // The next transaction that evicts bumps again.
  in_write([&](WriteTransaction& txn) -> Task<void> {
    EXPECT_EQ((co_await evict(coll(), txn, id_of("d"))).value(), id_of("d"));
  });
  EXPECT_NE(epoch(), first);
  EXPECT_NE(epoch(), initial);
}

TEST_F(Eviction, RowsIndexRowsAndMarksGoWithoutTombstones) {
  in_write([&](WriteTransaction& txn) { return seed(txn, {"a", "b", "c", "d"}); });
  ASSERT_EQ(index_rows(), "4\n");
  in_write([&](WriteTransaction& txn) -> Task<void> {
    EXPECT_TRUE((co_await store->set_suppressed_doc_flag(txn, kColl, id_of("m"))).has_value());
    EXPECT_TRUE((co_await store->set_suppressed_doc_flag(txn, kColl, id_of("c"))).has_value());
  });
  inst.set<std::uint64_t>("sqlite_batch_size", 2);
  inst.set<std::uint64_t>("evict_index_batch_size", 2);
  auto events = store->subscribe_database_events();
  const auto batched = ids_of({"a", "zz", "b", "a", "m"});
  const auto filtered = ids_of({"c", "d", "m"});
  in_write([&](WriteTransaction& txn) -> Task<void> {
    // Batched, in chunks of two ids: the id given twice is reported (and announced) twice; the
    // id known only by its suppressed mark counts as evicted.
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, batched)), "a,-,b,a,m");
    // With a predicate: a refused document keeps its row, index row and mark.
    auto only_d = [](const store::document::Document& doc) { return doc.id() == id_of("d"); };
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, filtered, only_d)), "-,d,-");
    EXPECT_TRUE(*co_await store->is_doc_suppressed(txn, kColl, id_of("c")));
  });
  EXPECT_EQ(rows(), key_hex("c") + ":0\n");
  EXPECT_EQ(index_rows(), "1\n");
  EXPECT_EQ(marks(), "1\n");

  // One removal event per evicted entry, in the given order, with no document.
  std::vector<std::string> seen;
  while (auto e = events.try_recv()) {
    if (auto m = e->modification()) {
      EXPECT_EQ(m->kind, store::event::ModificationEvent::Kind::Remove);
      EXPECT_EQ(m->document, nullptr);
      seen.push_back(text_of(m->id));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "m", "d"}));
}

// A collection that was never written has no table: an id known only by its suppressed mark is
// evicted without a predicate; with one there is no document to test, so nothing happens.
// A tombstone row goes like any other when the predicate accepts it (the reaper's way).
TEST_F(Eviction, MarksWithoutRowsAndTombstoneRows) {
  in_write([&](WriteTransaction& txn) { return seed(txn, {"t"}); });
  const auto ghost_ids = ids_of({"m", "x"});
  const auto ghost = Collection(*store, std::make_shared<const std::string>("ghost"), inst.registry());
  in_write([&](WriteTransaction& txn) -> Task<void> {
    EXPECT_TRUE((co_await store->set_suppressed_doc_flag(txn, "ghost", id_of("m"))).has_value());
    EXPECT_TRUE((co_await store->set_suppressed_doc_flag(txn, "ghost", id_of("n"))).has_value());
    auto any = [](const store::document::Document&) { return true; };
    EXPECT_EQ((co_await ghost.evict(txn, id_of("n"), any)).value(), std::nullopt);
    EXPECT_TRUE(*co_await store->is_doc_suppressed(txn, "ghost", id_of("n")));
    EXPECT_FALSE(txn.epoch_bumped());
    EXPECT_EQ(describe(co_await ghost.evict_ids(txn, ghost_ids)), "m,-");
    EXPECT_FALSE(*co_await store->is_doc_suppressed(txn, "ghost", id_of("m")));
    EXPECT_TRUE(txn.epoch_bumped());
    // Turn "t" into a tombstone row, then let a tombstone-accepting predicate evict it.
    auto c = coll();
    EXPECT_TRUE((co_await c.remove(txn, id_of("t"))).has_value());
    auto tombstones = [](const store::document::Document& doc) { return doc.is_tombstone().value_or(false); };
    EXPECT_EQ((co_await c.evict(txn, id_of("t"), tombstones)).value(), id_of("t"));
  });
  EXPECT_EQ(rows(), "");
  EXPECT_EQ(index_rows(), "0\n");
}

// Eviction and removal side by side, in one transaction of the store: eviction leaves no row,
// no index row and nothing for the change scans (what replication sends); removal leaves a
// tombstone row that the change scans give, and deletes the index row through the write path.
TEST_F(Eviction, SideBySideWithRemoval) {
  in_write([&](WriteTransaction& txn) { return seed(txn, {"evicted", "kept", "removed"}); });
  const std::string initial = epoch();
  in_write([&](WriteTransaction& txn) -> Task<void> {
    auto c = coll();
    auto evicted = co_await c.evict(txn, id_of("evicted"));
    EXPECT_EQ(evicted.value(), id_of("evicted"));
    auto removed = co_await c.remove(txn, id_of("removed"));
    EXPECT_EQ(removed.value(), id_of("removed"));
    // Only the removal marks the collection changed.
    EXPECT_EQ(txn.collections_changed().size(), 1u);
  });
  EXPECT_EQ(rows(), key_hex("kept") + ":0\n" + key_hex("removed") + ":1\n");
  EXPECT_EQ(index_rows(), "1\n");
  EXPECT_NE(epoch(), initial);
  inst.run([](LumePeerStore s, Collection c) -> Task<void> {
    auto txn = co_await s.read_transaction();
    auto changed = co_await c.changed_with_tombstones(*txn, 0, true);
    std::vector<std::string> got;
    while (auto item = co_await changed->next()) {
      EXPECT_TRUE(item->has_value());
      if (!*item) continue;
      got.push_back(text_of((*item)->id()) + ((*item)->is_tombstone().value_or(false) ? " tombstone" : ""));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"kept", "removed tombstone"}));
  }(*store, coll()));
}

// A backend whose write transactions record their index-posting calls and fail them on demand
// (the in-memory backend below keeps no index tables of its own).
class PostingBackend final : public sb::Backend {
 public:
  using FaultyTransaction = testing::FaultyTransaction;
  Task<sb::Result<std::unique_ptr<sb::ReadTransaction>>> read_transaction() override {
    co_return co_await inner_->read_transaction();
  }
  Task<sb::Result<std::unique_ptr<sb::WriteTransaction>>> write_transaction() override {
    auto txn = co_await inner_->write_transaction();
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    co_return std::make_unique<FaultyTransaction>(std::move(*txn));
  }
  Task<sb::Result<std::unique_ptr<sb::WriteTransaction>>> write_transaction_no_timeout() override {
    co_return co_await write_transaction();
  }
  std::uint64_t max_batch_size() const override { return inner_->max_batch_size(); }

 private:
  std::shared_ptr<sb::Backend> inner_ = backend_in_memory::Backend::create();
};

class EvictionIndexRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst.run(LumePeerStore::open_with_backend(std::make_shared<PostingBackend>(), 7, inst.registry(), {}));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    store.emplace(std::move(*opened));
    const std::vector<std::string> seeded{"a", "b", "c", "d", "e"};
    run_in_write([&](WriteTransaction& txn) -> Task<void> {
      auto& backend = txn.backend();
      auto meta = co_await backend.open_metadata_table();
      sb::Metadata md(*meta);
      const sb::Path path = index_path();
      EXPECT_TRUE((co_await md.put_raw(backend, path, index_definition())).has_value());
      auto entry = co_await backend.table_entry("coll_" + hex_of(kColl));
      auto table = co_await entry->create_collection_or_open();
      auto actor = co_await store->actor_id(txn);
      for (const auto& id : seeded) {
        auto doc = store::document::Document::new_with(id_of(id), *actor, Value::object());
        auto bytes = doc->serialize_latest_version_state(false);
        EXPECT_TRUE((co_await backend.put(*table, id_of(id).bytes(), *bytes, false)).has_value());
      }
    }, /*commit=*/true);
  }

  Collection coll() const { return Collection(*store, std::make_shared<const std::string>(kColl), inst.registry()); }
  static testing::FaultyTransaction& faulty(WriteTransaction& txn) {
    return dynamic_cast<testing::FaultyTransaction&>(txn.backend());
  }
  template <class F>
  void run_in_write(F body, bool commit = false) {
    inst.run([](LumePeerStore s, F body, bool commit) -> Task<void> {
      auto txn = co_await s.write_transaction(WriteTransactionContext(TxnOriginator::user(), "test"));
      EXPECT_TRUE(txn.has_value());
      co_await body(*txn);
      if (commit) {
        auto committed = co_await std::move(*txn).commit();
        EXPECT_TRUE(committed.has_value());
      }
    }(*store, std::move(body), commit));
  }

  ::zelto::lume_peer_store::testing::Instance inst;
  std::optional<LumePeerStore> store;
};

// Index rows go in calls of at most evict_index_batch_size ids, naming every index.
TEST_F(EvictionIndexRows, AreDeletedInBatchesOfTheConfiguredSize) {
  inst.set<std::uint64_t>("evict_index_batch_size", 2);
  const auto all = ids_of({"a", "b", "zz", "c", "d"});
  run_in_write([&](WriteTransaction& txn) -> Task<void> {
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, all)), "a,b,-,c,d");
    auto& calls = faulty(txn).calls;
    std::vector<std::size_t> sizes;
    for (const auto& call : calls) {
      EXPECT_EQ(call.kind, testing::FaultyTransaction::PostingCall::Kind::Delete);
      EXPECT_EQ(call.indexes, std::vector<std::string>{std::string(kIndex)});
      sizes.push_back(call.doc_ids.size());
    }
    // Every given id is passed, evicted or not (the batched path deletes by id list).
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  });
}

// A failed index-row deletion fails the eviction on every path: a caller that took the eviction
// as done would commit indexes that name documents that no longer exist.
TEST_F(EvictionIndexRows, AFailedDeletionFailsTheEviction) {
  const auto two = ids_of({"b", "c"});
  const auto other_two = ids_of({"d", "e"});
  run_in_write([&](WriteTransaction& txn) -> Task<void> {
    faulty(txn).fail_deletes = true;
    auto one = co_await evict(coll(), txn, id_of("a"));
    EXPECT_FALSE(one.has_value());
    if (!one) {
      EXPECT_EQ(one.error().message(), "Database error: " + faulty(txn).error.message());
    }
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, two)), "error: Database error: " + faulty(txn).error.message());
    auto any = [](const store::document::Document&) { return true; };
    EXPECT_EQ(describe(co_await evict_ids(coll(), txn, other_two, any)), "error: Database error: " + faulty(txn).error.message());
  });
}

// A bump that fails leaves the transaction unbumped, so the next eviction of the same transaction
// bumps: evictions that commit never keep the old actor id.
TEST_F(EvictionIndexRows, AFailedEpochBumpIsTriedAgainByTheNextEviction) {
  run_in_write([&](WriteTransaction& txn) -> Task<void> {
    auto before = co_await store->epoch(txn);
    faulty(txn).fail_metadata_writes = true;
    auto failed = co_await evict(coll(), txn, id_of("a"));
    EXPECT_FALSE(failed.has_value());
    EXPECT_FALSE(txn.epoch_bumped());
    faulty(txn).fail_metadata_writes = false;
    auto evicted = co_await evict(coll(), txn, id_of("b"));
    EXPECT_EQ(evicted.value(), id_of("b"));
    EXPECT_TRUE(txn.epoch_bumped());
    auto after = co_await store->epoch(txn);
    EXPECT_NE(*after, *before);
  });
}

}  // namespace
}  // namespace zelto::lume_peer_store::collection::eviction_test
