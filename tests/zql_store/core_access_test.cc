// The core's store access against the real store: the transaction it opens and ends for each kind
// of statement, the statements it refuses, and what the engine's scans, reads, writes and index
// definitions get from it.
#include "core/store_access/core_access.h"
#include "core/store_access/core_collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "metrics/key.h"
#include "utils/kron.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "zql/exchange/shared_state.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/statement.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using core::store_access::TransactionKind;
using core::store_access::TransactionRef;
using testing::json;
using testing::normalised;
using types::Value;
using zql::access::TransactionNeed;
using zql::access::TransactionOutcome;
namespace by_id = lume_peer_store::by_id;

// Fixture for the tests below. An access made by core_in has opened nothing yet, so a test can
// watch open and close itself. A host transaction is handed over as a reference with its kind and
// is not ended by closing the access, so a test that opens one has to roll it back through a
// StoreTransactionHandle.
class CoreAccessTest : public testing::StoreFixture {
 protected:
  // A store access at the given target version inside the given host transaction, if any.
  std::shared_ptr<CoreAccess> core_in(std::optional<TransactionRef> host,
                                      crdt::CRDTVersion target = crdt::CRDTVersion::V6) {
    CoreAccess::Options options;
    // With no host given the option stays empty and the access opens a transaction of its own when
    // the statement needs one. With a host given it works inside that transaction, whatever kind
    // the statement asks for.
    options.explicit_transaction = host;
    return std::make_shared<CoreAccess>(*store_, services_, target, std::move(options));
  }

  // A transaction the host opened by id.
  TransactionRef host_transaction(TransactionKind kind) {
    by_id::StoreTransactionHandle handle(*store_);
    if (kind == TransactionKind::Read) {
      auto ids = run(handle.read_transaction_returning_id(std::make_shared<const std::string>("host")));
      EXPECT_TRUE(ids.has_value());
      // The txn_id lands in the member that the tests read back as commit_id, which is what close
      // must report for a host read that it leaves open.
      return TransactionRef{ids->id, ids->txn_id, kind};
    }
    auto ids = run(handle.write_transaction_returning_id(store_write_transaction_context::WriteTransactionContext(
        store_write_transaction_context::TxnOriginator::user())));
    EXPECT_TRUE(ids.has_value());
    return TransactionRef{ids->id, ids->txn_id, kind};
  }

  // The extra flags are added to those the store access itself reports, so a statement is resolved
  // under the same settings it runs with. The legacy test passes kLegacyDml here to get the
  // statement forms its calls take.
  zql::resolver::Statement parse(const std::string& text, std::uint64_t more_flags = 0) {
    auto statement = zql::resolver::Statement::parse(text, {}, core()->feature_flags().bits() | more_flags);
    EXPECT_TRUE(statement.has_value()) << text;
    return std::move(*statement);
  }

  // Turns the result of close into one word, so that a table of cases can state it as text. An
  // error gets the prefix "error: " and so cannot be mistaken for an outcome.
  static std::string text_of(const std::expected<TransactionOutcome, ::zelto::zql::access::StoreError>& outcome) {
    if (!outcome) return "error: " + outcome.error().message();
    switch (outcome->kind()) {
      case TransactionOutcome::Kind::Ended: return "Ended";
      case TransactionOutcome::Kind::ReadKept: return "ReadKept";
      case TransactionOutcome::Kind::WriteKept: return "WriteKept";
      case TransactionOutcome::Kind::Committed: return "Committed";
    }
    return "?";
  }
};

// The stored definition of an index, read in a transaction of its own.
runtime::Task<zql_shared::IndexDescriptor> indexer_definition(Store store, std::string collection, std::string name) {
  // The store and both names are taken by value because a coroutine keeps its parameters in its
  // own frame. The strings made from the caller's literals then live as long as the task does.
  auto txn = co_await store.read_transaction();
  EXPECT_TRUE(txn.has_value());
  auto found = co_await lume_peer_store::collection::get_zql_index(store, *txn, name, collection);
  EXPECT_TRUE(found.has_value() && found->has_value());
  // The first star opens the expected, the second the optional inside it: a lookup can succeed and
  // still find no such index, which is why both are checked before this line.
  co_return std::move(**found);
}

// Every item of a scan as the object it reads as, then the text of an error if one ends it.
runtime::Task<std::vector<std::string>> scan_texts(::zelto::zql::access::ScanReceiver& receiver) {
  // The receiver is taken by reference and must outlive the task; the callers run the task to its
  // end within one expression. An error is added as a row and the loop goes on until the receiver
  // reports its end, so a comparison of rows shows a failure as well as whatever arrived before
  // it.
  std::vector<std::string> out;
  while (true) {
    auto received = co_await receiver.receive();
    if (!received) break;
    if (!received->has_value()) {
      out.push_back("error: " + received->error().message());
      continue;
    }
    out.push_back(types::to_json_string(Value::object(*(*received)->to_value_object())));
  }
  co_return out;
}

// Every entry of an index scan as "id:[keys]".
runtime::Task<std::vector<std::string>> entry_texts(::zelto::zql::access::IndexEntryReceiver& receiver) {
  std::vector<std::string> out;
  while (true) {
    auto received = co_await receiver.receive();
    if (!received) break;
    if (!received->has_value()) {
      out.push_back("error: " + received->error().message());
      continue;
    }
    std::string keys;
    for (const auto& key : (*received)->keys) {
      // A key the document lacks has no JSON form, so it is written as the bare word MISSING. That
      // keeps it apart from a stored null: {"x":null} gives [null], while a document without x
      // gives [MISSING].
      keys += (keys.empty() ? "" : ",") + (key.is_missing() ? std::string("MISSING") : types::to_json_string(*key.get()));
    }
    out.push_back(types::to_json_string((*received)->id) + ":[" + keys + "]");
  }
  co_return out;
}

// A scan whose condition is the literal true, so that limit and offset alone decide which
// documents come out. The descriptor takes limit before offset, and since both have the same type
// an exchange of the two would compile unnoticed.
zql::access::ScanDescriptor full_scan(std::optional<std::uint64_t> limit = std::nullopt,
                                    std::optional<std::uint64_t> offset = std::nullopt) {
  return zql::access::ScanDescriptor{limit, offset,
                                   zql::access::ScanOperation::collection(zql_shared::ScalarExpr::literal(Value(true)),
                                                                        zql_shared::OnUnknownType::Register)};
}

