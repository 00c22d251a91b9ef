// A store access made up in memory for planner and operator tests: datasources with collections
// whose descriptor answers, indexes, count, scan path, documents and index entries a test sets,
// and errors it can inject. Collections a test did not add answer with the defaults (filters
// pushed, not remote, indexable, no indexes, no documents, read-only). The datasource "default"
// always exists.
//
// Scans stream from a task of their own through a real exchange, as a store's do, so operator
// tests meet the same parking and stopping. Writes are recorded; a writable collection applies
// nothing to its documents and answers what the test set.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "crdt/document/document.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "types/value/value.h"
#include "zql/access/collection_access.h"
#include "zql/exchange/async_exchange.h"
#include "zql/access/scan_descriptor.h"
#include "zql/access/collection_descriptor.h"
#include "zql/access/remote_node_access.h"
#include "zql/access/store_access.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/index.h"

namespace zelto::zql::access::testing {

struct FakeCollection {
  bool push_filters = true;
  bool coalesce_remote = false;
  // Without it the access has no indexer.
  bool indexable = true;
  std::vector<zql_shared::IndexDescriptor> indexes;
  std::uint64_t count = 0;
  // What explain answers for any scan.
  types::Value path;
  // Failures of collection_descriptor, collection_access and list_indexes.
  std::optional<zql_shared::EvalError> descriptor_error;
  std::optional<zql_shared::EvalError> access_error;
  std::optional<zql_shared::EvalError> list_indexes_error;

  // Objects with an "_id" member, in scan order.
  std::vector<types::Value> documents;
  // Slots of the scan's exchange.
  std::size_t scan_capacity = 16;
  // Failure to open a scan; failure after that many documents were sent.
  std::optional<errors::Error> scan_error;
  std::optional<std::pair<std::size_t, errors::Error>> scan_error_after;
  std::optional<errors::Error> get_by_id_error;
  // Entries each named index answers, whatever the spans; a name not here names no index.
  std::map<std::string, std::vector<IndexEntry>, std::less<>> index_entries;
  std::optional<errors::Error> index_scan_error;
  // --- index scans (iscan) ---
  // A failure in an index scan's stream after that many entries.
  std::optional<std::pair<std::size_t, errors::Error>> index_scan_error_after;
  // The indexes offer cursors over the same entries (their documents taken from `documents`),
  // as a stored collection's do; the errors above apply to them too. A cursor's try_fill
  // answers that the store is busy on every other call, so that both of its ways are stepped.
  bool index_cursors = false;
  // When set, a cursor waits for one permit of it before each entry it hands over.
  std::shared_ptr<runtime::Semaphore> index_cursor_gate;
  // --- end index scans ---

  // Without it insert, update and remove keep the read-only defaults.
  bool writable = false;
  std::optional<errors::Error> write_error;
  // What insert answers besides one row per document: warnings and their unlisted count.
  std::vector<Warning> insert_warnings;
  std::uint64_t insert_warnings_not_listed = 0;
  std::vector<Warning> remove_warnings;
  std::optional<errors::Error> index_definition_error;

  // --- modification operators ---
  // What remove answers in place of the ids it was asked for: the store's own order and choice
  // (an id already gone is not reported).
  std::optional<std::vector<types::DocumentId>> removed_ids;
  // ---- scan operators (collection, id, fetch and count scans) ----
  // The failure collection_count answers with in place of `count`.
  std::optional<errors::Error> count_error;
  // When set, every get_by_id call takes one permit of it before it answers, so a test decides
  // when the store has done its work.
  std::shared_ptr<runtime::Semaphore> get_by_id_gate;
  // ---- end scan operators ----
  // The collection offers the local reads (scan_into), as a stored collection does.
  bool reads_locally = false;
  // When set, scan_into takes one permit of it before each document it hands over.
  std::shared_ptr<runtime::Semaphore> scan_into_gate;
  // scan_into hands a sink that tests documents in place each one as a stored document made from
  // its object (the sink's item is still the object).
  bool rows_in_place = false;
  // Ids of documents whose stored bytes fail their checks: every scan leaves them out, as a store
  // leaves out a row that fails its digest, but a sink testing in place sees them first.
  std::vector<std::string> damaged;

