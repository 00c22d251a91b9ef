#pragma once
// A store over either backend for the collection tests, with rows written straight into the
// collection tables (so that tests can store rows no writer of the system would produce), the
// undecodable-row counter read back, ERROR events captured, and the outside tools (sqlite3,
// xxhsum) as oracles.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_in_memory/backend.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "lume_peer_store/test_instance.h"
#include "crdt/causal/actor_id.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/collection/document_predicate.h"
#include "lume_peer_store/lume_peer_store.h"
#include "metrics/key.h"
#include "runtime/test_util.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "store_backend/backend.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::lume_peer_store::testing {

using store_backend::Bytes;
using Store = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;

enum class BackendKind { InMemory, Sqlite };

struct BackendKindName {
  std::string operator()(const ::testing::TestParamInfo<BackendKind>& info) const {
    return info.param == BackendKind::InMemory ? "InMemory" : "Sqlite";
  }
};

inline types::DocumentId string_id(std::string_view s) { return *types::DocumentId::try_from_untrusted_str(s); }
inline Bytes id_key(std::string_view s) {
  auto id = string_id(s);
  return Bytes(id.bytes().begin(), id.bytes().end());
}

inline crdt::ActorId test_actor() { return crdt::ActorId::from_siteid64_epoch64(7, 1); }

inline store::document::Document live_document(std::string_view id, std::uint64_t x) {
  types::Value::Object object;
  object.insert_or_assign("x", types::Value::u64(x));
  return *store::document::Document::new_with(string_id(id), test_actor(), types::Value::object(std::move(object)));
}
// The stored form of a live document {"x": x}.
inline Bytes live_value(std::string_view id, std::uint64_t x) {
  return *live_document(id, x).serialize_latest_version_state(false);
}
inline Bytes tombstone_value(std::string_view id) {
  auto document = live_document(id, 0);
  EXPECT_TRUE(document.as_crdt_mut().delete_document().has_value());
  return *document.serialize_latest_version_state(false);
}

// A row as it is written into a collection table.
struct RawRow {
  Bytes key;
  Bytes value;
  bool tombstone = false;
};
inline RawRow live_row(std::string_view id, std::uint64_t x) { return {id_key(id), live_value(id, x), false}; }
inline RawRow tombstone_row(std::string_view id) { return {id_key(id), tombstone_value(id), true}; }
// A live row holding the JSON object `json`.
inline RawRow json_row(std::string_view id, const char* json) {
  auto document = store::document::Document::new_with(string_id(id), test_actor(), *types::Value::from_json_str(json));
  EXPECT_TRUE(document.has_value());
  return {id_key(id), *document->serialize_latest_version_state(false), false};
}

// "live:<x>" or "tombstone".
inline std::string describe(const store::document::Document& document) {
  auto tombstone = document.is_tombstone();
  if (!tombstone) return "undecodable";
  if (*tombstone) return "tombstone";
  auto x = document.get_with_path_type("x", store::document::PathType::UInt);
  if (!x || !*x || !(*x)->as_u64()) return "live:?";
  return "live:" + std::to_string(*(*x)->as_u64());
}

// A predicate that takes every row.
class AcceptAll final : public DocumentPredicate {
 public:
  std::expected<bool, crdt::Error> matches(const types::DocumentId&, const crdt::document::Document&) const override {
    return true;
  }
};

