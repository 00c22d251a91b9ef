// The scan tasks behind an observer's scans, driven by hand: what reaches the consumer, in which
// sends, and where a failing store read ends up (the channel's error item for a collection scan;
// the one-shot reply, or only the log, for an index scan); and the same collection scans read into
// a sink by plain calls, beside what the task sends.
#include "lume_peer_store/live_query/observer_scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "store_backend/forwarding_test_support.h"
#include "test_support/hex.h"
#include "types/value/value_json.h"
#include "zql/exchange/async_exchange.h"

namespace zelto::lume_peer_store::testing {
namespace {

namespace exchange = ::zelto::zql::exchange;
using ::zelto::zql::access::DiffScanCondition;
using ::zelto::zql::value::ScanItem;
using store_backend::BackendError;

// A read transaction that fails the reads of one collection table after so many rows, and
// answers index scans as it is told.
class FailingReads final : public store_backend::forwarding::ForwardingReadTransaction {
 public:
  // Refuse makes index_scan return an error instead of a stream. FailAfterOneEntry lets the scan
  // start, yields one entry and then fails inside the stream.
  enum class IndexScan { Refuse, FailAfterOneEntry };

  FailingReads(std::unique_ptr<store_backend::ReadTransaction> inner, std::string table)
      : ForwardingReads(std::move(inner)), table_(std::move(table)) {}

  // Rows of the table's range and change reads after which they fail; none: they never fail.
  std::optional<std::size_t> fail_after;
  // A test that does not set this gets the refusal, which the case of the caller that stopped
  // waiting relies on.
  IndexScan index_scan_answer = IndexScan::Refuse;
  // The row reads and the index scans fail with this same error, and the tests look for its text
  // in whatever the consumer or the log receives.
  BackendError error = BackendError::sqlite(1, "injected failure");

  Task<store_backend::Result<store_backend::RowStream>> get_range(const store_backend::Table& t,
                                                                  store_backend::KeyRange range,
                                                                  store_backend::RowLimit limit,
                                                                  store_backend::TombstoneFilter tomb) override {
    co_return co_await cut(t, co_await inner_->get_range(t, range, limit, tomb));
  }
  Task<store_backend::Result<store_backend::RowStream>> get_range_filtered(const store_backend::Table& t,
                                                                           store_backend::KeyRange range,
                                                                           store_backend::RowLimit limit,
                                                                           store_backend::TombstoneFilter tomb,
                                                                           store_backend::RowPredicate p) override {
    // The predicate goes to the inner read, so fail_after counts the rows that read returns, not
    // the rows the table holds.
    co_return co_await cut(t, co_await inner_->get_range_filtered(t, range, limit, tomb, std::move(p)));
  }
  Task<store_backend::Result<store_backend::RowStream>> get_changed(const store_backend::Table& t,
                                                                    std::uint64_t since, bool by_key) override {
    co_return co_await cut(t, co_await inner_->get_changed(t, since, by_key));
  }
  Task<store_backend::Result<store_backend::IndexScanStream>> index_scan(std::string_view, std::string_view,
                                                                         std::size_t, const store_backend::IndexKeySpan&,
                                                                         store_backend::IndexScanDirection) override {
    if (index_scan_answer == IndexScan::Refuse) co_return std::unexpected(error);
    std::vector<store_backend::IndexScanItem> items;
    items.push_back({*types::Value::from_json_str(R"("a")"), {}});
    // The error is handed over with the items and comes after them, so the scan counts as started
    // and fails only while it is being read.
    co_return store_backend::IndexScanStream::from_values(std::move(items), error);
  }

 private:
  // Rebuilds a read so that it breaks partway: it collects all rows, keeps at most fail_after of
  // them and returns a stream of those that ends in the error. With 130 rows and fail_after 65 the
  // reader gets 65 rows, then the error. The error follows even when the table has fewer rows than
  // fail_after.
  Task<store_backend::Result<store_backend::RowStream>> cut(const store_backend::Table& t,
                                                            store_backend::Result<store_backend::RowStream> rows) {
    // A read that already failed passes through as it is, and so do reads of other tables, so
    // whatever else the scan looks up in the store still works. The test of rows comes first
    // because collect() below needs a stream to be there.
    if (!rows || !fail_after || t.name() != table_) co_return std::move(rows);
    auto all = co_await rows->collect();
    if (!all) co_return std::unexpected(std::move(all.error()));
    // The size test matters: resize alone would pad a shorter result with default-made rows.
    if (all->size() > *fail_after) all->resize(*fail_after);
    co_return store_backend::RowStream::from_values(std::move(*all), error);
  }