// The change set handed to both insert and update: one mutator that sets x. Being keyed by field
// name, it says nothing about the other fields of a document.
zql_shared::MapMutators set_x(std::uint64_t x) {
  zql_shared::MapMutators m;
  m.emplace("x", zql_shared::Mutator{zql_shared::mutators::SetValue{Value::u64(x)}});
  return m;
}

// Waits for the exchanges behind the scans to go away, since they may end a little after their
// last row was read. It polls up to 500 times with 10 ms between, about 5 seconds, and looks once
// more after the loop, so a timeout returns false instead of hanging the test.
bool exchanges_end() {
  for (int i = 0; i < 500 && zql::exchange::live_exchanges() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return zql::exchange::live_exchanges() == 0;
}

// The ids are the numbers 0 to n-1 and x repeats the id, so with numeric id order the document at
// offset k has id k. Text ids would break that, because "10" sorts before "2".
std::vector<std::string> numbered(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(R"({"_id":)" + std::to_string(i) + R"(,"x":)" + std::to_string(i) + "}");
  return docs;
}

// What each statement kind opens, and what close reports, with and without a host transaction.
TEST_F(CoreAccessTest, OpenAndCloseFollowTheStatementAndTheHostTransaction) {
  // The field host is the kind of transaction the host already holds, if any; need is what the
  // statement asks for; commit is the argument of close; opened and outcome are what the access
  // must then show.
  struct Case {
    std::string name;
    std::optional<TransactionKind> host;
    TransactionNeed need;
    bool commit;
    TransactionKind opened;
    std::string outcome;
  };
  // Where a host transaction exists its kind wins over the need: a SELECT inside a host write is
  // expected to show Write and to end as WriteKept, although it asks for a read alone. Without a
  // host, the same commit flag gives Ended for a read and Committed for a write.
  const Case cases[] = {
      {"ALTER SYSTEM opens nothing", std::nullopt, TransactionNeed::SystemParameters, true, TransactionKind::None,
       "Ended"},
      {"SELECT reads and ends its read", std::nullopt, TransactionNeed::Read, true, TransactionKind::Read, "Ended"},
      {"INSERT commits its write", std::nullopt, TransactionNeed::Mutation, true, TransactionKind::Write, "Committed"},
      {"a failed DELETE rolls back", std::nullopt, TransactionNeed::Removal, false, TransactionKind::Write, "Ended"},
      {"SELECT in a host write", TransactionKind::Write, TransactionNeed::Read, true, TransactionKind::Write,
       "WriteKept"},
      {"SELECT in a host read", TransactionKind::Read, TransactionNeed::Read, true, TransactionKind::Read, "ReadKept"},
      {"INSERT in a host write", TransactionKind::Write, TransactionNeed::Mutation, true, TransactionKind::Write,
       "WriteKept"},
  };
  for (const auto& c : cases) {
    std::optional<TransactionRef> host;
    if (c.host) host = host_transaction(*c.host);
    auto access = core_in(host);
    ASSERT_TRUE(run(access->open(c.need)).has_value()) << c.name;
    EXPECT_EQ(access->transaction().kind, c.opened) << c.name;
    // Equal kinds would not prove much, since the access could have opened a second transaction of
    // the same kind. The id shows that it joined the host's.
    if (host) { EXPECT_EQ(access->transaction().id, host->id) << c.name; }
    // Opening again opens nothing new.
    const auto first = access->transaction();
    ASSERT_TRUE(run(access->open(c.need)).has_value()) << c.name;
    EXPECT_EQ(access->transaction().id, first.id) << c.name;

    auto closed = run(access->close(c.commit));
    EXPECT_EQ(text_of(closed), c.outcome) << c.name;
    if (closed && closed->kind() == TransactionOutcome::Kind::ReadKept) {
      EXPECT_EQ(closed->commit_id(), host->commit_id) << c.name;
    }
    if (closed && closed->kind() == TransactionOutcome::Kind::Committed) {
      // The id reported after the commit is the one the transaction already carried when it was
      // opened, so it is compared with the reference saved before close.
      EXPECT_EQ(closed->commit_id(), first.commit_id) << c.name;
    }
    // Whatever the access opened is gone; the host's transaction stays.
    by_id::StoreTransactionHandle handle(*store_);
    if (host && host->kind == TransactionKind::Read) {
      EXPECT_TRUE(handle.get_read_transaction_with_id(host->id).has_value()) << c.name;
      ASSERT_TRUE(handle.read_transaction_rollback(host->id).has_value());
    } else if (host) {
      // Here the rollback is the check as well as the cleanup: it succeeds because the host's
      // write transaction is still open after close.
      EXPECT_TRUE(run(handle.write_transaction_rollback(host->id)).has_value()) << c.name;
    } else if (first.kind == TransactionKind::Read) {
      EXPECT_FALSE(handle.get_read_transaction_with_id(first.id).has_value()) << c.name;
    }
    // The host's transaction was rolled back just above, so whatever is still listed was left
    // behind by the access. For a write the access opened itself this is the one check that it
    // ended, as the branches above look up a read alone.
    EXPECT_TRUE(by_id::list_open_transactions(*store_).empty()) << c.name;
  }
}

// A commit that finds its write transaction gone committed nothing: the host gets the error, not
// an ended transaction.
TEST_F(CoreAccessTest, ACommitWithoutItsWriteTransactionIsAnError) {
  auto own = core();
  auto people = access(own, "people", TransactionNeed::Mutation);
  ASSERT_TRUE(run(people->insert({{*types::DocumentId::try_from_value(Value("a")), set_x(1)}},
                                 zql::resolver::modification::ConflictStrategy::Fail, /*with_rows=*/false))
                  .has_value());
  by_id::StoreTransactionHandle handle(*store_);
  // The transaction is rolled back by its id, past the access that opened it. The access still
  // holds its reference and learns of the loss when close tries to commit.
  ASSERT_TRUE(run(handle.write_transaction_rollback(own->transaction().id)).has_value());
  auto closed = run(own->close(true));
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().message().find("<store> "), std::string::npos) << closed.error().message();
  EXPECT_TRUE(stored("people", Value("a")).is_null());
}

