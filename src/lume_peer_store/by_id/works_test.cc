// The works that statements run on the write transaction registered under an id: writes of
// statements and collection accesses, reads, scans, index definitions, the works of remote
// statements, ids that name no write transaction, and works of one transaction running at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "lume_peer_store/by_id/reading_works.h"
#include "lume_peer_store/by_id/remote_query_works.h"
#include "lume_peer_store/by_id/writing_works.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/tables/store_caches.h"
#include "runtime/runtime.h"
#include "time/backend.h"
#include "zql/exchange/async_exchange.h"

namespace zelto::lume_peer_store::by_id::works_test {
namespace {

using namespace ::zelto::lume_peer_store::testing;
using store::error::Error;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;
using types::DocumentId;
using types::Value;
using zql::exchange::SendOutcome;
using zql::value::ScanItem;
using Strategy = zql::resolver::modification::ConflictStrategy;

// Runs statement works on a write transaction registered by id and checks what they answer, what
// the transaction then holds and what a reader finds after the commit. A work is an object that
// carries its inputs; with_write_transaction_with_id finds the record and runs the work on it.
// Results are therefore often nested: the outer one says whether the id was found, the inner one
// how the work went. Some write results also carry a guard that keeps the operation hint set while
// it lives. Seed data is committed through a transaction of its own before the tested one opens,
// as there is one writer at a time.
runtime::Task<void> pause() { (void)co_await time::delay_for(std::chrono::milliseconds(2)).wait(); }

// A mutation of one field, built afresh on each call so that it can be moved into a work.
zql_shared::MapMutators set_x(std::uint64_t x) {
  zql_shared::MapMutators out;
  out.emplace("x", zql_shared::Mutator{zql_shared::mutators::SetValue{Value::u64(x)}});
  return out;
}

// The result is keyed by id, so the order of the list is lost: {{"b", 2}, {"a", 1}} is written
// with "a" first. Expectations on returned ids and rows rely on this.
MutationsById documents(std::initializer_list<std::pair<const char*, std::uint64_t>> docs) {
  MutationsById out;
  for (auto& [id, x] : docs) out.emplace(string_id(id), set_x(x));
  return out;
}

// `order_by` is a view, so the caller's array must live at least through this call. A text that
// does not compile fails the test and is shown in the failure.
StoreQuery query(std::string_view text, std::optional<std::uint64_t> limit = std::nullopt,
                 std::span<const ql_compat::OrderByText> order_by = {}) {
  auto q = StoreQuery::compile_old_builder_query(ql_compat::QueryRef{text, order_by, limit, 0});
  EXPECT_TRUE(q.has_value()) << text;
  return std::move(*q);
}

// The text of a string id, unquoted.
std::string text(const DocumentId& id) {
  // An id that is not a string falls back to its general text form.
  auto value = id.to_value();
  return value.if_string() ? *value.if_string() : id.to_string();
}

// Keeps the order of the ids, which several tests check on purpose.
std::vector<std::string> texts(const std::vector<DocumentId>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(text(id));
  return out;
}

// "id:x" of a scan item's document.
std::string describe_item(const ScanItem& item) {
  const auto* doc = item.if_document();
  if (doc == nullptr) return "materialised";
  // describe gives text such as "live:3"; dropping the five characters of "live:" leaves "3", so
  // the item with id "c" becomes "c:3".
  return text(doc->id) + ":" + describe(store::document::Document(doc->id, doc->document)).substr(5);
}

// What a scan sent, batch by batch. The exchange stops after `stop_after` batches.
struct ScanLog {
  // Kept as batches and not as one flat list, because the sizes in which a scan sends are part of
  // what is tested.
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> errors;
  // A count and not a flag, so that a sender closed twice can be told from one closed once.
  int closes = 0;
  // The default is never reached in practice, 1 stops after the first batch, and 0 counts as
  // stopped from the start.
  std::size_t stop_after = SIZE_MAX;
};

// A sender that writes into a log the test keeps: the scan releases its sender when it ends.
class RecordingSender final : public ScanSender<std::string> {
 public:
  // The log is shared because a work takes the sender and destroys it, while the test still has to
  // read what was sent.
  explicit RecordingSender(std::shared_ptr<ScanLog> log) : log_(std::move(log)) {}

  // Forwards the row as a batch of one. A scan that sends row by row therefore shows up in the log
  // as batches of size one.
  runtime::Task<SendOutcome> send(ScanItem row) override {
    std::vector<ScanItem> rows;
    rows.push_back(std::move(row));
    co_return co_await send_batch(std::move(rows));
  }
  runtime::Task<zql::exchange::ErrorResult<std::string>> error(std::string err) override {
    // Only recorded, so a test that expects a clean scan must check that `errors` is empty.
    log_->errors.push_back(std::move(err));
    co_return zql::exchange::ErrorResult<std::string>{};
  }
  void close() override { ++log_->closes; }
  bool is_closed() const override { return log_->closes > 0; }
  // With the limit at 0 the comparison in is_stopped holds for any number of batches, so the
  // sender stays stopped for good.
  void stop() override { log_->stop_after = 0; }
  bool is_stopped() const override { return log_->batches.size() >= log_->stop_after; }
  std::unique_ptr<zql::exchange::Controller> controller() const override { return nullptr; }
  std::size_t heartbeat_yields() const override { return 0; }
  std::size_t yields() const override { return 0; }
  runtime::Task<SendOutcome> send_batch(std::vector<ScanItem> rows) override {
    // Tested before the batch is recorded. With stop_after at 1 the first batch finds 0 logged and
    // goes in; the second finds 1, gets Stopped and leaves no trace.
    if (is_stopped()) co_return SendOutcome::Stopped;
    std::vector<std::string> batch;
    for (const auto& row : rows) batch.push_back(describe_item(row));
    log_->batches.push_back(std::move(batch));
    co_return SendOutcome::Delivered;
  }
  // Resetting does nothing here, so the log keeps what was sent from the first batch on.
  bool maybe_reset() override { return false; }
  void reset() override {}