  std::string table_;
};

// What a scan task did with its sending end, in order.
struct SendLog {
  struct Call {
    enum class Kind { Send, Batch, Error } kind;
    std::vector<std::string> ids;  // the documents sent (none for an error)
    std::string error;             // the error's message
  };
  std::vector<Call> calls;
  bool closed = false;

  // Counts batches alone, so a document sent singly does not show here. Tests that must rule out
  // single sends compare calls.size() as well.
  std::vector<std::size_t> batch_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& c : calls) {
      if (c.kind == Call::Kind::Batch) out.push_back(c.ids.size());
    }
    return out;
  }
  // Flattens the calls in order, whichever way the documents were sent. An error call has no ids
  // and adds nothing, so the result can be compared directly with the ids a sink received.
  std::vector<std::string> sent_ids() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.insert(out.end(), c.ids.begin(), c.ids.end());
    return out;
  }
};

// A sending end that takes everything at once and writes down how it came.
class RecordingSender final : public zql_access_common::ScanSender {
 public:
  // The log is shared because the task takes ownership of the sender. The test still holds the log
  // once the sender is gone.
  explicit RecordingSender(std::shared_ptr<SendLog> log) : log_(std::move(log)) {}

  runtime::Task<exchange::SendOutcome> send(ScanItem row) override {
    log_->calls.push_back({SendLog::Call::Kind::Send, {id_of(row)}, {}});
    co_return exchange::SendOutcome::Delivered;
  }
  runtime::Task<exchange::SendOutcome> send_batch(std::vector<ScanItem> rows) override {
    // One batch becomes one call however many rows it has, so batch boundaries stay visible. An
    // empty batch would be recorded too, as a call without ids.
    SendLog::Call call{SendLog::Call::Kind::Batch, {}, {}};
    for (const auto& row : rows) call.ids.push_back(id_of(row));
    log_->calls.push_back(std::move(call));
    co_return exchange::SendOutcome::Delivered;
  }
  // Records the message but does not set closed, so a test that expects closed after an error
  // shows that the task also closes its end.
  runtime::Task<exchange::ErrorResult<::zelto::zql::errors::Error>> error(::zelto::zql::errors::Error err) override {
    log_->calls.push_back({SendLog::Call::Kind::Error, {}, err.message()});
    co_return exchange::ErrorResult<::zelto::zql::errors::Error>{};
  }
  // Nothing else sets closed. Destroying the sender leaves it false, so the tests can tell an
  // explicit close from a sender that was merely dropped.
  void close() override { log_->closed = true; }
  bool is_closed() const override { return log_->closed; }
  void stop() override {}
  // The reader never appears to leave, so a scan cut short by its consumer is tested through the
  // sink of scan_into instead.
  bool is_stopped() const override { return false; }
  std::unique_ptr<exchange::Controller> controller() const override { return nullptr; }
  std::size_t heartbeat_yields() const override { return 0; }
  std::size_t yields() const override { return 0; }
  bool maybe_reset() override { return false; }
  void reset() override {}

 private:
  // The id's text form keeps its JSON quotes, which is why expected ids are written as R"("d077")"
  // and not as d077.
  static std::string id_of(const ScanItem& item) {
    const auto* doc = item.if_document();
    return doc ? doc->id.to_string() : "(not a document)";
  }
  std::shared_ptr<SendLog> log_;
};

// Takes nothing.
class NoneMatch final : public DocumentPredicate {
 public:
  // Returns false rather than an error: the document was evaluated and does not match. A filter
  // that returns an error ends the scan instead.
  std::expected<bool, crdt::Error> matches(const types::DocumentId&, const crdt::document::Document&) const override {
    return false;
  }
};

// Runs one scan in two ways: scan() drives the task with a RecordingSender, and scan_into() reads
// into a sink by plain calls. Both build their input through scan_input, so a difference in the
// results comes from the way of reading and not from the query.
class ObserverScanTest : public StoreTest {
 protected:
  // A read transaction whose reads of the collection's table pass through `reads`.
  std::shared_ptr<transaction::ReadTransaction> read_through(std::string_view collection, FailingReads** reads) {
    auto inner = run(store().backend()->read_transaction());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(inner.has_value());
    // The id has to be read before the inner transaction is moved into FailingReads, so that the
    // wrapped transaction keeps the same id.
    const auto id = (*inner)->id();
    auto failing = std::make_unique<FailingReads>(std::move(*inner), table_name(collection));
    *reads = failing.get();
    // The returned transaction takes over the FailingReads, so the raw pointer handed out through
    // `reads` is valid only while that transaction lives. Tests set the failure through it after
    // this call and before they run the scan.
    return std::make_shared<transaction::ReadTransaction>(std::move(failing), id);
  }