// Statements are judged before they run, by the target version, the kind of the host transaction
// and the statement itself. An empty error text stands for an accepted statement.
TEST_F(CoreAccessTest, CheckRefusesWhatTheStoreCannotRun) {
  struct Case {
    std::string statement;
    crdt::CRDTVersion target;
    std::optional<TransactionKind> host;
    std::string error;  // empty: accepted
  };
  const std::string v3 = " statement. Mutating ZQL statements require that your application is updated to the latest "
                         "version. Please configure your app to disable sync with V3 to use ZQL";
  // Below V6 the refusal concerns statements that change documents: SELECT and CREATE INDEX pass
  // at V5, UPDATE does not. The version is judged before the statement's own support, so TOMBSTONE
  // gives the version text at V4 and "Tombstone" at V6.
  const Case cases[] = {
      {"SELECT * FROM people", crdt::CRDTVersion::V5, std::nullopt, ""},
      {"CREATE INDEX by_x ON people (x)", crdt::CRDTVersion::V5, std::nullopt, ""},
      {"UPDATE people SET x = 1", crdt::CRDTVersion::V5, std::nullopt,
       "unsupported system collection: Encountered `UPDATE`" + v3},
      {"UPDATE people SET x = 1", crdt::CRDTVersion::V6, std::nullopt, ""},
      {"INSERT INTO people DOCUMENTS ({'_id': 1})", crdt::CRDTVersion::V6, TransactionKind::Read,
       "<store> No active write transaction"},
      {"INSERT INTO people DOCUMENTS ({'_id': 1})", crdt::CRDTVersion::V6, TransactionKind::Write, ""},
      {"SELECT * FROM people", crdt::CRDTVersion::V6, TransactionKind::Read, ""},
      {"TOMBSTONE FROM people WHERE x = 1", crdt::CRDTVersion::V6, std::nullopt, "Tombstone"},
      {"TOMBSTONE FROM people WHERE x = 1", crdt::CRDTVersion::V4, std::nullopt,
       "unsupported system collection: Encountered `TOMBSTONE`" + v3},
  };
  for (const auto& c : cases) {
    std::optional<TransactionRef> host;
    // The reference names a transaction nobody opened. That is enough here, because the check goes
    // by the kind and does not look the id up: the INSERT with a Write reference is accepted.
    if (c.host) host = TransactionRef{store::error::Uuid{}, 1, *c.host};
    auto checked = core_in(host, c.target)->check(parse(c.statement));
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.statement;
    // Each refusal must also keep its CoreError type, so a caller can recognise it without reading
    // the text.
    if (!checked) { EXPECT_NE(checked.error().get_if<core::store_access::CoreError>(), nullptr) << c.statement; }
  }
}

// Covers what a collection scan leaves out and in which order it answers: removed documents are
// skipped, ids come in order, and offset and limit cut the result afterwards.
TEST_F(CoreAccessTest, ScansGiveTheLiveDocumentsInIdOrderWithinOffsetAndLimit) {
  // Written as c, a, b on purpose: a scan that gave the order of writing would fail the comparison
  // below.
  put("people", {R"({"_id":"c","x":3})", R"({"_id":"a","x":1,"tags":["t"]})", R"({"_id":"b","x":2})"});
  put("many", numbered(130));
  {
    auto own = core();
    auto people = access(own, "people", TransactionNeed::Removal);
    auto removed = run(people->remove({*types::DocumentId::try_from_value(Value("b"))}, zql_shared::ast::RemoveMode::Delete));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    // The removal has to be committed before the next access opens its read; until then that read
    // would still find b.
    ASSERT_TRUE(run(own->close(true)).has_value());
  }
  auto own = core();
  auto people = access(own, "people");
  {
    auto receiver = run(people->collection_scan(full_scan()));
    ASSERT_TRUE(receiver.has_value());
    // The members come out sorted by name, so "tags" stands before "x" although the document was
    // written the other way round.
    EXPECT_EQ(run(scan_texts(**receiver)), (std::vector<std::string>{R"({"_id":"a","tags":["t"],"x":1})",
                                                                     R"({"_id":"c","x":3})"}));
    // A collection that was never written is empty, not an error.
    auto none = run(access(own, "never_written")->collection_scan(full_scan()));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(run(scan_texts(**none)).empty());
  }
  // Three documents were written and b was deleted, so the count must be 2: a count that took in
  // deleted documents would give 3.
  EXPECT_EQ(run(people->collection_count(std::nullopt)), 2u);

  struct Case {
    std::optional<std::uint64_t> limit, offset;
    std::size_t rows;
    std::string first;
  };
  // With 130 documents, offset 125 leaves ids 125 to 129, which is 5 rows. In the overflow case a
  // sum that wrapped around would be 127, below the offset of 128, and the scan would wrongly give
  // nothing instead of ids 128 and 129. A limit of 0 gives no rows and no error.
  const Case cases[] = {
      {5, 10, 5, R"({"_id":10,"x":10})"},
      {std::nullopt, std::nullopt, 130, R"({"_id":0,"x":0})"},
      {std::nullopt, 125, 5, R"({"_id":125,"x":125})"},
      // offset + limit beyond 64 bits reads to the end.
      {UINT64_MAX, 128, 2, R"({"_id":128,"x":128})"},
      {0, 3, 0, ""},
  };
  auto many = access(own, "many");
  for (const auto& c : cases) {
    auto scan = run(many->collection_scan(full_scan(c.limit, c.offset)));
    ASSERT_TRUE(scan.has_value());
    auto rows = run(scan_texts(**scan));
    EXPECT_EQ(rows.size(), c.rows);
    if (!rows.empty()) { EXPECT_EQ(rows.front(), c.first); }
  }
  ASSERT_TRUE(run(own->close(false)).has_value());
  EXPECT_TRUE(exchanges_end());
}