  bool is_damaged(const types::Value& doc) const {
    const types::Value* id = doc.get_field("_id");
    const std::string* text = id == nullptr ? nullptr : id->if_string();
    return text != nullptr && std::ranges::find(damaged, *text) != damaged.end();
  }
};

// What the operators asked of the collections, for tests that check the calls.
struct FakeWrites {
  std::vector<std::map<types::DocumentId, zql_shared::MapMutators>> inserts;
  std::vector<resolver::modification::ConflictStrategy> insert_strategies;
  // Whether each insert asked for the written rows.
  std::vector<bool> insert_with_rows;
  std::vector<bool> update_with_rows;
  std::vector<std::vector<std::pair<value::Item, zql_shared::MapMutators>>> updates;
  std::vector<std::pair<std::vector<types::DocumentId>, zql_shared::ast::RemoveMode>> removes;
  std::vector<std::pair<std::string, std::vector<zql_shared::IndexKey>>> created_indexes;
  std::vector<std::string> dropped_indexes;
  std::vector<std::vector<types::Value>> get_by_id_calls;
  std::vector<std::vector<zql_shared::Span>> index_scans;
  // The threads on which index cursors were stepped, in call order.
  std::vector<std::thread::id> index_cursor_threads;
  // The printed condition of every collection scan, in call order.
  std::vector<std::string> scan_conditions;
};

// Calls the collections received, for tests that check what planning asked of the store.
struct FakeCalls {
  std::atomic<std::uint64_t> descriptors{0};
  std::atomic<std::uint64_t> accesses{0};
  std::atomic<std::uint64_t> explains{0};
  std::atomic<std::uint64_t> list_indexes{0};
  std::atomic<std::uint64_t> counts{0};
  std::atomic<std::uint64_t> scans{0};
  // Collection scans read through scan_into (the local road), also counted in `scans`.
  std::atomic<std::uint64_t> local_scans{0};
  // Scan producers still running; zero once every scan ended or was stopped.
  std::atomic<std::int64_t> live_scans{0};
  // Operators of one plan call the store from several worker threads at once (the children of
  // a union, say): every change to `writes` holds this.
  std::mutex writes_mutex;
  FakeWrites writes;
};

namespace detail {

// Sends the rows one by one, then the error if any, then closes; a stop ends it early.
template <class T>
runtime::Task<void> fake_produce(std::unique_ptr<exchange::Sender<T, errors::Error>> sender,
                                 std::vector<T> rows, std::optional<std::pair<std::size_t, errors::Error>> fail,
                                 std::shared_ptr<FakeCalls> calls) {
  std::size_t sent = 0;
  bool stopped = false;
  for (auto& row : rows) {
    if (fail && sent == fail->first) break;
    auto outcome = co_await sender->send(std::move(row));
    if (outcome == exchange::SendOutcome::Stopped) {
      stopped = true;
      break;
    }
    ++sent;
  }
  if (!stopped && fail && sent == fail->first) {
    auto err = fail->second;
    co_await sender->error(std::move(err));
  }
  sender->close();
  --calls->live_scans;
}

template <class T>
std::unique_ptr<exchange::Receiver<T, errors::Error>> fake_stream(
    std::vector<T> rows, std::size_t capacity, std::optional<std::pair<std::size_t, errors::Error>> fail,
    std::shared_ptr<FakeCalls> calls) {
  auto ends = exchange::make_async_exchange<T, errors::Error>(capacity, capacity);
  ++calls->live_scans;
  runtime::Handle::current().spawn("fake_scan", fake_produce<T>(std::move(ends.sender), std::move(rows),
                                                                std::move(fail), std::move(calls)));
  return std::move(ends.receiver);
}

}  // namespace detail

// The entries of one index read, stepped by its reader.
class FakeIndexCursor final : public IndexCursor {
 public:
  FakeIndexCursor(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls,
                  std::vector<IndexEntry> entries, bool with_documents)
      : settings_(std::move(settings)),
        calls_(std::move(calls)),
        entries_(std::move(entries)),
        with_documents_(with_documents) {}