 private:
  std::shared_ptr<ScanLog> log_;
};

// Turns a store error into the error type of the exchange, which is plain text in these tests. The
// scans take it as a template argument.
struct StoreErrorText {
  std::string operator()(const Error& e) const { return e.message(); }
};

class WorksTest : public StoreTest {
 protected:
  // Retains the store anew for each handle; registrations belong to the store, so it does not
  // matter which handle opened a transaction.
  StoreTransactionHandle handle() { return StoreTransactionHandle(store().retain()); }

  th::RegisteredIds open_write() {
    auto ids = run(handle().write_transaction_returning_id(WriteTransactionContext(TxnOriginator::user(), "zql")));
    EXPECT_TRUE(ids.has_value());
    return *ids;
  }
  // Checks the outcome itself, so tests can end a transaction in one step and go on to read what
  // was committed.
  void commit(const th::RegisteredIds& w) { EXPECT_TRUE(run(handle().write_transaction_commit(w.id)).has_value()); }

  // The operation hint of the registered transaction, as the write-admission diagnostics see it.
  std::optional<std::string> hint_of(const th::RegisteredIds& w) {
    // Runs as a work of its own and takes only a read guard, so asking for the hint does not
    // change it.
    auto hint = run(handle().with_write_transaction_with_id(
        w.id, [](WriteRecord& record) -> runtime::Task<std::optional<std::string>> {
          auto txn = co_await record.transaction.read();
          co_return txn->context()->current_operation_hint();
        }));
    EXPECT_TRUE(hint.has_value());
    // Folds "id not found" into "no hint" for the return value; the check before it has already
    // failed the test in that case.
    return hint.value_or(std::nullopt);
  }

  // "id:x" of each committed live document of the collection, in key order.
  std::vector<std::string> committed(std::string name) {
    // A new read transaction sees committed state only, so this must be called after the commit
    // whose effect is to be checked.
    auto txn = read_txn();
    auto docs = run(collection(std::move(name)).documents(txn));
    EXPECT_TRUE(docs.has_value());
    auto all = run(docs->collect());
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> out;
    // Drops the "live:" prefix in the same way as describe_item, so both give the same text for a
    // document.
    for (auto& d : *all) out.push_back(text(d.id()) + ":" + describe(d).substr(5));
    return out;
  }

  // Opens and commits its own write transaction, so it must run before the test opens one.
  // Strategy::Fail turns a seed over an existing id into a test failure instead of a silent
  // change.
  void seed(std::initializer_list<std::pair<const char*, std::uint64_t>> docs, std::string name = "items") {
    const auto w = open_write();
    auto written = run(handle().with_write_transaction_with_id(
        w.id, InsertStatement{collection(name), crdt::CRDTVersion::V6, Strategy::Fail, documents(docs)}));
    ASSERT_TRUE(written.has_value() && written->has_value());
    commit(w);
  }