// The scans run as the executor's unscoped tasks "store_collection_scan" and "query_index_scan",
// each in a debug-level span of its name inside the span of the statement that started it, and
// are counted and timed under their names like every unscoped task.
TEST_F(CoreAccessTest, ScanTasksAreNamedSpannedAndCounted) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})"});
  create_index("people", "by_x", "x");
  // Set up after the documents and the index are written, since the checks below expect exactly
  // one task of each name.
  backend_sqlite3::testing::MetricsCapture metrics;
  // Each new span as "name<parent name" ("name<" for a root span).
  class SpanParents final : public logging::Sink {
   public:
    // The scans' spans are at debug level, so a sink that asked for less would not see them.
    logging::Level max_level() const noexcept override { return logging::Level::Debug; }
    void on_event(const logging::Event&) override {}
    void on_span_new(const logging::SpanRecord& span) override {
      // Spans can be made on the executor's threads while the test reads the list, so both sides
      // take the lock, and made() hands out a copy instead of a reference.
      std::lock_guard lock(mutex_);
      made_.push_back(span.name() + "<" + (span.parent() ? span.parent()->name() : std::string()));
    }
    std::vector<std::string> made() const {
      std::lock_guard lock(mutex_);
      return made_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> made_;
  };
  auto sink = std::make_shared<SpanParents>();
  // The new sink is added to those already installed rather than replacing them, and is taken out
  // again when this scope ends.
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  const metrics::Key created(metrics::ArcStr(metrics::kStatic, "zelto.utils.executor.unscoped_tasks_created"));
  const metrics::Key duration(metrics::ArcStr(metrics::kStatic, "zelto.utils.executor.unscoped_tasks_duration_secs"));

  auto own = core();
  auto people = access(own, "people");
  {
    // The statement's operators start the scans inside the statement's span.
    logging::Span statement(logging::Level::Info, "statement");
    // The parent is fixed by the span the scan is started in, not by the one its rows are read in.
    // Without this wrapper the scan's span would have no "statement" parent to show.
    auto receiver = run(utils::detail::in_span(statement, people->collection_scan(full_scan())));
    ASSERT_TRUE(receiver.has_value());
    EXPECT_EQ(run(scan_texts(**receiver)).size(), 2u);
    auto index = run(people->indexer()->index_by_name("by_x"));
    ASSERT_TRUE(index.has_value());
    std::vector<zql_shared::Span> spans{{zql_shared::SpanBound::unbounded(), zql_shared::SpanBound::unbounded()}};
    auto entries = run(utils::detail::in_span(statement, (*index)->index_scan(spans)));
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(run(entry_texts(**entries)).size(), 2u);
  }
  ASSERT_TRUE(run(own->close(false)).has_value());
  // Waiting here lets both scans finish first: the checks that follow ask for durations with the
  // status "completed", which a task still running could not have.
  EXPECT_TRUE(exchanges_end());

  for (const char* task : {"store_collection_scan", "query_index_scan"}) {
    SCOPED_TRACE(task);
    EXPECT_EQ(metrics.counter(created, {{"task_name", task}}), 1u);
    EXPECT_EQ(metrics.histogram_count(duration, {{"task_name", task}, {"status", "completed"}}), 1u);
  }
  const auto made = sink->made();
  for (const char* task : {"store_collection_scan<statement", "query_index_scan<statement"}) {
    // Other code may open spans while the sink is installed, so the test looks for the two it
    // needs and does not compare the whole list.
    EXPECT_NE(std::ranges::find(made, std::string(task)), made.end()) << task << " in " << ::testing::PrintToString(made);
  }
}

// Reads of a statement without a transaction fail before anything starts; the count is an error,
// not a value.
TEST_F(CoreAccessTest, ReadsWithoutATransactionFail) {
  put("people", {R"({"_id":"a","x":1})"});
  create_index("people", "by_x", "x");
  auto own = core();
  // The collection is looked up by hand through the datasource, without the fixture's access
  // helper and without a call of open, so the access still has no transaction when the reads below
  // start.
  zql::resolver::collection::Collection c;
  c.datasource = "default";
  c.name = c.alias = "people";
  auto datasource = own->datasource("default");
  auto people = *datasource->collection_access(*datasource->collection_descriptor(c));
  // Errors reached through a collection or an index carry the prefix "Store error: ". The same
  // failure from a call on the store access itself reads "<store> No transaction", as the legacy
  // test further down expects.
  const std::string no_transaction = "Store error: <store> No transaction";

  auto scan = run(people->collection_scan(full_scan()));
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().message(), no_transaction);
  auto count = run(people->collection_count(std::nullopt));
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().message(), no_transaction);
  auto found = run(people->get_by_id({Value("a")}));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), no_transaction);
  // Nothing asked, nothing read.
  EXPECT_TRUE(run(people->get_by_id({})).value().empty());

  // The index itself is found in a transaction; its scan run after the transaction ended fails
  // through the scan's start instead of streaming nothing.
  auto reader = core();
  auto index = run(access(reader, "people")->indexer()->index_by_name("by_x"));
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE(run(reader->close(false)).has_value());
  std::vector<zql_shared::Span> spans{{zql_shared::SpanBound::unbounded(), zql_shared::SpanBound::unbounded()}};
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  // Held in an optional so that the capture can be ended before its events are read, while the
  // sink itself lives on through the shared pointer.
  std::optional<logging::ScopedSinks> sinks(std::in_place, logging::installed_sinks_and(sink));
  auto entries = run((*index)->index_scan(spans));
  ASSERT_FALSE(entries.has_value());
  EXPECT_NE(entries.error().message().find("No read transaction found"), std::string::npos)
      << entries.error().message();
  // The scan task tells the failure with the index it scanned; the span list, made of the
  // statement's values, is withheld.
  sinks.reset();
  int told = 0;
  for (const auto& e : sink->events()) {
    // Other errors may have been logged during the capture; the count takes in just the messages
    // with this opening, and exactly one is expected for the one failed scan.
    if (!e.message.starts_with("Error while performing the ZQL index scan: ")) continue;
    ++told;
    EXPECT_NE(e.message.find("No read transaction found"), std::string::npos) << e.message;
    std::map<std::string, std::string> fields;
    for (const auto& f : e.fields) fields[f.name] = logging::format_value(f.value);
    EXPECT_NE(fields["idx_descriptor"].find("by_x"), std::string::npos) << fields["idx_descriptor"];
    EXPECT_EQ(fields["span_list"], logging::kRedacted);
  }
  EXPECT_EQ(told, 1);
  // An index of a statement without any transaction fails the same way.
  core::store_access::CoreState state{*store_, services_, nullptr, crdt::CRDTVersion::V6, false, {}};
  // The definition is read straight from the store, because the index below is built by hand and
  // has no access to look it up through.
  auto definition = run(indexer_definition(*store_, "people", "by_x"));
  core::store_access::CoreIndex orphan(std::make_shared<const zql_shared::IndexDescriptor>(definition), state);
  auto orphaned = run(orphan.index_scan(spans));
  ASSERT_FALSE(orphaned.has_value());
  // The two failures differ: a transaction that has ended is noticed when its id is looked up and
  // gives "No read transaction found", while a statement that has none is refused with the plain
  // "No transaction".
  EXPECT_EQ(orphaned.error().message(), no_transaction);
  EXPECT_TRUE(exchanges_end());
}