  // A whole scan of `collection`, every document read as registers.
  live_query::CollectionScanInput scan_input(std::string_view collection,
                                             std::shared_ptr<transaction::ReadTransaction> txn,
                                             std::shared_ptr<const DocumentPredicate> filter,
                                             std::shared_ptr<const live_query::DiffScanState> diff_state,
                                             DiffScanCondition condition,
                                             std::shared_ptr<live_query::ChangedIds> changed) {
    // A null filter takes all documents, and a null diff_state with DiffScanCondition::Never gives
    // a full scan. changed_ids may be null too, as it is when scan() calls this.
    return live_query::CollectionScanInput{
        .scan = {.collection = this->collection(std::string(collection)),
                 .filter = std::move(filter),
                 .offset = 0,
                 .end = UINT64_MAX,
                 .def = nullptr,
                 .rule = zql_shared::OnUnknownType::Register},
        .transaction = std::move(txn),
        .diff_state = std::move(diff_state),
        .condition = condition,
        .changed_ids = std::move(changed)};
  }

  // Runs the collection scan task to its end and returns what it sent.
  SendLog scan(std::string_view collection, std::shared_ptr<transaction::ReadTransaction> txn,
               std::shared_ptr<const DocumentPredicate> filter,
               std::shared_ptr<const live_query::DiffScanState> diff_state = nullptr,
               DiffScanCondition condition = DiffScanCondition::Never) {
    auto log = std::make_shared<SendLog>();
    auto input = scan_input(collection, std::move(txn), std::move(filter), std::move(diff_state), condition, nullptr);
    // run() returns once the task has ended, so the log is complete when it is copied out below.
    run(live_query::collection_scan_task(std::move(input), std::make_unique<RecordingSender>(log)));
    return *log;
  }

  // What a scan read into a sink handed over, and how it ended.
  struct SinkLog {
    std::vector<std::string> ids;
    std::optional<std::string> error;
    // Stays empty when the scan reported no set of changed ids, which is different from reporting
    // a set with nothing in it.
    std::optional<std::vector<std::string>> changed_ids;
  };
  // Reads the same scan into a sink that takes `wanted` documents (all without it).
  SinkLog scan_into(std::string_view collection, std::shared_ptr<transaction::ReadTransaction> txn,
                    std::shared_ptr<const DocumentPredicate> filter,
                    std::shared_ptr<const live_query::DiffScanState> diff_state = nullptr,
                    DiffScanCondition condition = DiffScanCondition::Never,
                    std::optional<std::size_t> wanted = std::nullopt) {
    class Sink final : public ::zelto::zql::access::ScanSink {
     public:
      Sink(SinkLog& log, std::optional<std::size_t> wanted) : log_(log), wanted_(wanted) {}
      bool accept(ScanItem item) override {
        const auto* doc = item.if_document();
        log_.ids.push_back(doc ? doc->id.to_string() : "(not a document)");
        // The answer tells the scan whether to go on, and it is given after the document is
        // recorded. With wanted 3 the first two calls return true and the third returns false, so
        // exactly three ids are kept. A wanted of 0 would still take one document.
        return !wanted_ || log_.ids.size() < *wanted_;
      }

     private:
      SinkLog& log_;
      std::optional<std::size_t> wanted_;
    };
    SinkLog log;
    // Filled in by the scan while it runs. This function keeps its own reference because the input
    // that carries the other one is moved away below.
    auto changed = std::make_shared<live_query::ChangedIds>();
    auto input = scan_input(collection, std::move(txn), std::move(filter), std::move(diff_state), condition, changed);
    // The sink holds a reference to the local log, which works because run() finishes the scan
    // before this function returns.
    Sink sink(log, wanted);
    auto scanned = run(live_query::collection_scan_into(std::move(input), sink));
    // The ids recorded before a failure are kept beside the error, so a test can check how far the
    // scan got.
    if (!scanned) log.error = scanned.error().message();
    if (changed->ids) {
      log.changed_ids.emplace();
      for (const auto& id : *changed->ids) log.changed_ids->push_back(id.to_string());
    }
    return log;
  }

  // Writes d000 up to count - 1 in a single commit. The names come from doc_name, so count must
  // not exceed 1000.
  void fill(std::string_view collection, std::size_t count) {
    std::vector<RawRow> rows;
    for (std::size_t i = 0; i < count; ++i) rows.push_back(live_row(doc_name(i), i));
    commit_rows(collection, rows);
  }
  // Pads to three digits so that key order equals number order: 7 gives d007 and 77 gives d077.
  // The index must stay below 1000, because a four-digit number makes the unsigned 3 - n.size()
  // wrap around to a huge length.
  static std::string doc_name(std::size_t i) {
    std::string n = std::to_string(i);
    return "d" + std::string(3 - n.size(), '0') + n;
  }
};