  runtime::Task<std::expected<bool, errors::Error>> fill(std::vector<IndexHit>& out, std::size_t max) override {
    if (settings_->index_cursor_gate) {
      auto permit = co_await settings_->index_cursor_gate->acquire(1);
      if (permit) permit->forget();
      co_return step(out, 1);
    }
    co_return step(out, max);
  }
  std::optional<std::expected<bool, errors::Error>> try_fill(std::vector<IndexHit>& out, std::size_t max) override {
    if (busy_ = !busy_; busy_ || settings_->index_cursor_gate) return std::nullopt;
    return step(out, max);
  }

 private:
  std::expected<bool, errors::Error> step(std::vector<IndexHit>& out, std::size_t max) {
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.index_cursor_threads.push_back(std::this_thread::get_id());
    }
    const auto& fail = settings_->index_scan_error_after;
    for (std::size_t taken = 0; taken < max && next_ < entries_.size(); ++taken) {
      if (fail && next_ == fail->first) return std::unexpected(fail->second);
      IndexHit hit{entries_[next_++], std::nullopt};
      if (with_documents_) {
        for (const auto& doc : settings_->documents) {
          const auto* object = doc.if_object();
          if (object == nullptr) continue;
          auto it = object->find("_id");
          if (it != object->end() && it->second == hit.entry.id) {
            hit.document = value::ScanItem::materialised(doc);
            break;
          }
        }
        // An entry whose document is gone is left out.
        if (!hit.document) continue;
      }
      out.push_back(std::move(hit));
    }
    if (fail && next_ == fail->first) return std::unexpected(fail->second);
    return next_ < entries_.size();
  }

  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
  std::vector<IndexEntry> entries_;
  bool with_documents_;
  std::size_t next_ = 0;
  bool busy_ = false;
};

class FakeIndex final : public Index {
 public:
  FakeIndex(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls, std::string name)
      : settings_(std::move(settings)), calls_(std::move(calls)), name_(std::move(name)) {}

  runtime::Task<std::expected<IndexEntryReceiverPtr, errors::Error>> index_scan(
      std::span<const zql_shared::Span> spans) override {
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.index_scans.emplace_back(spans.begin(), spans.end());
    }
    if (settings_->index_scan_error) co_return std::unexpected(*settings_->index_scan_error);
    auto entries = settings_->index_entries.find(name_)->second;
    co_return detail::fake_stream<IndexEntry>(std::move(entries), settings_->scan_capacity,
                                              settings_->index_scan_error_after, calls_);
  }

  runtime::Task<std::expected<IndexCursorPtr, errors::Error>> index_cursor(std::span<const zql_shared::Span> spans,
                                                                           bool with_documents) override {
    if (!settings_->index_cursors) co_return co_await Index::index_cursor(spans, with_documents);
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.index_scans.emplace_back(spans.begin(), spans.end());
    }
    if (settings_->index_scan_error) co_return std::unexpected(*settings_->index_scan_error);
    co_return std::make_unique<FakeIndexCursor>(settings_, calls_, settings_->index_entries.find(name_)->second,
                                                with_documents);
  }

 private:
  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
  std::string name_;
};

class FakeCollectionDescriptor final : public CollectionDescriptor {
 public:
  FakeCollectionDescriptor(std::string datasource, std::string name, std::shared_ptr<const FakeCollection> settings)
      : datasource_(std::move(datasource)), name_(std::move(name)), settings_(std::move(settings)) {}

  bool push_filters() const override { return settings_->push_filters; }
  bool coalesce_remote() const override { return settings_->coalesce_remote; }

  const std::string& datasource() const noexcept { return datasource_; }
  const std::string& name() const noexcept { return name_; }
  const FakeCollection& settings() const noexcept { return *settings_; }

 private:
  std::string datasource_;
  std::string name_;
  std::shared_ptr<const FakeCollection> settings_;
};

class FakeIndexer final : public Indexer {
 public:
  FakeIndexer(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls)
      : settings_(std::move(settings)), calls_(std::move(calls)) {}