// A predicate that takes the row with one string id and remembers every id it was asked about.
class IdIs final : public DocumentPredicate {
 public:
  explicit IdIs(std::string_view id) : id_(string_id(id)) {}
  std::expected<bool, crdt::Error> matches(const types::DocumentId& id, const crdt::document::Document&) const override {
    std::lock_guard lock(mutex_);
    seen_.push_back(id.to_string());
    return id == id_;
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  types::DocumentId id_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

// The ERROR events of the process while it lives.
class ErrorCapture {
 public:
  ErrorCapture() = default;
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  // The events that report an undecodable row.
  std::vector<logging::CaptureSink::Record> undecodable_events() const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.level == logging::Level::Error && e.message.find("undecodable") != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // Every ERROR event.
  std::vector<logging::CaptureSink::Record> events() const { return sink_->events(); }

 private:
  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

// The field's value as the log line writes it; empty when the event has no such field.
inline std::string field_text(const logging::CaptureSink::Record& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return logging::format_value(f.value);
  }
  return {};
}

// The XXH3-64 digest of the bytes as `xxhsum -H3` prints it.
inline std::string xxhsum_h3(std::span<const std::uint8_t> bytes) {
  test_support::TempDir dir("zelto-xxh3");
  test_support::write_file(dir / "bytes", bytes);
  auto out = test_support::run_checked("xxhsum -H3 " + test_support::shell_quote((dir / "bytes").string()));
  auto eq = out.rfind("= ");
  if (eq == std::string::npos) return out;
  auto digest = out.substr(eq + 2);
  while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
  return digest;
}

class StoreTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::InMemory) {
      backend_ = backend_in_memory::Backend::create();
    } else {
      auto built = run(backend_sqlite3::Backend::builder(dir_ / "db", instance_.registry()).build());
      ASSERT_TRUE(built.has_value()) << built.error().debug();
      backend_ = std::move(*built);
    }
    auto store = run(Store::open_with_backend(backend_, 7, instance_.registry(), shutdown_.new_weak_keepalive()));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    store_.reset();
    backend_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return instance_.run(std::move(task));
  }

  Store& store() { return *store_; }
  template <class T>
  void set_param(std::string_view name, T value) {
    instance_.set<T>(name, std::move(value));
  }
  Instance& instance() { return instance_; }
  Collection collection(std::string name) { return *traits::collection(*store_, std::move(name)); }
  transaction::ReadTransaction read_txn() {
    auto txn = run(store_->read_transaction());
    EXPECT_TRUE(txn.has_value());
    return std::move(*txn);
  }
  transaction::WriteTransaction write_txn() {
    auto txn = run(store_->write_transaction(store_write_transaction_context::WriteTransactionContext(
        store_write_transaction_context::TxnOriginator::user())));
    EXPECT_TRUE(txn.has_value());
    return std::move(*txn);
  }

  // Writes the rows into the collection's table (created when missing) in one backend
  // transaction; returns its commit id.
  std::uint64_t commit_rows(std::string_view collection, const std::vector<RawRow>& rows) {
    return run(commit_rows_task(backend_, table_name(collection), rows));
  }
  // Writes the rows into a plain table under the collection's table name, one without commit ids
  // (as tables of older layouts were), made when missing; returns the commit id.
  std::uint64_t commit_plain_rows(std::string_view collection, const std::vector<RawRow>& rows) {
    return run(commit_plain_rows_task(backend_, table_name(collection), rows));
  }
  // Deletes the rows of these string ids (eviction leaves no row); returns the commit id.
  std::uint64_t commit_deletes(std::string_view collection, const std::vector<std::string>& ids) {
    std::vector<Bytes> keys;
    for (const auto& id : ids) keys.push_back(id_key(id));
    return run(commit_deletes_task(backend_, table_name(collection), keys));
  }
  // Writes one row through the store transaction's backend transaction.
  void put_in(transaction::WriteTransaction& txn, std::string_view collection, const RawRow& row) {
    run(put_task(txn.backend(), table_name(collection), row));
  }

  // The instance's shutdown completion handle, for a test that shuts the instance down.
  shutdown::ShutdownCompletionHandle take_shutdown() { return std::move(shutdown_); }

  // A counter of the store's metrics with these labels.
  std::uint64_t counter(std::string_view name, const std::vector<std::pair<std::string, std::string>>& labels) const {
    return metrics_.counter(zelto::metrics::Key(zelto::metrics::ArcStr(zelto::metrics::kStatic, name)), labels);
  }

  // The counter of undecodable documents for the collection.
  std::uint64_t skipped(std::string_view collection) const {
    return metrics_.counter(zelto::metrics::Key(zelto::metrics::ArcStr(zelto::metrics::kStatic, "zelto.store.database.undecodable_documents_skipped")),
                            {{"collection", std::string(collection)}});
  }

  // The stored value of a row, read straight from the backend.
  Bytes row_value(std::string_view collection, std::string_view id) {
    auto txn = run(backend_->read_transaction());
    EXPECT_TRUE(txn.has_value());
    auto table = run((*txn)->open_table(table_name(collection)));
    EXPECT_TRUE(table.has_value() && table->has_value());
    auto value = run((*txn)->get(**table, id_key(id)));
    EXPECT_TRUE(value.has_value() && value->has_value());
    return value.has_value() && value->has_value() ? **value : Bytes{};
  }

  bool table_exists(std::string_view table) {
    auto txn = run(backend_->read_transaction());
    EXPECT_TRUE(txn.has_value());
    auto found = run((*txn)->open_table(table));
    EXPECT_TRUE(found.has_value());
    return found.has_value() && found->has_value();
  }

  // The sqlite3 tool's answer to a query on the database file (SQLite backend only).
  std::string sqlite_query(const std::string& sql) {
    auto out = test_support::run_checked("sqlite3 -batch " + test_support::shell_quote((dir_ / "db" / "db.sql").string()) +
                                         " " + test_support::shell_quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 public:
  static std::string table_name(std::string_view collection) {
    return "coll_" + test_support::hex(std::span(reinterpret_cast<const std::uint8_t*>(collection.data()), collection.size()));
  }

  static runtime::Task<std::uint64_t> commit_rows_task(std::shared_ptr<store_backend::Backend> backend,
                                                       std::string table, std::vector<RawRow> rows) {
    auto txn = co_await backend->write_transaction_no_timeout();
    EXPECT_TRUE(txn.has_value());
    co_await put_all(**txn, table, rows);
    std::uint64_t id = (*txn)->id();
    EXPECT_TRUE((co_await (*txn)->commit()).has_value());
    co_return id;
  }
 private:
  static runtime::Task<std::uint64_t> commit_plain_rows_task(std::shared_ptr<store_backend::Backend> backend,
                                                             std::string table, std::vector<RawRow> rows) {
    auto txn = co_await backend->write_transaction_no_timeout();
    EXPECT_TRUE(txn.has_value());
    auto entry = co_await (*txn)->table_entry(table);
    EXPECT_TRUE(entry.has_value());
    auto t = co_await entry->or_create();
    EXPECT_TRUE(t.has_value());
    for (const auto& row : rows) EXPECT_TRUE((co_await (*txn)->put(*t, row.key, row.value, row.tombstone)).has_value());
    std::uint64_t id = (*txn)->id();
    EXPECT_TRUE((co_await (*txn)->commit()).has_value());
    co_return id;
  }
  static runtime::Task<std::uint64_t> commit_deletes_task(std::shared_ptr<store_backend::Backend> backend,
                                                          std::string table, std::vector<Bytes> keys) {
    auto txn = co_await backend->write_transaction_no_timeout();
    EXPECT_TRUE(txn.has_value());
    auto t = co_await (*txn)->open_table(table);
    EXPECT_TRUE(t.has_value() && t->has_value());
    for (const auto& key : keys) EXPECT_TRUE((co_await (*txn)->del_key(**t, key)).value_or(false));
    std::uint64_t id = (*txn)->id();
    EXPECT_TRUE((co_await (*txn)->commit()).has_value());
    co_return id;
  }
  static runtime::Task<void> put_task(store_backend::WriteTransaction& txn, std::string table, RawRow row) {
    std::vector<RawRow> rows;
    rows.push_back(std::move(row));
    co_await put_all(txn, table, rows);
  }
  static runtime::Task<void> put_all(store_backend::WriteTransaction& txn, const std::string& table,
                                     const std::vector<RawRow>& rows) {
    auto entry = co_await txn.table_entry(table);
    EXPECT_TRUE(entry.has_value());
    auto t = co_await entry->create_collection_or_open();
    EXPECT_TRUE(t.has_value());
    for (const auto& row : rows) EXPECT_TRUE((co_await txn.put(*t, row.key, row.value, row.tombstone)).has_value());
  }

  backend_sqlite3::testing::MetricsCapture metrics_;
  Instance instance_;
  test_support::TempDir dir_{"zelto-collection"};
  shutdown::ShutdownCompletionHandle shutdown_;
  std::shared_ptr<store_backend::Backend> backend_;
  std::optional<Store> store_;
};

}  // namespace zelto::lume_peer_store::testing