// The engine's lookup of a collection answers what the named datasource answers: the access holds
// the statement's transaction as it stood when it was looked up, a descriptor another datasource
// made is refused, and an unknown name is a missing datasource.
TEST_F(CoreAccessTest, ACollectionLookedUpReadsAsItsDatasourceGivesIt) {
  put("people", {R"({"_id":"a","x":1})"});
  zql::resolver::collection::Collection c;
  c.datasource = "default";
  c.name = c.alias = "people";
  auto own = core();
  auto described = own->datasource("default")->collection_descriptor(c);
  ASSERT_TRUE(described.has_value());
  const auto& descriptor = *described;
  // What a read through each road gives: the ids found, or the error.
  auto read = [&](const std::expected<std::shared_ptr<zql::access::CollectionAccess>, zql_shared::EvalError>& got) {
    if (!got) return "lookup: " + got.error().debug();
    auto found = run((*got)->get_by_id({Value("a")}));
    if (!found) return "read: " + found.error().message();
    std::string ids;
    for (const auto& item : *found) ids += types::to_json_string(item.id_as_value());
    return ids;
  };
  auto both = [&](const std::shared_ptr<const zql::access::CollectionDescriptor>& d) {
    return std::pair{read(zql::access::to_collection_access(*own, "default", d)),
                     read(own->datasource("default")->collection_access(d))};
  };

  // Kept from before the open to show that an access takes the transaction state at its lookup:
  // even after own has opened its read, this one still reports that there is none.
  auto before_open = zql::access::to_collection_access(*own, "default", descriptor);
  auto [looked_up, by_source] = both(descriptor);
  EXPECT_EQ(looked_up, "read: Store error: <store> No transaction");
  EXPECT_EQ(looked_up, by_source);
  ASSERT_TRUE(run(own->open(TransactionNeed::Read)).has_value());
  std::tie(looked_up, by_source) = both(descriptor);
  EXPECT_EQ(looked_up, R"("a")");
  EXPECT_EQ(looked_up, by_source);
  // Looked up before the transaction opened, it still has none.
  EXPECT_EQ(read(before_open), "read: Store error: <store> No transaction");

  // A descriptor that meets the interface but was not made by the datasource. It has to be refused
  // because of its type, as nothing else about it is wrong.
  struct Foreign final : zql::access::CollectionDescriptor {
    bool push_filters() const override { return false; }
    bool coalesce_remote() const override { return false; }
  };
  // Another datasource's descriptor, or none, is refused alike.
  for (const std::shared_ptr<const zql::access::CollectionDescriptor>& other :
       {std::shared_ptr<const zql::access::CollectionDescriptor>(std::make_shared<const Foreign>()),
        std::shared_ptr<const zql::access::CollectionDescriptor>()}) {
    std::tie(looked_up, by_source) = both(other);
    EXPECT_NE(looked_up.find("not a descriptor of this datasource"), std::string::npos) << looked_up;
    EXPECT_EQ(looked_up, by_source);
  }
  // Without an engine the access has no "system" datasource either.
  for (const std::string name : {"elsewhere", "system"}) {
    const auto missing = zql::access::to_collection_access(*own, name, descriptor);
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_EQ(missing.error(), zql_shared::EvalError::missing_datasource(name));
  }
  ASSERT_EQ(text_of(run(own->close(false))), "Ended");
}

// The answer follows the ids asked, not the ids stored: a repeated id is answered twice and an
// absent one is left out without a gap. Positions in the answer therefore need not match positions
// in the question.
TEST_F(CoreAccessTest, GetByIdAnswersEachIdAskedInTheOrderAsked) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})", R"({"_id":7,"x":7})"});
  struct Case {
    std::string ids;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"(["b","absent","b"])", {R"("b")", R"("b")"}},
      {R"(["absent","a"])", {R"("a")"}},
      {R"([7,"7"])", {"7"}},
      {R"([])", {}},
  };
  auto own = core();
  auto people = access(own, "people");
  for (const auto& c : cases) {
    // The parsed array is a temporary, and the reference into it stays valid because run finishes
    // the lookup within the same full expression.
    auto got = run(people->get_by_id(json(c.ids).array_ref()));
    ASSERT_TRUE(got.has_value()) << c.ids;
    std::vector<std::string> ids;
    for (const auto& item : *got) ids.push_back(types::to_json_string(item.id_as_value()));
    EXPECT_EQ(ids, c.found) << c.ids;
  }
  // A value that cannot be an id fails the lookup.
  EXPECT_FALSE(run(people->get_by_id({Value(1.5)})).has_value());
}

// Bounds over a single numeric key. The pair included(2), excluded(3) is the span [2, 3): it takes
// an entry with key 2 and leaves out one with key 3.
zql_shared::SpanBound included(std::uint64_t n) { return zql_shared::SpanBound::included(zql_shared::SpanValue(types::ValueOrd(Value::u64(n)))); }
zql_shared::SpanBound excluded(std::uint64_t n) { return zql_shared::SpanBound::excluded(zql_shared::SpanValue(types::ValueOrd(Value::u64(n)))); }