  runtime::Task<std::expected<std::vector<zql_shared::IndexDescriptor>, zql_shared::EvalError>> list_indexes(
      std::vector<zql_shared::IndexPath> paths) override {
    ++calls_->list_indexes;
    if (settings_->list_indexes_error) co_return std::unexpected(*settings_->list_indexes_error);
    std::vector<zql_shared::IndexDescriptor> out;
    for (const auto& index : settings_->indexes) {
      bool wanted = paths.empty() || std::ranges::any_of(index.keys, [&](const zql_shared::IndexKey& k) {
                      return std::ranges::find(paths, k.key) != paths.end();
                    });
      if (wanted) out.push_back(index);
    }
    co_return out;
  }

  runtime::Task<std::expected<std::unique_ptr<Index>, errors::Error>> index_by_name(std::string name) override {
    if (!settings_->index_entries.contains(name)) {
      co_return std::unexpected(errors::Error(errors::Error::Store{"no index named " + name}));
    }
    co_return std::make_unique<FakeIndex>(settings_, calls_, std::move(name));
  }
  runtime::Task<std::expected<void, errors::Error>> create_index(std::string name,
                                                                 std::vector<zql_shared::IndexKey> keys) override {
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.created_indexes.emplace_back(std::move(name), std::move(keys));
    }
    if (settings_->index_definition_error) co_return std::unexpected(*settings_->index_definition_error);
    co_return std::expected<void, errors::Error>{};
  }
  runtime::Task<std::expected<void, errors::Error>> drop_index(std::string name) override {
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.dropped_indexes.push_back(std::move(name));
    }
    if (settings_->index_definition_error) co_return std::unexpected(*settings_->index_definition_error);
    co_return std::expected<void, errors::Error>{};
  }

 private:
  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
};

class FakeCollectionAccess final : public CollectionAccess {
 public:
  FakeCollectionAccess(std::shared_ptr<const FakeCollection> settings, std::shared_ptr<FakeCalls> calls)
      : settings_(std::move(settings)), calls_(std::move(calls)) {}

  // One document as scan_into hands it to a sink that tests in place.
  class InPlace final : public StoredRow {
   public:
    InPlace(const types::Value& doc, bool damaged) : doc_(doc), damaged_(damaged) {
      auto id = types::DocumentId::try_from_value(*doc.get_field("_id"));
      types::Value::Object body = *doc.if_object();
      body.erase("_id");
      auto stored = crdt::document::Document::new_with_default_data(crdt::ActorId::from_siteid64_epoch64(7, 1),
                                                                    types::Value(std::move(body)));
      if (!id || !stored) zelto::panic("a fake document read in place");
      document_.emplace(value::ScanItem::Document{std::move(*id), std::move(*stored), nullptr,
                                                    zql_shared::OnUnknownType::Register});
    }
    value::ScanItem::Document& in_place() override { return *document_; }
    std::optional<value::ScanItem> take() override {
      if (damaged_) return std::nullopt;
      return value::ScanItem::materialised(doc_);
    }

   private:
    const types::Value& doc_;
    bool damaged_;
    std::optional<value::ScanItem::Document> document_;
  };

  runtime::Task<types::Value> explain(const access::ScanDescriptor&) override {
    ++calls_->explains;
    co_return settings_->path;
  }
  std::unique_ptr<Indexer> indexer() override {
    if (!settings_->indexable) return nullptr;
    return std::make_unique<FakeIndexer>(settings_, calls_);
  }
  runtime::Task<std::expected<std::uint64_t, errors::Error>> collection_count(
      const std::optional<zql_shared::ScalarExpr>&) override {
    ++calls_->counts;
    if (settings_->count_error) co_return std::unexpected(*settings_->count_error);  // scan operators
    co_return settings_->count;
  }

  runtime::Task<std::expected<ScanReceiverPtr, errors::Error>> collection_scan(const access::ScanDescriptor& scan) override {
    ++calls_->scans;
    if (const auto* pushed = scan.operation.if_collection()) {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.scan_conditions.push_back(pushed->condition.to_string());
    }
    if (settings_->scan_error) co_return std::unexpected(*settings_->scan_error);
    std::vector<value::ScanItem> rows;
    for (const auto& doc : settings_->documents) {
      if (!settings_->is_damaged(doc)) rows.push_back(value::ScanItem::materialised(doc));
    }
    co_return detail::fake_stream<value::ScanItem>(std::move(rows), settings_->scan_capacity,
                                                   settings_->scan_error_after, calls_);
  }