  // The name given here is the one under which a returned row lists its part; it need not be the
  // name of the collection.
  ItemContext context(std::string name = "items") { return ItemContext{std::move(name), nullptr, {}}; }
};

// ---------------------------------------------------------------- writing works

TEST_P(WorksTest, StatementsWriteThroughTheRegisteredTransactionUnderTheirHints) {
  seed({{"c", 3}});
  const auto w = open_write();
  auto h = handle();
  {
    auto ids = run(h.with_write_transaction_with_id(
        w.id, InsertStatement{collection("items"), crdt::CRDTVersion::V6, Strategy::Fail, documents({{"b", 2}, {"a", 1}})}));
    ASSERT_TRUE(ids.has_value() && ids->has_value());
    // Listed as b, a but answered as a, b, because the documents travel in a container ordered by
    // id.
    EXPECT_EQ(texts((*ids)->ids), (std::vector<std::string>{"a", "b"}));
    // The hint lasts until the caller drops the guard it was handed; a work meanwhile leaves it
    // in place and gets no guard of its own.
    EXPECT_EQ(hint_of(w), "insert");
    // Names no ids, so no document changes and just the handling of the hint is exercised.
    auto nested = run(h.with_write_transaction_with_id(w.id, CollectionRemove{collection("items"), {}, true}));
    ASSERT_TRUE(nested.has_value() && nested->has_value());
    EXPECT_FALSE((*nested)->hint.has_value());
    EXPECT_EQ(hint_of(w), "insert");
  }
  // The block above has ended and taken `ids` with its guard along, which clears the hint.
  EXPECT_EQ(hint_of(w), std::nullopt);
  {
    // Selected in the query's order and limit, all before the first write.
    const ql_compat::OrderByText by_x[] = {{"x", types::QuerySortDirection::Descending}};
    // The documents are now a:1, b:2 and c:3. The filter keeps b and c, and descending x puts c
    // (3) before b (2). Both become 7, and the ids come back in the order of the query, not by id.
    auto ids = run(h.with_write_transaction_with_id(
        w.id, UpdateStatement{collection("items"), crdt::CRDTVersion::V6, query("x >= 2", 2, by_x), set_x(7)}));
    ASSERT_TRUE(ids.has_value() && ids->has_value());
    EXPECT_EQ(texts((*ids)->ids), (std::vector<std::string>{"c", "b"}));
    EXPECT_EQ(hint_of(w), "update");
  }
  {
    // A statement that matches nothing still succeeds, and still hands out a guard with its hint.
    auto none = run(h.with_write_transaction_with_id(
        w.id, UpdateStatement{collection("items"), crdt::CRDTVersion::V6, query("x == 100"), set_x(0)}));
    ASSERT_TRUE(none.has_value() && none->has_value());
    EXPECT_TRUE((*none)->ids.empty());
    EXPECT_EQ(hint_of(w), "update");
  }
  // The state is now a:1, b:7, c:7. The first round deletes with "x == 7" and limit 1, which takes
  // b and leaves c; the second evicts a. `ids` dies at the end of each round, so the next
  // statement can set its own hint.
  for (bool evict : {false, true}) {
    auto ids = run(h.with_write_transaction_with_id(
        w.id, RemoveStatement{collection("items"), query(evict ? "x == 1" : "x == 7", 1), evict}));
    ASSERT_TRUE(ids.has_value() && ids->has_value());
    EXPECT_EQ(texts((*ids)->ids), std::vector<std::string>{evict ? "a" : "b"});
    EXPECT_EQ(hint_of(w), evict ? "evict" : "delete");
  }
  commit(w);
  EXPECT_EQ(committed("items"), (std::vector<std::string>{"c:7"}));
  // "b" was tombstoned, "a" evicted without a trace.
  auto txn = read_txn();
  // get_with_tombstone tells the two removals apart: a deleted document is still found as a
  // tombstone, an evicted one is not found at all.
  EXPECT_TRUE(run(collection("items").get_with_tombstone(txn, string_id("b")))->has_value());
  EXPECT_FALSE(run(collection("items").get_with_tombstone(txn, string_id("a")))->has_value());
}

TEST_P(WorksTest, CollectionAccessWritesAnswerRows) {
  seed({{"a", 1}, {"b", 2}});
  const auto w = open_write();
  auto h = handle();
  // Under InsertIfAbsent an existing id is passed over without an error. Here a keeps x = 1 and
  // only n and m are written.
  auto inserted = run(h.with_write_transaction_with_id(
      w.id, CollectionInsert{collection("items"), crdt::CRDTVersion::V6, Strategy::InsertIfAbsent,
                             documents({{"a", 9}, {"n", 5}, {"m", 4}}), context("alias")}));
  ASSERT_TRUE(inserted.has_value() && inserted->has_value());
  ASSERT_EQ((*inserted)->rows.size(), 2u);  // "a" exists and stays as it is
  // Rows follow the ids, so m comes before n although n was listed first.
  EXPECT_EQ(text((*inserted)->rows[0].id()), "m");
  // The part carries the name from the context, "alias", and not the collection's name "items".
  EXPECT_EQ((*inserted)->rows[1].parts().front().first, "alias");
  EXPECT_TRUE((*inserted)->warnings.empty());
  EXPECT_EQ((*inserted)->warnings_not_listed, 0u);
  // `inserted` is still alive here, so this shows that the access form of insert leaves no hint
  // behind, unlike InsertStatement above.
  EXPECT_EQ(hint_of(w), std::nullopt);

  // An update without entries is a success with no rows, not an error.
  auto none = run(h.with_write_transaction_with_id(
      w.id, CollectionUpdate{collection("items"), crdt::CRDTVersion::V6, {}, context()}));
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_TRUE((*none)->empty());

  std::vector<std::pair<Document, zql_shared::MapMutators>> entries;
  {
    // Read through a separate transaction, which sees the seeded a and b but nothing of the open
    // write transaction. The block ends it before the update runs.
    auto txn = read_txn();
    // Listed as b, a on purpose: entries are a vector, so their order has to survive into the
    // answer.
    for (const char* id : {"b", "a"}) entries.emplace_back(**run(collection("items").get(txn, string_id(id))), set_x(8));
  }
  auto updated = run(h.with_write_transaction_with_id(
      w.id, CollectionUpdate{collection("items"), crdt::CRDTVersion::V6, std::move(entries), context()}));
  ASSERT_TRUE(updated.has_value() && updated->has_value());
  ASSERT_EQ((*updated)->size(), 2u);
  EXPECT_EQ(text((*updated)->at(0).id()), "b");
  EXPECT_EQ(text((*updated)->at(1).id()), "a");

  // n was inserted earlier in this same transaction and can be removed before any commit. zz does
  // not exist and is just missing from the returned ids.
  auto removed = run(h.with_write_transaction_with_id(
      w.id, CollectionRemove{collection("items"), {string_id("n"), string_id("zz")}, false}));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  EXPECT_EQ(texts((*removed)->ids), std::vector<std::string>{"n"});
  EXPECT_EQ(hint_of(w), "delete");
  // Ends the hint by hand, since `removed` itself lives on to the end of the test.
  removed->value().hint.reset();
  commit(w);
  // a and b hold 8 from the update, m holds its inserted 4, and n is gone. The 9 offered for a
  // never shows, as that insert was passed over.
  EXPECT_EQ(committed("items"), (std::vector<std::string>{"a:8", "b:8", "m:4"}));
}

TEST_P(WorksTest, IndexDefinitionsAndTraceRequests) {
  seed({{"a", 1}});
  const auto w = open_write();
  auto h = handle();
  zql_shared::IndexKey key{zql_shared::IndexPath::top_level("x"), zql_shared::QuerySortDirection::Ascending, true};
  // The outer result must succeed on both backends, since the id is registered; only the inner one
  // depends on whether the backend can keep an index.
  auto created = run(h.with_write_transaction_with_id(w.id, CreateIndex{store().retain(), "by_x", "items", {key}}));
  ASSERT_TRUE(created.has_value());
  if (GetParam() == BackendKind::Sqlite) {
    EXPECT_TRUE(created->has_value()) << created->error().message();
  } else {
    EXPECT_FALSE(created->has_value());  // the in-memory backend has no index tables
  }
  // Dropping an index that does not exist is an error of the work alone. The transaction stays
  // usable, as the trace request and the commit after it show.
  auto dropped = run(h.with_write_transaction_with_id(w.id, DropIndex{store().retain(), "nope", "items"}));
  ASSERT_TRUE(dropped.has_value());
  ASSERT_FALSE(dropped->has_value());
  EXPECT_TRUE(dropped->error().message().starts_with("Database error: ")) << dropped->error().message();
  // Neither index work left a hint, whether it succeeded or failed.
  EXPECT_EQ(hint_of(w), std::nullopt);

  auto traced = run(h.with_write_transaction_with_id(w.id, TraceRequestWork{propagation::TraceRequest{"items", {}, 2}}));
  EXPECT_TRUE(traced.has_value());
  commit(w);
}

// ---------------------------------------------------------------- ids that name no write transaction

TEST_P(WorksTest, WorksOnIdsThatNameNoWriteTransactionNeverRun) {
  auto h = handle();
  // Read transactions have ids of the same type but a registry of their own, so this id is valid
  // and still must not be found as a write transaction.
  auto read = run(h.read_transaction_returning_id(nullptr));
  ASSERT_TRUE(read.has_value());
  // Committed before the cases run, so its id was once good and is now as unknown as a made-up
  // one.
  const auto finished = open_write();
  commit(finished);
  struct Case {
    const char* what;
    th::Uuid id;
  };
  const Case cases[] = {{"unknown id", th::new_v4_uuid()}, {"a read transaction's id", read->id},
                        {"a committed transaction's id", finished.id}};
  // First with an empty slot, then with another transaction in it. The refusal must be the same
  // for each case except for its end, "None" or "Some(<id>)".
  for (bool registered : {false, true}) {
    std::optional<th::RegisteredIds> other;
    if (registered) other = open_write();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (registered ? " beside a registered one" : ""));
      const std::string expected = "No active write transaction found with id " + store::error::uuid_text(c.id) +
                                   ". Active write transaction id: " +
                                   (other ? "Some(" + store::error::uuid_text(other->id) + ")" : "None");
      auto insert = run(h.with_write_transaction_with_id(
          c.id, InsertStatement{collection("items"), crdt::CRDTVersion::V6, Strategy::Fail, documents({{"a", 1}})}));
      ASSERT_FALSE(insert.has_value());
      EXPECT_EQ(insert.error().message(), expected);
      EXPECT_EQ(run(h.with_write_transaction_with_id(c.id, CollectionCount{"items"})).error().message(), expected);

      // The scan's sender stays with the caller, the index scan's one-shot is released empty.
      auto log = std::make_shared<ScanLog>();
      // The scan gets a reference to this pointer and takes the sender out only once it runs. A
      // refused scan must leave it in place, so that the caller can still use it.
      std::unique_ptr<ScanSender<std::string>> sender = std::make_unique<RecordingSender>(log);
      EXPECT_FALSE(run(h.with_write_transaction_with_id(
                           c.id, CollectionScan<std::string, StoreErrorText>{collection("items"), std::nullopt,
                                                                             10, 0, context(), sender, {}}))
                       .has_value());
      EXPECT_NE(sender, nullptr);
      // Not closed either: a refusal does not end the exchange on the caller's behalf.
      EXPECT_EQ(log->closes, 0);
      auto [started, started_rx] = runtime::oneshot::channel<Error>();
      auto entries = zql::exchange::make_async_exchange<zql::access::IndexEntry, std::string>(4, 4);
      // `started` is moved into the work, so it goes away together with the refused work and
      // nothing is ever sent on it.
      EXPECT_FALSE(run(h.with_write_transaction_with_id(
                           c.id, IndexScan<std::string>{store().retain(), {}, {}, *entries.sender, std::move(started)}))
                       .has_value());
      // The receiver sees a closed channel and no error value. The same outcome also follows a
      // scan that started, so the caller must look at the result of the call to learn of a
      // refusal.
      EXPECT_EQ(started_rx.try_recv().error(), make_error_code(runtime::Errc::closed));
    }
    if (other) {
      // Ended within the round, as it holds the write admission that later tests of the store
      // would need.
      EXPECT_TRUE(run(h.write_transaction_rollback(other->id)).has_value());
    }
  }
  // The inserts tried above were addressed to other ids; finding nothing shows that none of them
  // ran on the registered transaction either.
  EXPECT_TRUE(committed("items").empty());
  EXPECT_TRUE(h.read_transaction_rollback(read->id).has_value());
}