TEST_F(CoreAccessTest, IndexesAreCreatedListedScannedAndDroppedInTheStatementsTransaction) {
  put("people", {R"({"_id":"a","x":3})", R"({"_id":"b","x":1})", R"({"_id":"c","x":2})", R"({"_id":"d","y":0})",
                 R"({"_id":"e","x":2})", R"({"_id":"f","x":null})"});
  auto notifier = services_.get<zql_shared::CollectionChangeNotifier>();
  auto changes = notifier->subscribe();
  const auto revision = [&] { return changes.borrow()->revision(); };
  // The revision is taken after the documents are written and later compared relative to this
  // value, so whatever it stands at by now does not matter.
  const auto before = revision();

  // Index definitions need the write transaction: a host's read-only one is refused, and nobody
  // is told of a change.
  auto read_only = core_in(host_transaction(TransactionKind::Read));
  auto refused = run(access(read_only, "people", TransactionNeed::IndexDefinition)
                         ->indexer()
                         ->create_index("by_x", {zql_shared::IndexKey{zql_shared::IndexPath::top_level("x")}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Store error: <store> No active write transaction");
  EXPECT_EQ(revision(), before);
  by_id::StoreTransactionHandle handle(*store_);
  // Closing the access would leave the host's read open, so the test ends it by its id before
  // going on.
  ASSERT_TRUE(handle.read_transaction_rollback(read_only->transaction().id).has_value());

  create_index("people", "by_x", "x");
  EXPECT_EQ(revision(), before + 1);
  // The change is told under system:indexes too, so a reader of that collection learns of the new
  // index from the same revision.
  EXPECT_EQ(changes.borrow()->revision_of("system:indexes"), before + 1);

  auto own = core();
  auto indexer = access(own, "people")->indexer();
  auto all = run(indexer->list_indexes({}));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().index_name, "by_x");
  // An empty path list asks for all indexes of the collection; a path narrows the list, and the
  // one index here is on x, not y.
  EXPECT_TRUE(run(indexer->list_indexes({zql_shared::IndexPath::top_level("y")}))->empty());
  auto missing = run(indexer->index_by_name("by_y"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(Store error: <store> Database error: the index "by_y" was not found)");
  // The kind is checked beside the text so that callers can tell a missing index from other store
  // failures without reading the message.
  EXPECT_TRUE(missing.error().is_store_failure(zql::errors::Error::StoreFailure::IndexNotFound));

  auto index = run(indexer->index_by_name("by_x"));
  ASSERT_TRUE(index.has_value());
  using B = zql_shared::SpanBound;
  struct Case {
    std::string name;
    zql_shared::Span span;
    std::vector<std::string> entries;
  };
  // Entries with equal keys come in id order, so c stands before e at key 2. The span [4, -) holds
  // no number at all, yet still gives f and d: an open upper end takes in null and MISSING as
  // well.
  const Case cases[] = {
      {"[2, 3)", {included(2), excluded(3)}, {R"("c":[2])", R"("e":[2])"}},
      {"(1, 3]", {excluded(1), included(3)}, {R"("c":[2])", R"("e":[2])", R"("a":[3])"}},
      {"(-, 1]", {B::unbounded(), included(1)}, {R"("b":[1])"}},
      // Null sorts after every value and an absent key (MISSING) after null.
      {"[4, -)", {included(4), B::unbounded()}, {R"("f":[null])", R"("d":[MISSING])"}},
      {"everything", {B::unbounded(), B::unbounded()},
       {R"("b":[1])", R"("c":[2])", R"("e":[2])", R"("a":[3])", R"("f":[null])", R"("d":[MISSING])"}},
  };
  for (const auto& c : cases) {
    std::vector<zql_shared::Span> spans{c.span};
    auto receiver = run((*index)->index_scan(spans));
    ASSERT_TRUE(receiver.has_value()) << c.name;
    EXPECT_EQ(run(entry_texts(**receiver)), c.entries) << c.name;
  }
  ASSERT_TRUE(run(own->close(false)).has_value());

  auto dropper = core();
  auto dropping = access(dropper, "people", TransactionNeed::IndexDefinition)->indexer();
  ASSERT_TRUE(run(dropping->drop_index("by_x")).has_value());
  // The drop shows inside its own transaction before the commit, so a lookup there fails already,
  // and a second drop is an error rather than a silent success.
  EXPECT_FALSE(run(dropping->index_by_name("by_x")).has_value());
  auto again = run(dropping->drop_index("by_x"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_store_failure(zql::errors::Error::StoreFailure::IndexNotFound));
  ASSERT_TRUE(run(dropper->close(true)).has_value());
  EXPECT_TRUE(exchanges_end());
}

// Writes run in the statement's write transaction: visible inside it, stored by its commit.
TEST_F(CoreAccessTest, WritesReachTheStoreWhenTheStatementCommits) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})", R"({"_id":"c","x":3})"});
  auto id = [](const char* s) { return *types::DocumentId::try_from_value(Value(s)); };
  using zql::resolver::modification::ConflictStrategy;
  // One entry for each call of the hook, so the test can tell one call with two documents from two
  // calls with one each.
  std::vector<std::vector<std::pair<std::string, types::DocumentId>>> evicted;
  CoreAccess::Options options;
  options.post_evict_hook = [&](std::vector<std::pair<std::string, types::DocumentId>> pairs) {
    evicted.push_back(std::move(pairs));
  };
  auto own = std::make_shared<CoreAccess>(*store_, services_, crdt::CRDTVersion::V6, std::move(options));
  auto people = access(own, "people", TransactionNeed::Mutation);

  auto inserted = run(people->insert({{id("n"), set_x(9)}}, ConflictStrategy::Fail, /*with_rows=*/true));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  ASSERT_EQ(inserted->rows.size(), 1u);
  EXPECT_EQ(inserted->rows.front().id(), id("n"));
  EXPECT_EQ(inserted->ids, std::vector<types::DocumentId>{id("n")});
  // The conflict is with a document this same transaction has written and not yet committed. The
  // failed insert does not spoil the transaction: the writes below go on in it and are committed.
  EXPECT_FALSE(run(people->insert({{id("n"), set_x(10)}}, ConflictStrategy::Fail, /*with_rows=*/false)).has_value());

  // The written document comes back as a row only when asked for; otherwise as its id alone.
  for (bool with_rows : {true, false}) {
    // The document is read anew in each pass, so the second update starts from what the first one
    // left. The absent id "gone" adds no row.
    auto rows = run(people->get_by_id({Value("a"), Value("gone")}));
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> updates;
    updates.emplace_back(*zql::value::Item::new_from_scan_item("people", rows->front()), set_x(5));
    auto updated = run(people->update(std::move(updates), with_rows));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    ASSERT_EQ(updated->size(), 1u);
    EXPECT_EQ(updated->front().id(), id("a"));
    EXPECT_EQ(updated->front().parts().empty(), !with_rows);
  }

  auto deleted = run(people->remove({id("b"), id("absent")}, zql_shared::ast::RemoveMode::Delete));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // The ids returned are those of documents that were really removed, so "absent" does not appear
  // and causes no error.
  EXPECT_EQ(deleted->ids, std::vector<types::DocumentId>{id("b")});
  auto none = run(people->remove({id("absent")}, zql_shared::ast::RemoveMode::Evict));
  ASSERT_TRUE(none.has_value());
  // Covers both removals above: a delete does not reach the evict hook, and an evict that removed
  // nothing does not call it either.
  EXPECT_TRUE(evicted.empty());
  auto gone = run(people->remove({id("c"), id("n")}, zql_shared::ast::RemoveMode::Evict));
  ASSERT_TRUE(gone.has_value()) << gone.error().message();
  // Both documents arrive in one call. One of them, n, was inserted by this very transaction and
  // can be evicted before it was ever committed.
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted.front().size(), 2u);
  EXPECT_EQ(evicted.front().front().first, "people");
  // Tombstone is refused here too, and that refusal leaves the transaction able to commit the
  // earlier writes.
  EXPECT_FALSE(run(people->remove({id("a")}, zql_shared::ast::RemoveMode::Tombstone)).has_value());

  // Nothing is stored before the commit.
  EXPECT_EQ(normalised(stored("people", Value("a"))), json(R"({"_id":"a","x":1})"));
  ASSERT_EQ(text_of(run(own->close(true))), "Committed");
  EXPECT_EQ(normalised(stored("people", Value("a"))), json(R"({"_id":"a","x":5})"));
  for (const char* removed : {"b", "c", "n"}) EXPECT_TRUE(stored("people", Value(removed)).is_null()) << removed;
}

// The legacy DML mode: whole statements run by the store access in the statement's transaction.
TEST_F(CoreAccessTest, LegacyStatementsRunInTheStatementsWriteTransaction) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})", R"({"_id":"c","x":3})", R"({"_id":"d","x":4})"});
  std::vector<std::size_t> evicted;
  CoreAccess::Options options;
  options.post_evict_hook = [&](std::vector<std::pair<std::string, types::DocumentId>> pairs) {
    evicted.push_back(pairs.size());
  };
  auto own = std::make_shared<CoreAccess>(*store_, services_, crdt::CRDTVersion::V6, std::move(options));
  auto ids = [](const std::expected<std::vector<types::DocumentId>, ::zelto::zql::access::StoreError>& got) {
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& id : *got) out.push_back(types::to_json_string(id.to_value()));
    }
    return out;
  };
  using zql::resolver::modification::Insert;
  using zql::resolver::modification::Remove;
  using zql::resolver::modification::Update;
  // The engine hands the store access only statements resolved in the legacy DML mode.
  auto statement = [&](const std::string& text) { return parse(text, ::zelto::zql::flags::FeatureFlags::kLegacyDml); };

  // Without a transaction nothing runs.
  auto early = run(own->insert(*statement("INSERT INTO people DOCUMENTS ({'_id': 'n', 'x': 9})").get_if<Insert>()));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "<store> No transaction");

  ASSERT_TRUE(run(own->open(TransactionNeed::Mutation)).has_value());
  EXPECT_EQ(ids(run(own->insert(*statement("INSERT INTO people DOCUMENTS ({'_id': 'n', 'x': 9})").get_if<Insert>()))),
            std::vector<std::string>{R"("n")"});
  // At this point c has 3, d has 4 and the new n has 9. Descending order with a limit of 2 picks n
  // and d, in that order, and c keeps its 3, which the last line of the test confirms.
  EXPECT_EQ(ids(run(own->update(*statement("UPDATE people SET x = 0 WHERE x >= 3 ORDER BY x DESC LIMIT 2")
                                     .get_if<Update>(),
                                 {}))),
            (std::vector<std::string>{R"("n")", R"("d")"}));
  // No arguments are passed, so the parameter :v has no value. The update fails while its new
  // value is worked out, and no document is changed.
  auto refused = run(own->update(*statement("UPDATE people SET x = :v").get_if<Update>(), {}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("<zql> Error resolving mutator: ", 0), 0u) << refused.error().message();

  // An evict on a system collection removes nothing and is not an error; the hook stays silent for
  // it as for an evict that matches no document.
  EXPECT_TRUE(ids(run(own->remove(*statement("EVICT FROM system:active_requests WHERE a = 1").get_if<Remove>()))).empty());
  EXPECT_TRUE(ids(run(own->remove(*statement("EVICT FROM people WHERE x = 77").get_if<Remove>()))).empty());
  EXPECT_TRUE(evicted.empty());
  // The update above set n and d to 0 and a still has 1, so the condition matches three documents,
  // and the hook gets them in one call.
  EXPECT_EQ(ids(run(own->remove(*statement("EVICT FROM people WHERE x = 0 OR x = 1").get_if<Remove>()))).size(), 3u);
  EXPECT_EQ(evicted, std::vector<std::size_t>{3});
  EXPECT_EQ(ids(run(own->remove(*statement("DELETE FROM people WHERE x = 2").get_if<Remove>()))),
            std::vector<std::string>{R"("b")"});
  ASSERT_EQ(text_of(run(own->close(true))), "Committed");
  for (const char* gone : {"a", "b", "d", "n"}) EXPECT_TRUE(stored("people", Value(gone)).is_null()) << gone;
  EXPECT_EQ(normalised(stored("people", Value("c"))), json(R"({"_id":"c","x":3})"));
}