  bool reads_locally() const override { return settings_->reads_locally; }

  runtime::Task<std::expected<void, errors::Error>> scan_into(const access::ScanDescriptor& scan,
                                                              ScanSink& sink) override {
    ++calls_->scans;
    ++calls_->local_scans;
    if (const auto* pushed = scan.operation.if_collection()) {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.scan_conditions.push_back(pushed->condition.to_string());
    }
    if (settings_->scan_error) co_return std::unexpected(*settings_->scan_error);
    std::size_t sent = 0;
    for (const auto& doc : settings_->documents) {
      if (settings_->scan_error_after && sent == settings_->scan_error_after->first) {
        co_return std::unexpected(settings_->scan_error_after->second);
      }
      if (settings_->scan_into_gate) {
        auto permit = co_await settings_->scan_into_gate->acquire(1);
        if (permit) permit->forget();
      }
      ++sent;
      if (settings_->rows_in_place && sink.tests_in_place()) {
        InPlace row(doc, settings_->is_damaged(doc));
        if (!sink.accept_stored(row)) co_return std::expected<void, errors::Error>{};
        continue;
      }
      if (settings_->is_damaged(doc)) continue;
      if (!sink.accept(value::ScanItem::materialised(doc))) co_return std::expected<void, errors::Error>{};
    }
    if (settings_->scan_error_after && sent == settings_->scan_error_after->first) {
      co_return std::unexpected(settings_->scan_error_after->second);
    }
    co_return std::expected<void, errors::Error>{};
  }

  runtime::Task<std::expected<std::vector<value::ScanItem>, errors::Error>> get_by_id(
      std::vector<types::Value> ids) override {
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.get_by_id_calls.push_back(ids);
    }
    // ---- scan operators ----
    if (settings_->get_by_id_gate) {
      auto permit = co_await settings_->get_by_id_gate->acquire(1);
      if (permit) permit->forget();
    }
    // ---- end scan operators ----
    if (settings_->get_by_id_error) co_return std::unexpected(*settings_->get_by_id_error);
    std::vector<value::ScanItem> out;
    for (const auto& id : ids) {
      for (const auto& doc : settings_->documents) {
        const auto* object = doc.if_object();
        if (object == nullptr) continue;
        auto it = object->find("_id");
        if (it != object->end() && it->second == id) {
          out.push_back(value::ScanItem::materialised(doc));
          break;
        }
      }
    }
    co_return out;
  }

  runtime::Task<std::expected<InsertOutcome, errors::Error>> insert(
      std::map<types::DocumentId, zql_shared::MapMutators> documents, resolver::modification::ConflictStrategy strategy,
      bool with_rows) override {
    if (!settings_->writable) co_return co_await CollectionAccess::insert(std::move(documents), strategy, with_rows);
    if (settings_->write_error) co_return std::unexpected(*settings_->write_error);
    InsertOutcome outcome;
    for (const auto& [id, fields] : documents) {
      outcome.ids.push_back(id);
      if (with_rows) {
        outcome.rows.push_back(value::Item::from_object_with_id(id, types::Value::Object{{"_id", id.to_value()}}));
      }
    }
    outcome.warnings = settings_->insert_warnings;
    outcome.warnings_not_listed = settings_->insert_warnings_not_listed;
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.inserts.push_back(std::move(documents));
      calls_->writes.insert_strategies.push_back(strategy);
      calls_->writes.insert_with_rows.push_back(with_rows);
    }
    co_return outcome;
  }

  runtime::Task<std::expected<std::vector<value::Item>, errors::Error>> update(
      std::vector<std::pair<value::Item, zql_shared::MapMutators>> rows, bool with_rows) override {
    if (!settings_->writable) co_return co_await CollectionAccess::update(std::move(rows), with_rows);
    if (settings_->write_error) co_return std::unexpected(*settings_->write_error);
    std::vector<value::Item> out;
    for (const auto& [row, fields] : rows) out.push_back(with_rows ? row : value::Item::new_id_only(row.id()));
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.updates.push_back(std::move(rows));
      calls_->writes.update_with_rows.push_back(with_rows);
    }
    co_return out;
  }

  runtime::Task<std::expected<RemoveOutcome, errors::Error>> remove(std::vector<types::DocumentId> ids,
                                                                    zql_shared::ast::RemoveMode mode) override {
    if (!settings_->writable) co_return co_await CollectionAccess::remove(std::move(ids), mode);
    if (settings_->write_error) co_return std::unexpected(*settings_->write_error);
    RemoveOutcome outcome{settings_->removed_ids.value_or(ids), settings_->remove_warnings};
    {
      std::lock_guard lock(calls_->writes_mutex);
      calls_->writes.removes.emplace_back(std::move(ids), mode);
    }
    co_return outcome;
  }

 private:
  std::shared_ptr<const FakeCollection> settings_;
  std::shared_ptr<FakeCalls> calls_;
};