// ---------------------------------------------------------------- reading works

TEST_P(WorksTest, ReadingWorksSeeTheTransactionsOwnWrites) {
  seed({{"a", 1}, {"b", 2}}, "old");
  const auto w = open_write();
  auto h = handle();
  // Left uncommitted on purpose, so the works below can be checked for whether they see the
  // transaction's own writes.
  auto written = run(h.with_write_transaction_with_id(
      w.id, InsertStatement{collection("new"), crdt::CRDTVersion::V6, Strategy::Fail, documents({{"n", 1}})}));
  ASSERT_TRUE(written.has_value() && written->has_value());
  written->value().hint.reset();

  auto collections = collection("__collections");
  // Takes the name by value and builds a new work for each call, since a work is used up by
  // running it.
  auto is = [&](std::string name) { return run(h.with_write_transaction_with_id(w.id, IsCollection{collections, name})); };
  EXPECT_TRUE(is("old")->value());
  // A collection exists for statements once a commit recorded it.
  EXPECT_FALSE(is("new")->value());
  // A name of 300 characters is refused with an inner error. It is not answered with "no such
  // collection".
  auto too_long = is(std::string(300, 'x'));
  ASSERT_TRUE(too_long.has_value() && !too_long->has_value());
  EXPECT_EQ(too_long->error().kind(), Error::Kind::OtherError);

  auto listed = run(h.with_write_transaction_with_id(w.id, ListCollections{collections}));
  ASSERT_TRUE(listed.has_value() && listed->has_value());
  // "new" is missing although it already holds a document in this transaction, because listing
  // goes by what commits have recorded.
  EXPECT_EQ(**listed, std::vector<std::string>{"old"});

  EXPECT_EQ(run(h.with_write_transaction_with_id(w.id, CollectionCount{"old"}))->value(), 2u);
  // Counting looks at the transaction's own data, so it finds the document in "new" that the
  // listing does not show.
  EXPECT_EQ(run(h.with_write_transaction_with_id(w.id, CollectionCount{"new"}))->value(), 1u);
  // A collection that was never written counts as empty and is not an error.
  EXPECT_EQ(run(h.with_write_transaction_with_id(w.id, CollectionCount{"never"}))->value(), 0u);

  DocumentsById found;
  // The documents are put into the caller's `found`, which must outlive the run; the result itself
  // only tells of success.
  auto got = run(h.with_write_transaction_with_id(
      w.id, GetById{collection("old"), {string_id("b"), string_id("zz"), string_id("a")}, found}));
  ASSERT_TRUE(got.has_value() && got->has_value());
  std::vector<std::string> keys;
  for (const auto& [key, doc] : found) keys.push_back(*key.value.if_string() + ":" + describe(doc));
  // Asked for as b, zz, a. The missing zz is left out without an error, and the container gives
  // the rest back in order of id.
  EXPECT_EQ(keys, (std::vector<std::string>{"a:live:1", "b:live:2"}));

  // The remote form returns its container instead of filling one of the caller's, and holds items
  // ready to be sent.
  auto remote = run(h.with_write_transaction_with_id(
      w.id, RemoteGetById{collection("old"), {string_id("b"), string_id("a")}, context("o")}));
  ASSERT_TRUE(remote.has_value() && remote->has_value());
  std::vector<std::string> items;
  for (const auto& [key, item] : **remote) items.push_back(describe_item(item));
  EXPECT_EQ(items, (std::vector<std::string>{"a:1", "b:2"}));

  commit(w);
  // Needs the commit before it, both for the write admission and because it is the commit that
  // records "new" as a collection.
  auto again = open_write();
  EXPECT_TRUE(run(h.with_write_transaction_with_id(again.id, IsCollection{collections, "new"}))->value());
  EXPECT_TRUE(run(h.write_transaction_rollback(again.id)).has_value());
}