TEST_F(CoreAccessTest, DatasourcesAndCollectionNames) {
  // Statements commit through the store, which records the collections they wrote.
  for (const char* insert : {"INSERT INTO people DOCUMENTS ({'_id': 'a'})", "INSERT INTO cities DOCUMENTS ({'_id': 'l'})"}) {
    auto inserted = zql(insert);
    ASSERT_TRUE(inserted.has_value()) << inserted.error();
    EXPECT_EQ(inserted->transaction->kind(), TransactionOutcome::Kind::Committed);
  }
  auto own = core();
  // The access is handed the engine the statements ran through: its system collections are the
  // access's "system" datasource. Without an engine there is none.
  EXPECT_EQ(own->datasources(), (std::vector<std::string>{"default", "system"}));
  EXPECT_NE(own->datasource("system"), nullptr);
  // Datasource names are matched with their case: "System" and "Default" find nothing.
  EXPECT_EQ(own->datasource("System"), nullptr);
  service_registry::ServiceRegistry without_engine;
  EXPECT_EQ(CoreAccess(*store_, without_engine, crdt::CRDTVersion::V6).datasources(),
            (std::vector<std::string>{"default"}));
  EXPECT_EQ(CoreAccess(*store_, without_engine, crdt::CRDTVersion::V6).datasource("system"), nullptr);
  EXPECT_EQ(own->datasource("Default"), nullptr);
  EXPECT_EQ(own->datasource("default")->to_remote_query_access(), nullptr);
  CoreAccess::Options options;
  options.system_datasource = own->datasource("default");
  EXPECT_EQ(CoreAccess(*store_, services_, crdt::CRDTVersion::V6, std::move(options)).datasources(),
            (std::vector<std::string>{"default", "system"}));

  // Without a transaction of its own the listing reads in one of its own.
  auto names = run(own->datasource("default")->list_collections());
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // The names come sorted, not in the order of writing: people was written first.
  EXPECT_EQ(*names, (std::vector<std::string>{"cities", "people"}));

  // A collection written only by the statement's own uncommitted transaction is not listed yet.
  auto people = access(own, "fresh", TransactionNeed::Mutation);
  ASSERT_TRUE(run(people->insert({{*types::DocumentId::try_from_value(Value("f")), set_x(1)}},
                                 zql::resolver::modification::ConflictStrategy::Fail, /*with_rows=*/false))
                  .has_value());
  auto datasource = own->datasource("default");
  // Asked through the very access whose transaction made the collection, and the answer is still
  // no: the names come from what has been committed. After the commit a new access finds it.
  EXPECT_FALSE(run(datasource->is_collection("fresh")).value());
  EXPECT_TRUE(run(datasource->is_collection("people")).value());
  ASSERT_EQ(text_of(run(own->close(true))), "Committed");
  EXPECT_TRUE(run(core()->datasource("default")->is_collection("fresh")).value());
}