TEST_P(ObserverScanTest, FullScanSendsItsDocumentsInBatchesOf64) {
  struct Case {
    const char* what;
    std::size_t documents;
    std::shared_ptr<const DocumentPredicate> filter;
    std::vector<std::size_t> batches;
  };
  // Batches count matching documents, not rows read: 130 matches give 64 + 64 + 2, while one match
  // among 130 rows gives one batch of 1. The 128 case checks that an exact multiple of 64 is not
  // followed by an empty batch.
  const std::vector<Case> cases = {
      {"130 matching", 130, std::make_shared<AcceptAll>(), {64, 64, 2}},
      {"128 without a filter", 128, nullptr, {64, 64}},
      {"none matching", 130, std::make_shared<NoneMatch>(), {}},
      {"one matching", 130, std::make_shared<IdIs>("d077"), {1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A collection per case (c0, c1 and so on) keeps the rows of one case out of the next.
    const std::string name = "c" + std::to_string(n++);
    fill(name, c.documents);
    auto log = scan(name, std::make_shared<transaction::ReadTransaction>(read_txn()), c.filter);
    EXPECT_EQ(log.batch_sizes(), c.batches);
    EXPECT_EQ(log.calls.size(), c.batches.size()) << "a full scan sends nothing but batches";
    EXPECT_TRUE(log.closed);
    auto ids = log.sent_ids();
    EXPECT_TRUE(std::ranges::is_sorted(ids)) << "in key order";
    // Among the cases, just the one that matches a single document has one batch, so its id can be
    // named here.
    if (c.batches.size() == 1) {
      EXPECT_EQ(ids, std::vector<std::string>{R"("d077")"});
    }
  }
}

TEST_P(ObserverScanTest, AStoreErrorReachesTheConsumerAsTheLastItem) {
  fill("cars", 130);
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "filtered" : "unfiltered");
    FailingReads* reads = nullptr;
    auto txn = read_through("cars", &reads);
    // 65 is one more than a full batch: when the read fails, 64 documents have filled a batch and
    // one is still waiting.
    reads->fail_after = 65;
    auto log = scan("cars", txn, filtered ? std::make_shared<AcceptAll>() : nullptr);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().kind, SendLog::Call::Kind::Error);
    EXPECT_NE(log.calls.back().error.find("injected failure"), std::string::npos) << log.calls.back().error;
    // An upper bound, because the test leaves open whether the 65th document, read but not yet in
    // a full batch, is sent before the error.
    EXPECT_LE(log.sent_ids().size(), 65u) << "nothing read after the failure is sent";
    EXPECT_EQ(log.calls.front().ids.size(), 64u) << "what was read before it still comes";
    EXPECT_TRUE(log.closed);
  }
}

TEST_P(ObserverScanTest, AFailingChangeReadEndsADiffScanWithTheErrorAlone) {
  fill("cars", 3);
  FailingReads* reads = nullptr;
  auto txn = read_through("cars", &reads);
  reads->fail_after = 1;
  // Without previous entries, and with zero for both the epoch and the last seen transaction, all
  // three rows count as changes.
  auto state = std::make_shared<const live_query::DiffScanState>(live_query::DiffScanState::from_entries({}, 0, 0));
  auto log = scan("cars", txn, std::make_shared<AcceptAll>(), state, DiffScanCondition::WithoutEpochChange);
  // One row was read before the failure, yet it must not show up: a full scan sends what it has
  // read so far, a diff scan holds it back.
  ASSERT_EQ(log.calls.size(), 1u) << "the changes are sent only once all are read";
  EXPECT_EQ(log.calls[0].kind, SendLog::Call::Kind::Error);
  EXPECT_NE(log.calls[0].error.find("injected failure"), std::string::npos) << log.calls[0].error;
  EXPECT_TRUE(log.closed);
}