TEST_P(WorksTest, CollectionScanSendsBatchesWithinOffsetAndLimit) {
  {
    const auto w = open_write();
    MutationsById docs;
    // The ids run from d00 to d69. The padding to two digits makes key order equal to number
    // order, so that an offset of 5 starts at d05.
    for (int i = 0; i < 70; ++i) docs.emplace(string_id(fmt::format("d{:02}", i)), set_x(i));
    auto written = run(handle().with_write_transaction_with_id(
        w.id, InsertStatement{collection("items"), crdt::CRDTVersion::V6, Strategy::Fail, std::move(docs)}));
    ASSERT_TRUE(written.has_value() && written->has_value());
    commit(w);
  }
  struct Case {
    std::uint64_t offset, limit;
    std::optional<std::string> filter;
    std::size_t stop_after;
    std::vector<std::size_t> batches;
    std::string first;
  };
  constexpr auto kAll = std::numeric_limits<std::uint64_t>::max();
  // Batches hold at most 64 documents. All 70 give 64 and 6; an offset of 5 leaves 65, so 64 and
  // 1; a limit of 65 gives the same split. "x >= 60" keeps 60 to 69, which is ten. An offset of 80
  // lies past the end and, like a limit of 0, sends no batch at all.
  const Case cases[] = {
      {2, 3, std::nullopt, SIZE_MAX, {3}, "d02:2"},
      {0, 64, std::nullopt, SIZE_MAX, {64}, "d00:0"},
      {0, 65, std::nullopt, SIZE_MAX, {64, 1}, "d00:0"},
      {0, kAll, std::nullopt, SIZE_MAX, {64, 6}, "d00:0"},
      {5, kAll, std::nullopt, SIZE_MAX, {64, 1}, "d05:5"},  // limit + offset saturates
      {3, 0, std::nullopt, SIZE_MAX, {}, ""},
      {80, 5, std::nullopt, SIZE_MAX, {}, ""},
      {0, kAll, "x >= 60", SIZE_MAX, {10}, "d60:60"},
      {0, kAll, std::nullopt, 1, {64}, "d00:0"},  // stopped after the first batch
  };
  // One transaction serves all the cases, because a scan changes nothing in it.
  const auto w = open_write();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " limit " << c.limit);
    auto seen = std::make_shared<ScanLog>();
    seen->stop_after = c.stop_after;
    std::unique_ptr<ScanSender<std::string>> slot = std::make_unique<RecordingSender>(seen);
    // Left empty when the case has no filter, in which case the scan walks the whole collection.
    std::optional<StoreQuery> q;
    if (c.filter) q = query(*c.filter);
    auto ran = run(handle().with_write_transaction_with_id(
        w.id, CollectionScan<std::string, StoreErrorText>{collection("items"), q, c.limit, c.offset, context(), slot, {}}));
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(slot, nullptr);  // taken by the work
    // Compares sizes first; the contents are then checked by the first document alone, which is
    // enough to show that the offset was applied.
    std::vector<std::size_t> sizes;
    for (const auto& b : seen->batches) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.batches);
    // Cases without a batch have no first document to look at; the comparison of sizes has already
    // covered them.
    if (!seen->batches.empty()) {
      EXPECT_EQ(seen->batches[0][0], c.first);
    }
    // Closed once in each case, also when nothing was sent or the receiving side stopped early. A
    // reader waiting on the exchange depends on this to finish.
    EXPECT_EQ(seen->closes, 1);
    EXPECT_TRUE(seen->errors.empty());
  }
  EXPECT_TRUE(run(handle().write_transaction_rollback(w.id)).has_value());
}