TEST_F(CoreAccessTest, ShowAndAlterSystemReadAndChangeTheParameters) {
  auto show = [&](zql::resolver::Show what) -> std::string {
    auto items = run(core()->show(what));
    if (!items) return "error: " + items.error().message();
    EXPECT_EQ(items->size(), 1u);
    auto object = items->front().to_value_object();
    // The "_id" goes out of the object so that the texts below state the parameter and its value
    // alone.
    object.erase("_id");
    return types::to_json_string(Value::object(std::move(object)));
  };
  using Show = zql::resolver::Show;
  EXPECT_EQ(show(Show{Show::Parameter{"zql_strict_mode"}}), R"({"zql_strict_mode":false})");
  // The escape character makes the underscore a plain one instead of a wildcard, and the flag
  // makes the match ignore case, so the upper-case pattern finds zql_strict_mode.
  EXPECT_EQ(show(Show{Show::Pattern{"ZQL\\_STRICT%", true, U'\\'}}),
            R"({"zql_strict_mode":false})");
  // A pattern without a match still gives one item, with no parameters in it, whereas asking for
  // an unknown parameter by name is an error.
  EXPECT_EQ(show(Show{Show::Pattern{"no such parameter%", false, std::nullopt}}), "{}");
  EXPECT_EQ(show(Show{Show::Parameter{"no_such_parameter"}}).rfind("error: ", 0), 0u);

  using zql::resolver::system_parameter::AlterSystem;
  // Runs one ALTER SYSTEM through a whole open and close. No store transaction is involved, so
  // close ends with "Ended" even though it is told to commit.
  auto alter = [&](AlterSystem statement) {
    auto access = core();
    EXPECT_TRUE(run(access->open(TransactionNeed::SystemParameters)).has_value());
    EXPECT_EQ(access->transaction().kind, TransactionKind::None);
    auto items = run(access->alter_system(statement));
    EXPECT_EQ(text_of(run(access->close(true))), "Ended");
    return items;
  };
  auto set = alter(AlterSystem{AlterSystem::Set{"zql_strict_mode", Value(true)}});
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(*set->front().field_as_value("zql_strict_mode"), Value(true));
  EXPECT_EQ(show(Show{Show::Parameter{"zql_strict_mode"}}), R"({"zql_strict_mode":true})");
  // The parameter holds a boolean, so a text value is refused. The reset that follows brings back
  // false, the value shown at the start.
  EXPECT_FALSE(alter(AlterSystem{AlterSystem::Set{"zql_strict_mode", Value("yes")}}).has_value());
  ASSERT_TRUE(alter(AlterSystem{AlterSystem::Reset{"zql_strict_mode"}}).has_value());
  EXPECT_EQ(show(Show{Show::Parameter{"zql_strict_mode"}}), R"({"zql_strict_mode":false})");
}

// Objects written into fields of undeclared type are maps unless the parameters say registers:
// a second INSERT that updates merges a map's fields but replaces a register.
TEST_F(CoreAccessTest, ObjectsDefaultToMapsThroughTheCoresFeatureFlags) {
  EXPECT_TRUE(core()->feature_flags().object_default_map());
  const std::string upsert = "INSERT INTO things DOCUMENTS (:doc) ON ID CONFLICT DO UPDATE";
  // Writes the same id twice with different members under "o". Afterwards a map holds a and b,
  // while a register holds just the second object, so the stored document shows which of the two
  // was used.
  auto write_twice = [&](const std::string& id) {
    EXPECT_TRUE(zql(upsert, {{"doc", json(R"({"_id":")" + id + R"(","o":{"a":1}})")}}).has_value());
    EXPECT_TRUE(zql(upsert, {{"doc", json(R"({"_id":")" + id + R"(","o":{"b":2}})")}}).has_value());
    return normalised(stored("things", Value(id)));
  };
  EXPECT_EQ(write_twice("m"), json(R"({"_id":"m","o":{"a":1,"b":2}})"));

  instance_.set<bool>("zql_strict_mode", true);
  instance_.set<std::string>("zql_object_default", "REGISTER");
  EXPECT_FALSE(core()->feature_flags().object_default_map());
  // A new id is used because the document "m" already holds a map from before the parameters
  // changed.
  EXPECT_EQ(write_twice("r"), json(R"({"_id":"r","o":{"b":2}})"));
}

}  // namespace
}  // namespace zelto::zql_store