// A filter that cannot be evaluated on one document ends the scan with that document's error,
// whether the scan reads everything or only the changes since a previous result.
TEST_P(ObserverScanTest, AFilterThatCannotEvaluateEndsTheScanWithItsError) {
  // The length of x can be taken for the arrays in a and c but not for the number in b. The
  // failing document sits in the middle so that the test can see whether the scan goes on to c.
  commit_rows("cars", {json_row("a", R"({"x": [1]})"), json_row("b", R"({"x": 5})"), json_row("c", R"({"x": [2]})")});
  auto expression = ql::Expression::compile_old_builder_query("length(x) > 0");
  ASSERT_TRUE(expression.has_value());
  auto filter = query::ql_document_predicate(std::move(*expression));
  auto state = std::make_shared<const live_query::DiffScanState>(live_query::DiffScanState::from_entries({}, 0, 0));
  struct Case {
    const char* what;
    std::shared_ptr<const live_query::DiffScanState> state;
    DiffScanCondition condition;
  };
  const Case cases[] = {
      {"full scan", nullptr, DiffScanCondition::Never},
      {"diff scan without epoch change", state, DiffScanCondition::WithoutEpochChange},
      {"diff scan without removal", state, DiffScanCondition::WithoutRemoval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = scan("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), filter, c.state, c.condition);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back().kind, SendLog::Call::Kind::Error);
    EXPECT_NE(log.calls.back().error.find(R"(Document CRDT error for document "b")"), std::string::npos)
        << log.calls.back().error;
    // The check is on c alone. Document a comes before the failure, and the test does not fix
    // whether it is sent.
    auto sent = log.sent_ids();
    EXPECT_TRUE(std::ranges::find(sent, R"("c")") == sent.end()) << "nothing after the failing document is sent";
    EXPECT_TRUE(log.closed);
  }
}

// A scan read into a sink hands over what the task sends, in the same order: a full scan, filtered
// or not, a diff scan merged with the previous documents, and one of the changes alone (which
// reports every changed id, removed ones included, and hands over only the living ones).
TEST_P(ObserverScanTest, AScanIntoASinkHandsOverWhatTheTaskSends) {
  fill("cars", 130);
  // The previous result: d000..d009 as they were, then d005 is deleted and d200 added.
  std::vector<live_query::DocumentEntry> previous;
  std::uint64_t seen = 0;
  std::uint64_t epoch = 0;
  {
    auto txn = read_txn();
    // Taken before the second commit, so that a diff scan from this point finds that commit's two
    // rows and not the first 130.
    seen = txn.id();
    auto at = run(store().epoch(txn));
    ASSERT_TRUE(at.has_value());
    epoch = *at;
    auto before = run(collection("cars").documents(txn));
    ASSERT_TRUE(before.has_value());
    // An unfiltered read comes in key order, so the first ten documents are d000 to d009. The
    // ASSERT stops the test if the read fails or ends early, before the item is unpacked.
    for (int i = 0; i < 10; ++i) {
      auto item = run(before->next());
      ASSERT_TRUE(item && item->has_value());
      auto [id, crdt] = std::move(**item).into_id_and_crdt();
      previous.push_back({std::make_shared<const types::DocumentId>(std::move(id)),
                          std::make_shared<const crdt::document::Document>(std::move(crdt))});
    }
  }
  // One change of each sort: d005 is in the previous result and has to disappear, and d200 lies
  // outside the 130 documents and has to appear.
  commit_rows("cars", {tombstone_row("d005"), live_row("d200", 200)});
  auto merged = std::make_shared<const live_query::DiffScanState>(
      live_query::DiffScanState::from_entries(previous, epoch, seen));
  // Has the same epoch and last seen transaction as the merged state but no entries. With
  // changes_only set, the scan reports the changes themselves and not a new full result.
  auto alone_state = live_query::DiffScanState::from_entries({}, epoch, seen);
  alone_state.changes_only = true;
  auto alone = std::make_shared<const live_query::DiffScanState>(std::move(alone_state));

  struct Case {
    const char* what;
    std::shared_ptr<const DocumentPredicate> filter;
    std::shared_ptr<const live_query::DiffScanState> state;
    DiffScanCondition condition;
  };
  const std::vector<Case> cases = {
      {"full", nullptr, nullptr, DiffScanCondition::Never},
      {"full, filtered", std::make_shared<IdIs>("d077"), nullptr, DiffScanCondition::Never},
      {"merged with the previous documents", nullptr, merged, DiffScanCondition::WithoutEpochChange},
      {"the changes alone", std::make_shared<AcceptAll>(), alone, DiffScanCondition::WithoutEpochChange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = scan("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), c.filter, c.state, c.condition);
    // Uses a second read transaction, which sees the same rows because nothing is committed
    // between the two scans.
    auto handed = scan_into("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), c.filter, c.state,
                            c.condition);
    EXPECT_FALSE(handed.error.has_value()) << *handed.error;
    // The vectors are compared whole, so order counts as well as content. Batch sizes play no
    // part, since a sink takes one document at a time.
    EXPECT_EQ(handed.ids, sent.sent_ids());
  }
  auto changes = scan_into("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), nullptr, alone,
                           DiffScanCondition::WithoutEpochChange);
  EXPECT_EQ(changes.ids, std::vector<std::string>{R"("d200")"});
  // The deleted d005 is reported here but not handed over above, which is how a consumer of the
  // changes alone learns that a document is gone.
  EXPECT_EQ(changes.changed_ids, (std::vector<std::string>{R"("d005")", R"("d200")"}));
  auto merged_ids = scan_into("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), nullptr, merged,
                              DiffScanCondition::WithoutEpochChange);
  // 10 - 1 + 1 is 10 again, the size of the previous result. The count alone would not notice a
  // stale d005, hence the check that follows.
  EXPECT_EQ(merged_ids.ids.size(), 10u) << "nine of the previous documents and the new one";
  EXPECT_TRUE(std::ranges::find(merged_ids.ids, R"("d005")") == merged_ids.ids.end());
}

// A sink that wants no more ends the scan there, as a reader that leaves ends the task's; a
// failure ends it with the error, after the documents read before it (a full scan) or with none
// at all (the changes, which are handed over only once all are read).
TEST_P(ObserverScanTest, AScanIntoASinkEndsWhereTheSinkOrTheStoreEndsIt) {
  fill("cars", 130);
  auto from_nothing =
      std::make_shared<const live_query::DiffScanState>(live_query::DiffScanState::from_entries({}, 0, 0));
  for (const auto& [what, state] : {std::pair{"full", std::shared_ptr<const live_query::DiffScanState>()},
                                    std::pair{"diff", from_nothing}}) {
    SCOPED_TRACE(what);
    // The condition has to fit the state: a diff scan needs previous state, and without one the
    // whole collection is read.
    const auto condition = state ? DiffScanCondition::WithoutEpochChange : DiffScanCondition::Never;
    auto stopped = scan_into("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), nullptr, state,
                             condition, 3);
    EXPECT_FALSE(stopped.error.has_value());
    // The diff scan starts from nothing, so all 130 documents are changes and both ways of reading
    // stop at the same first three.
    EXPECT_EQ(stopped.ids, (std::vector<std::string>{R"("d000")", R"("d001")", R"("d002")"}));

    FailingReads* reads = nullptr;
    auto txn = read_through("cars", &reads);
    reads->fail_after = 65;
    auto failed = scan_into("cars", txn, nullptr, state, condition);
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_NE(failed.error->find("injected failure"), std::string::npos) << *failed.error;
    // The full scan hands over all 65 documents read before the failure, not 64, because a sink
    // has no batches to fill. The diff scan hands over none.
    EXPECT_EQ(failed.ids.size(), state ? 0u : 65u);
  }
}

// A refresh that reads many changes converts them several at a time: what it sends is what the
// full scan sends, tombstones and an undecodable row left out alike; a failure among them (a
// filter that cannot evaluate on one document, the store's read ending early) ends the scan with
// that error alone, as it does among a few.
class ManyChanges : public ObserverScanTest {
 protected:
  static constexpr std::size_t kDocuments = 1500;
  static std::string name_of(std::size_t i) {
    std::string n = std::to_string(i);
    return "m" + std::string(4 - n.size(), '0') + n;
  }
  // Spreads the rows over two commits, even numbers first and odd numbers second, so that the
  // order of the changes differs from the order of the keys. The base SetUp has to run first,
  // since the commits need its store.
  void SetUp() override {
    ObserverScanTest::SetUp();
    std::vector<RawRow> first, second;
    for (std::size_t i = 0; i < kDocuments; ++i) {
      const std::string name = name_of(i);
      auto& rows = i % 2 == 0 ? first : second;
      // Hits 5, 102, 199 and so on up to 1460, which makes 16 tombstones. Neither 401 nor 777 is
      // among them (the remainders are 13 and 1), so the two special rows below are really
      // written.
      if (i % 97 == 5) {
        rows.push_back(tombstone_row(name));
      } else if (i == 777) {
        // A live row whose bytes do not decode as a document. Scans leave it out and add one to
        // the skipped count instead of failing.
        rows.push_back({id_key(name), test_support::unhex("0102030405deadbeef"), false});
      } else if (i == 401) {
        // Lets a filter on length(x) fail on exactly one document, as the other readable rows hold
        // an array of one number.
        rows.push_back(json_row(name, R"({"x": 5})"));
      } else {
        rows.push_back(json_row(name, ("{\"x\": [" + std::to_string(i) + "]}").c_str()));
      }
    }
    commit_rows("cars", first);
    commit_rows("cars", second);
  }
  static std::shared_ptr<const live_query::DiffScanState> from_nothing() {
    return std::make_shared<const live_query::DiffScanState>(live_query::DiffScanState::from_entries({}, 0, 0));
  }
};

TEST_P(ManyChanges, ADiffScanSendsWhatTheFullScanSends) {
  // skipped() is a running count for the collection, so the tests compare the difference across
  // one scan and not the value itself.
  const auto before = skipped("cars");
  auto full = scan("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), nullptr);
  const auto skipped_by_full = skipped("cars") - before;
  ASSERT_FALSE(full.calls.empty());
  // Guards the comparisons below: a full scan that ended in an error would be a wrong yardstick
  // for the diff scans.
  ASSERT_NE(full.calls.back().kind, SendLog::Call::Kind::Error) << full.calls.back().error;
  std::size_t tombstones = 0;
  for (std::size_t i = 0; i < kDocuments; ++i) tombstones += i % 97 == 5;
  // 1500 - 16 tombstones - 1 undecodable row leaves 1483 documents.
  EXPECT_EQ(full.sent_ids().size(), kDocuments - tombstones - 1);
  EXPECT_EQ(skipped_by_full, 1u);
  for (const auto condition : {DiffScanCondition::WithoutEpochChange, DiffScanCondition::WithoutRemoval}) {
    const auto start = skipped("cars");
    auto log = scan("cars", std::make_shared<transaction::ReadTransaction>(read_txn()), nullptr, from_nothing(), condition);
    ASSERT_FALSE(log.calls.empty());
    EXPECT_NE(log.calls.back().kind, SendLog::Call::Kind::Error) << log.calls.back().error;
    // Equality includes order, so changes written by two commits have to come out in key order, as
    // they do from the full scan.
    EXPECT_EQ(log.sent_ids(), full.sent_ids());
    EXPECT_EQ(skipped("cars") - start, skipped_by_full) << "the undecodable row is reported once, as the full scan does";
    EXPECT_TRUE(log.closed);
  }
}

TEST_P(ManyChanges, AFailureAmongThemEndsTheScanWithItsErrorAlone) {
  auto expression = ql::Expression::compile_old_builder_query("length(x) > 0");
  ASSERT_TRUE(expression.has_value());
  std::shared_ptr<const DocumentPredicate> failing_filter = query::ql_document_predicate(std::move(*expression));
  struct Case {
    const char* what;
    std::shared_ptr<const DocumentPredicate> filter;
    std::optional<std::size_t> fail_after;
    std::string error;
    // With the read cut at 1200, the 750 even rows and the first 450 odd ones are seen. m0777 is
    // about the 1139th, so it is counted once. A cut at 300 ends among the even rows, before m0777
    // is reached.
    std::uint64_t skipped;  // undecodable rows reported: only those before the failure
  };
  const std::vector<Case> cases = {
      // m0401 alone holds a number, on which the length cannot be evaluated; the second commit
      // wrote it, some 950 rows into the read and some 190 before the undecodable m0777.
      {"a filter failing on one document", failing_filter, std::nullopt, R"(Document CRDT error for document "m0401")",
       0},
      {"the store's read ending after 1200 rows", nullptr, 1200, "injected failure", 1},
      {"the store's read ending after 300 rows", std::make_shared<AcceptAll>(), 300, "injected failure", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FailingReads* reads = nullptr;
    auto txn = read_through("cars", &reads);
    // Without a value the wrapped transaction never fails, so the filter case runs through the
    // same path with the filter as its one source of error.
    reads->fail_after = c.fail_after;
    const auto before = skipped("cars");
    auto log = scan("cars", txn, c.filter, from_nothing(), DiffScanCondition::WithoutEpochChange);
    EXPECT_EQ(skipped("cars") - before, c.skipped);
    ASSERT_EQ(log.calls.size(), 1u) << "the changes are sent only once all are read";
    EXPECT_EQ(log.calls[0].kind, SendLog::Call::Kind::Error);
    EXPECT_NE(log.calls[0].error.find(c.error), std::string::npos) << log.calls[0].error;
    EXPECT_TRUE(log.closed);
  }
}

// A derived fixture is a test suite of its own, so it needs its own instantiation. It runs the
// tests written for ManyChanges, not those of its base.
INSTANTIATE_TEST_SUITE_P(Backends, ManyChanges, ::testing::Values(BackendKind::Sqlite, BackendKind::InMemory),
                         BackendKindName());

TEST_P(ObserverScanTest, IndexScanFailures) {
  const auto index = std::make_shared<const zql_shared::IndexDescriptor>(
      zql_shared::IndexDescriptor{.index_name = "by_x", .collection = "cars", .keys = {}});
  // Makes a new span for each scan, with one column unbounded on both sides. That single column is
  // what the logged span_list is checked against at the end.
  auto span = [] {
    store_backend::IndexKeySpan s;
    s.columns.emplace_back(store_backend::IndexBound::unbounded(), store_backend::IndexBound::unbounded());
    return s;
  };
  using Entries = exchange::AsyncExchange<::zelto::zql::access::IndexEntry, ::zelto::zql::errors::Error>;
  // Reads the channel to its end and turns an error item into a string starting with "error: ", so
  // that an unexpected error shows up in the comparison. The limit of ten items makes a channel
  // that keeps delivering fail the test instead of looping forever.
  auto drain = [&](Entries& ends) {
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) {
      auto got = run(ends.receiver->receive());
      if (!got) return ids;
      ids.push_back(*got ? types::to_json_string((*got)->id) : "error: " + got->error().message());
    }
    ADD_FAILURE() << "the channel never ended";
    return ids;
  };

  {
    SCOPED_TRACE("the scan cannot start");
    FailingReads* reads = nullptr;
    auto txn = read_through("cars", &reads);
    reads->index_scan_answer = FailingReads::IndexScan::Refuse;
    auto ends = exchange::make_async_exchange<::zelto::zql::access::IndexEntry, ::zelto::zql::errors::Error>(256, SIZE_MAX);
    auto [started, reply] = runtime::oneshot::channel<std::expected<void, store::error::Error>>();
    // The sender is moved into the task and ends with it, which lets the drain below reach the end
    // of the channel.
    run(live_query::index_scan_task(store(), index, txn, span(), std::move(ends.sender), std::move(started)));
    // try_recv does not wait. The task has already ended, so the reply is either there now or was
    // never sent.
    auto answer = reply.try_recv();
    ASSERT_TRUE(answer.has_value()) << "the reply is sent";
    ASSERT_FALSE(answer->has_value()) << "and carries the failure";
    EXPECT_NE(answer->error().message().find("injected failure"), std::string::npos) << answer->error().message();
    EXPECT_TRUE(drain(ends).empty()) << "nothing is sent";
  }
  {
    SCOPED_TRACE("a caller that stopped waiting");
    FailingReads* reads = nullptr;
    // index_scan_answer keeps its default, so the scan is refused and the failure has nobody to go
    // to. The task still has to finish and end the channel with nothing in it.
    auto txn = read_through("cars", &reads);
    auto ends = exchange::make_async_exchange<::zelto::zql::access::IndexEntry, ::zelto::zql::errors::Error>(256, SIZE_MAX);
    auto [started, reply] = runtime::oneshot::channel<std::expected<void, store::error::Error>>();
    { auto gone = std::move(reply); }
    run(live_query::index_scan_task(store(), index, txn, span(), std::move(ends.sender), std::move(started)));
    EXPECT_TRUE(drain(ends).empty());
  }
  {
    SCOPED_TRACE("the stream fails");
    // Has to exist before the scan runs, because the failure is logged during the run and the log
    // is its one outlet here.
    ErrorCapture captured;
    FailingReads* reads = nullptr;
    auto txn = read_through("cars", &reads);
    reads->index_scan_answer = FailingReads::IndexScan::FailAfterOneEntry;
    auto ends = exchange::make_async_exchange<::zelto::zql::access::IndexEntry, ::zelto::zql::errors::Error>(256, SIZE_MAX);
    auto [started, reply] = runtime::oneshot::channel<std::expected<void, store::error::Error>>();
    run(live_query::index_scan_task(store(), index, txn, span(), std::move(ends.sender), std::move(started)));
    auto answer = reply.try_recv();
    ASSERT_TRUE(answer.has_value());
    // The reply tells whether the scan could start, and it was given before the stream broke. The
    // later failure therefore cannot reach the caller this way.
    EXPECT_TRUE(answer->has_value()) << "the scan started";
    EXPECT_EQ(drain(ends), std::vector<std::string>{R"("a")"}) << "the consumer sees a normally ended scan";
    std::vector<logging::CaptureSink::Record> logged;
    for (auto& e : captured.events()) {
      // Picks out the scan's own message by its prefix, so that other captured events do not
      // disturb the count below.
      if (e.message.starts_with("Error while performing the ZQL index scan: ")) logged.push_back(e);
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].message.find("injected failure"), std::string::npos) << logged[0].message;
    EXPECT_FALSE(field_text(logged[0], "idx_descriptor").empty());
    EXPECT_EQ(field_text(logged[0], "span_list"), "1") << "only how many columns the span bounds";
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ObserverScanTest, ::testing::Values(BackendKind::Sqlite, BackendKind::InMemory),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::testing