TEST_P(WorksTest, IndexScanReportsWhetherItStarted) {
  seed({{"a", 1}, {"b", 2}, {"c", 3}});
  const auto w = open_write();
  auto h = handle();
  zql_shared::IndexKey key{zql_shared::IndexPath::top_level("x"), zql_shared::QuerySortDirection::Ascending, true};
  zql_shared::IndexDescriptor index{"by_x", "items", {key}};
  // Created in the transaction that scans it and never committed, so the scan also has to see
  // index changes of its own transaction.
  if (GetParam() == BackendKind::Sqlite) {
    auto created = run(h.with_write_transaction_with_id(w.id, CreateIndex{store().retain(), "by_x", "items", {key}}));
    ASSERT_TRUE(created.has_value() && created->has_value()) << created->error().message();
  }
  // Roomier than the two entries expected, since nothing is received until the work has returned;
  // with too little room the scan would wait here for ever.
  auto entries = zql::exchange::make_async_exchange<zql::access::IndexEntry, std::string>(8, 8);
  auto [started, started_rx] = runtime::oneshot::channel<Error>();
  // From x = 2 inclusive with no upper end. Of the seeded 1, 2 and 3 this leaves b and c.
  store_backend::IndexKeySpan span;
  span.columns.emplace_back(store_backend::IndexBound::included(types::EvalValue<Value>(Value::u64(2))),
                            store_backend::IndexBound::unbounded());
  auto ran = run(h.with_write_transaction_with_id(
      w.id, IndexScan<std::string>{store().retain(), index, span, *entries.sender, std::move(started)}));
  // Succeeds on both backends, even where the scan cannot start, because that failure travels
  // through the one-shot and not through the result.
  ASSERT_TRUE(ran.has_value() && ran->has_value());
  auto start = started_rx.try_recv();
  if (GetParam() == BackendKind::InMemory) {
    // Without index tables the scan cannot start: the failure goes to the waiting caller.
    ASSERT_TRUE(start.has_value());
    EXPECT_FALSE(start->message().empty());
  } else {
    // Closed without a value means that the scan did start: the one-shot carries nothing but a
    // failure.
    EXPECT_EQ(start.error(), make_error_code(runtime::Errc::closed));
    // The work only borrowed this sender, so the test has to close it, or the loop below would
    // never end.
    entries.sender->close();
    std::vector<std::string> ids;
    run([&]() -> runtime::Task<void> {
      while (auto got = co_await entries.receiver->receive()) {
        // A received error is passed over here; it would show up as a missing entry in the
        // comparison after the loop.
        if (*got) ids.push_back(*(*got)->id.if_string() + "=" + std::to_string(*(*got)->keys.at(0).as_u64()));
      }
    }());
    EXPECT_EQ(ids, (std::vector<std::string>{"b=2", "c=3"}));
    auto listed = run(h.with_write_transaction_with_id(w.id, ListIndexes{store().retain(), "items", {}}));
    ASSERT_TRUE(listed.has_value() && listed->has_value());
    EXPECT_EQ((*listed)->size(), 1u);
    auto named = run(h.with_write_transaction_with_id(w.id, IndexByName{store().retain(), "by_x", "items"}));
    ASSERT_TRUE(named.has_value() && named->has_value() && (*named)->has_value());
    // Looking up an unknown name is a success with an empty answer, whereas dropping an unknown
    // index is an error.
    auto missing = run(h.with_write_transaction_with_id(w.id, IndexByName{store().retain(), "nope", "items"}));
    EXPECT_FALSE(missing->value().has_value());
  }
  EXPECT_TRUE(run(h.write_transaction_rollback(w.id)).has_value());
}