// ---- Remote nodes (remote query scan, remote remove) ----

// What a fake remote node answers for one node URL.
struct FakeRemoteReply {
  // Each id of the call's "ids" argument comes back first as {"_id": id}, as a node that
  // removed them answers.
  bool echo_ids = false;
  // Then these, as materialised scan items.
  std::vector<types::Value> rows;
  std::optional<errors::Error> open_error;
  // Failure after that many rows were sent.
  std::optional<std::pair<std::size_t, errors::Error>> error_after;
};

struct FakeRemoteCall {
  std::string request_id;
  access::ScanDescriptor scan;
};

// A datasource's access to remote nodes; a node URL without a reply answers no rows.
class FakeRemoteNode final : public RemoteNodeAccess {
 public:
  explicit FakeRemoteNode(std::shared_ptr<FakeCalls> calls) : calls_(std::move(calls)) {}

  std::map<std::string, FakeRemoteReply, std::less<>> replies;
  // Calls received, in order.
  std::vector<FakeRemoteCall> calls;

  runtime::Task<std::expected<ScanReceiverPtr, errors::Error>> execute_remote(
      std::string request_id, const access::ScanDescriptor& scan) override {
    calls.push_back(FakeRemoteCall{request_id, scan});
    const auto* remote = scan.operation.if_remote_query();
    FakeRemoteReply reply;
    if (remote != nullptr) {
      if (auto it = replies.find(remote->node); it != replies.end()) reply = it->second;
    }
    if (reply.open_error) co_return std::unexpected(*reply.open_error);
    std::vector<value::ScanItem> rows;
    if (reply.echo_ids && remote != nullptr) {
      if (auto ids = remote->args.find("ids"); ids != remote->args.end() && ids->second.if_array() != nullptr) {
        for (const auto& id : *ids->second.if_array()) {
          rows.push_back(value::ScanItem::materialised(types::Value(types::Value::Object{{"_id", id}})));
        }
      }
    }
    for (const auto& row : reply.rows) rows.push_back(value::ScanItem::materialised(row));
    co_return detail::fake_stream<value::ScanItem>(std::move(rows), 4, reply.error_after, calls_);
  }

 private:
  std::shared_ptr<FakeCalls> calls_;
};

// ---- end of remote nodes ----

class FakeDatasource final : public Datasource {
 public:
  FakeDatasource(std::string name, std::shared_ptr<FakeCalls> calls) : name_(std::move(name)), calls_(std::move(calls)) {}

  // The settings of a collection, added with the defaults on first use.
  FakeCollection& collection(const std::string& name) {
    auto& slot = collections_[name];
    if (!slot) slot = std::make_shared<FakeCollection>();
    return *slot;
  }

  // Remote nodes: the datasource offers remote query access once a test asks for it.
  FakeRemoteNode& remote_node() {
    if (!remote_) remote_ = std::make_shared<FakeRemoteNode>(calls_);
    return *remote_;
  }
  std::shared_ptr<RemoteNodeAccess> to_remote_query_access() const override { return remote_; }

  // The collections a test set up, by name.
  runtime::Task<std::expected<std::vector<std::string>, errors::Error>> list_collections() const override {
    std::vector<std::string> names;
    for (const auto& [name, settings] : collections_) names.push_back(name);
    co_return names;
  }
  runtime::Task<std::expected<bool, errors::Error>> is_collection(std::string name) const override {
    co_return collections_.contains(name);
  }

  std::expected<std::shared_ptr<const CollectionDescriptor>, zql_shared::EvalError> collection_descriptor(
      const resolver::collection::Collection& collection) const override {
    ++calls_->descriptors;
    auto settings = settings_of(collection.name);
    if (settings->descriptor_error) return std::unexpected(*settings->descriptor_error);
    return std::make_shared<const FakeCollectionDescriptor>(name_, collection.name, std::move(settings));
  }

  std::expected<std::shared_ptr<CollectionAccess>, zql_shared::EvalError> collection_access(
      const std::shared_ptr<const CollectionDescriptor>& descriptor) const override {
    ++calls_->accesses;
    const auto* fake = dynamic_cast<const FakeCollectionDescriptor*>(descriptor.get());
    if (fake == nullptr) {
      return std::unexpected(zql_shared::EvalError::internal_execution_error("not a descriptor of this datasource"));
    }
    auto settings = settings_of(fake->name());
    if (settings->access_error) return std::unexpected(*settings->access_error);
    return std::make_shared<FakeCollectionAccess>(std::move(settings), calls_);
  }

 private:
  std::shared_ptr<const FakeCollection> settings_of(const std::string& name) const {
    auto it = collections_.find(name);
    if (it != collections_.end()) return it->second;
    return std::make_shared<const FakeCollection>();
  }

  std::string name_;
  std::shared_ptr<FakeCalls> calls_;
  std::map<std::string, std::shared_ptr<FakeCollection>, std::less<>> collections_;
  std::shared_ptr<FakeRemoteNode> remote_;
};

class FakeStoreAccess final : public StoreAccess {
 public:
  explicit FakeStoreAccess(flags::FeatureFlags flags = flags::FeatureFlags(flags::FeatureFlags::kLenientTypes | flags::FeatureFlags::kJoins))
      : flags_(flags), current_flags_(flags) {
    add_datasource("default");
  }

  FakeDatasource& add_datasource(const std::string& name) {
    auto& slot = datasources_[name];
    if (!slot) slot = std::make_shared<FakeDatasource>(name, calls_);
    return *slot;
  }
  // The settings of a collection of a datasource, both added on first use.
  FakeCollection& collection(const std::string& datasource, const std::string& name) {
    return add_datasource(datasource).collection(name);
  }
  FakeCollection& collection(const std::string& name) { return collection("default", name); }
  // An index on a collection (its collection name is set to the collection's).
  void add_index(const std::string& datasource, const std::string& name, zql_shared::IndexDescriptor index) {
    index.collection = name;
    collection(datasource, name).indexes.push_back(std::move(index));
  }

  void set_remote_nodes(std::vector<std::string> nodes) { remote_nodes_ = std::move(nodes); }
  void set_feature_flags(flags::FeatureFlags flags) { flags_ = current_flags_ = flags; }
  // Flags that changed since the store access was made.
  void set_current_feature_flags(flags::FeatureFlags flags) { current_flags_ = flags; }
  void set_live_query_observer(bool observer) { observer_ = observer; }

  const FakeCalls& calls() const noexcept { return *calls_; }
  FakeCalls& calls() noexcept { return *calls_; }

  std::shared_ptr<const Datasource> datasource(std::string_view name) const override {
    auto it = datasources_.find(name);
    if (it == datasources_.end()) return nullptr;
    return it->second;
  }
  runtime::Task<std::vector<std::string>> remote_nodes() const override { co_return remote_nodes_; }
  flags::FeatureFlags feature_flags() const override { return flags_; }
  flags::FeatureFlags current_feature_flags() const override { return current_flags_; }
  bool is_live_query_observer() const override { return observer_; }

 private:
  flags::FeatureFlags flags_;
  flags::FeatureFlags current_flags_;
  bool observer_ = false;
  std::vector<std::string> remote_nodes_;
  std::shared_ptr<FakeCalls> calls_ = std::make_shared<FakeCalls>();
  std::map<std::string, std::shared_ptr<FakeDatasource>, std::less<>> datasources_;
};

}  // namespace zelto::zql::access::testing