// ---------------------------------------------------------------- works of remote statements

TEST_P(WorksTest, RemoteStatementsWriteDocumentByDocument) {
  seed({{"a", 1}, {"b", 2}, {"c", 3}});
  const auto w = open_write();
  auto h = handle();
  // a exists and is passed over, so n is the only row that comes back.
  auto inserted = run(h.with_write_transaction_with_id(
      w.id, RemoteInsert{collection("items"), documents({{"a", 9}, {"n", 5}}), Strategy::InsertIfAbsent, context("it")}));
  ASSERT_TRUE(inserted.has_value() && inserted->has_value());
  ASSERT_EQ((*inserted)->rows.size(), 1u);
  EXPECT_EQ(text((*inserted)->rows[0].id()), "n");
  EXPECT_EQ((*inserted)->rows[0].parts().front().first, "it");
  // The remote insert sets no hint, not even while its result is alive.
  EXPECT_EQ(hint_of(w), std::nullopt);

  // FAIL on the second id: the first stays written in the transaction.
  auto conflict = run(h.with_write_transaction_with_id(
      w.id, RemoteInsert{collection("items"), documents({{"0", 0}, {"b", 0}}), Strategy::Fail, context("it")}));
  ASSERT_TRUE(conflict.has_value() && !conflict->has_value());
  // The seeded a, b and c, the inserted n, and "0", which was written before "b" hit the conflict,
  // make five. Undoing such a partial statement is left to whoever owns the transaction.
  EXPECT_EQ(run(h.with_write_transaction_with_id(w.id, CollectionCount{"items"}))->value(), 5u);

  std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> rows;
  // Rows answered by the earlier insert serve as input of the update, which shows that the answer
  // carries enough to address the documents again.
  for (auto& row : (*inserted)->rows) rows.emplace_back(row, set_x(6));
  {
    auto txn = read_txn();
    // Comes from the committed state through its own read transaction, then is split into id and
    // content to build an item as a remote caller would hold it.
    auto c = **run(collection("items").get(txn, string_id("c")));
    auto [id, crdt] = std::move(c).into_id_and_crdt();
    rows.emplace_back(context("it").item(std::move(id), std::move(crdt)), set_x(7));
  }
  auto updated = run(h.with_write_transaction_with_id(w.id, RemoteUpdate{collection("items"), std::move(rows), context("it")}));
  ASSERT_TRUE(updated.has_value() && updated->has_value());
  ASSERT_EQ((*updated)->size(), 2u);
  // Answered in the order of the input, so n is first and c second.
  EXPECT_EQ(text((*updated)->at(1).id()), "c");

  {
    // Unlike the other removals this work has no inner result. zz does not exist and is left out,
    // and b stays before a as given.
    auto removed = run(h.with_write_transaction_with_id(
        w.id, RemoteRemove{collection("items"), {string_id("b"), string_id("zz"), string_id("a")}, true}));
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(texts(removed->ids), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(hint_of(w), "evict");
  }
  // Runs after the block above has dropped its guard. A query without a match succeeds with an
  // empty list.
  auto none = run(h.with_write_transaction_with_id(
      w.id, RemoveOrEvictByQuery{collection("items"), query("x == 100"), zql_shared::ast::RemoveMode::Delete}));
  ASSERT_TRUE(none.has_value() && none->has_value());
  EXPECT_TRUE((*none)->empty());
  // After the update only n has x = 6, since c was set to 7.
  auto by_query = run(h.with_write_transaction_with_id(
      w.id, RemoveOrEvictByQuery{collection("items"), query("x == 6"), zql_shared::ast::RemoveMode::Tombstone}));
  ASSERT_TRUE(by_query.has_value() && by_query->has_value());
  EXPECT_EQ(texts(**by_query), std::vector<std::string>{"n"});
  // Removal by query answers with bare ids and no guard, so no hint remains even though the result
  // is alive.
  EXPECT_EQ(hint_of(w), std::nullopt);
  commit(w);
  // a and b were evicted and n was removed by query. What is left is c with its new value and "0",
  // kept from the insert that failed halfway.
  EXPECT_EQ(committed("items"), (std::vector<std::string>{"0:0", "c:7"}));
}

TEST_P(WorksTest, RemoteScanSendsTheMatchingDocumentsOneByOne) {
  seed({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  const auto w = open_write();
  auto h = handle();
  // Of the values 1 to 4 the first half drops 1 and the second drops 3, which leaves b and d.
  auto predicate = store::query::Expression::compile_old_builder_query("x >= 2 && x != 3");
  ASSERT_TRUE(predicate.has_value());
  // The collection "empty" was never written. Its scan must still run, send nothing and close its
  // sender.
  for (const char* name : {"items", "empty"}) {
    auto seen = std::make_shared<ScanLog>();
    std::unique_ptr<ScanSender<std::string>> slot = std::make_unique<RecordingSender>(seen);
    auto ran = run(h.with_write_transaction_with_id(
        w.id, RemoteCollectionScan<std::string, StoreErrorText>{collection(name), *predicate, context(), slot, {}}));
    ASSERT_TRUE(ran.has_value());
    std::vector<std::vector<std::string>> want;
    // One batch per document, because this scan sends single rows where CollectionScan sends
    // groups.
    if (std::string_view(name) == "items") want = {{"b:2"}, {"d:4"}};
    EXPECT_EQ(seen->batches, want);
    EXPECT_EQ(seen->closes, 1);
  }
  EXPECT_TRUE(run(h.write_transaction_rollback(w.id)).has_value());
}

// ---------------------------------------------------------------- works of one transaction at once

TEST_P(WorksTest, AWritingWorkWaitsForAScanThatHoldsTheTransaction) {
  seed({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  const auto w = open_write();
  auto h = handle();
  // One slot: the scan waits for room after its first document. The works are named here:
  // braced temporaries must not be arguments of calls inside the coroutine.
  auto ends = zql::exchange::make_async_exchange<ScanItem, std::string>(1, 1);
  // The scan empties this pointer when it takes the sender, which the loop after the spawn uses as
  // the sign that the work is running.
  std::unique_ptr<ScanSender<std::string>> slot = std::move(ends.sender);
  RemoteCollectionScan<std::string, StoreErrorText> scan_work{
      collection("items"), store::query::Expression::always_true(), context(), slot, {}};
  CollectionCount count_work{"items"};
  InsertStatement insert_work{collection("items"), crdt::CRDTVersion::V6, Strategy::Fail, documents({{"e", 5}})};
  run([&]() -> runtime::Task<void> {
    auto rt = runtime::Handle::current();
    auto scan = rt.spawn("scan", h.with_write_transaction_with_id(w.id, std::move(scan_work)));
    while (slot != nullptr) co_await pause();

    // Another reading work shares the transaction with the waiting scan.
    auto count = co_await h.with_write_transaction_with_id(w.id, std::move(count_work));
    // Served while the scan is parked with its read guard, so reading works do not shut each other
    // out. It must run before the insert asks for the write guard.
    EXPECT_EQ(count.value().value_or(0), 4u);

    auto insert = rt.spawn("insert", h.with_write_transaction_with_id(w.id, std::move(insert_work)));
    // The insert holds its share of the slot before the commit asks for all of it.
    for (int i = 0; i < 5; ++i) co_await pause();
    auto commit = rt.spawn("commit", h.write_transaction_commit(w.id));
    for (int i = 0; i < 10; ++i) co_await pause();
    // Both are held up by the scan: the insert needs the transaction alone, and the commit needs
    // the slot after the insert has left it.
    EXPECT_FALSE(insert.is_finished());
    EXPECT_FALSE(commit.is_finished());

    // The scan never sees the insert that waits for it.
    std::vector<std::string> got;
    // Each item received makes room for the next, so this loop is what lets the scan end. Joining
    // the scan first would hang, as it could never send its remaining documents.
    while (auto item = co_await ends.receiver->receive()) {
      if (*item) got.push_back(describe_item(**item));
    }
    // Has no e:5, although the insert was already waiting while three of the documents were still
    // to be sent.
    EXPECT_EQ(got, (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
    EXPECT_TRUE((co_await scan.join()).value().has_value());
    // Can only finish once the scan has released its read guard, so it is joined after the scan.
    auto inserted = (co_await insert.join()).value();
    EXPECT_TRUE(inserted.has_value() && inserted->has_value());
    // The conditions are tested again with a plain `if`, because the ASSERT macros use a bare
    // `return`, which a coroutine does not allow.
    if (inserted.has_value() && inserted->has_value()) {
      EXPECT_EQ(texts((*inserted)->ids), std::vector<std::string>{"e"});
      inserted->value().hint.reset();
    }
    EXPECT_TRUE((co_await commit.join()).value().has_value());
  }());
  // Four seeded documents and e. The commit that waited behind the insert therefore did carry its
  // write.
  EXPECT_EQ(committed("items").size(), 5u);
}

// Runs each test on both backends; tests that depend on index support ask GetParam() which one
// they are on.
INSTANTIATE_TEST_SUITE_P(Backends, WorksTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::by_id::works_test
