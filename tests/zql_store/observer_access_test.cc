// The read-only store access of live queries over the real store: the same rows as the core's
// store access, every write refused, one snapshot per request, and collection scans that start
// from the previous result and read only what changed since.
#include "lume_peer_store/live_query/observer_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lume_peer_store/live_query/observer_collection.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/scalar_expr/scalar_expr.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

namespace lq = lume_peer_store::live_query;
using testing::json;
using testing::normalised;
using types::Value;
using zql::flags::FeatureFlags;

// Both diff-scan conditions are on because the tests run statements with and without LIMIT. With
// kLegacyProjection alone the plan asks for no diff scan, which the epoch test below relies on.
constexpr std::uint64_t kDiffFlags = FeatureFlags::kLegacyProjection | FeatureFlags::kDiffScanWithoutEpochChange |
                                     FeatureFlags::kDiffScanWithoutRemoval;

// Keeps the order of the rows, so a comparison of two results also compares their order unless the
// test sorts them first.
std::vector<std::string> texts(const std::vector<Value>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(types::to_json_string(normalised(r)));
  return out;
}

// A failed item ends the loop just as the end of the scan does, so a scan that breaks off shows
// only as too few rows. Callers therefore check the number of rows before they look at one.
runtime::Task<std::vector<std::string>> drain_task(zql::access::ScanReceiverPtr receiver) {
  std::vector<std::string> out;
  while (true) {
    auto next = co_await receiver->receive();
    if (!next || !*next) break;
    out.push_back(types::to_json_string(Value::object(*(*next)->to_value_object())));
  }
  co_return out;
}

// Each test compares up to three ways into one store: the core's access, which may write, an
// observer without a state, which reads in full, and an observer with a state from previous(),
// which may start from it. Stale documents in that state are the probe: the store holds n 1 for
// "a", the state n 100, so the number in a row tells where the row came from.
class ObserverAccessTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Two of the four are red, "a" and "c", with "b" between them in id order, so a document that
    // joins the red ones later has to be merged in and not just appended.
    put("cars", {R"({"_id":"a","color":"red","n":1})", R"({"_id":"b","color":"blue","n":2})",
                 R"({"_id":"c","color":"red","n":3})", R"({"_id":"d","color":"green","n":4})"});
  }

  std::shared_ptr<lq::ObserverAccess> observer(std::uint64_t flags,
                                               std::shared_ptr<const lq::DiffScanState> state = nullptr) {
    // The null argument is the provider of the system datasource, so this access knows "default"
    // alone. Without a state there is no previous result and collection scans read in full.
    return lq::ObserverAccess::new_with_diff_scan_state(*store_, FeatureFlags(flags), nullptr, std::move(state));
  }

  std::expected<Outcome, std::string> through(std::shared_ptr<zql::access::StoreAccess> access, std::string text) {
    return run(through_task(services_, std::move(access), std::move(text)));
  }

  // Static and with its arguments by value, so the coroutine's frame owns all it uses while it is
  // suspended and refers to nothing in the fixture.
  static runtime::Task<std::expected<Outcome, std::string>> through_task(
      service_registry::ServiceRegistry services, std::shared_ptr<zql::access::StoreAccess> access, std::string text) {
    // The engine is built on the runtime it runs on.
    auto engine = engine_of(std::move(services));
    co_return co_await run_statement(std::move(engine), std::move(access), std::move(text));
  }

  // A failed statement is reported here with its text and then gives no rows, so the calling test
  // goes on and its own row checks fail too.
  std::vector<std::string> rows_of(std::shared_ptr<zql::access::StoreAccess> access, std::string text) {
    auto outcome = through(std::move(access), text);
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error());
    return outcome ? texts(outcome->rows) : std::vector<std::string>{};
  }

  // The collection's access of an opened observer.
  std::shared_ptr<zql::access::CollectionAccess> collection(const std::shared_ptr<lq::ObserverAccess>& access,
                                                            const std::string& name) {
    // Does by hand what resolving a statement would do, so a test can call the collection's
    // methods directly. It works on an access that is not open yet, since no transaction is needed
    // for the descriptor or the collection access.
    zql::resolver::collection::Collection c;
    c.datasource = "default";
    c.name = name;
    c.alias = name;
    c.on_unknown_field_type = zql_shared::OnUnknownType::LatestVariant;
    auto datasource = access->datasource("default");
    auto descriptor = datasource->collection_descriptor(c);
    EXPECT_TRUE(descriptor.has_value());
    // The WHERE stays with the filter above the scan. The LIMIT cases further down depend on this:
    // the scan cannot judge whether a changed document still matches.
    EXPECT_FALSE((*descriptor)->push_filters());
    auto got = datasource->collection_access(*descriptor);
    EXPECT_TRUE(got.has_value());
    return *got;
  }

  // The collection's documents as a previous result at the store's current commit, with some
  // documents replaced by versions the store never held (so that a row showing them was taken
  // from the previous result, not read).
  std::shared_ptr<const lq::DiffScanState> previous(const std::string& name, const std::vector<std::string>& keep,
                                                    const std::map<std::string, std::string>& stale = {}) {
    return run(previous_task(*store_, name, keep, stale));
  }

  // Epoch, commit id and documents come from one transaction, so the state describes a single
  // point of the store and whatever is written after this call counts as changed. With keep {"a",
  // "c"} and a stale "a" of n 100, the state holds "a" with 100 and "c" with its stored 3.
  static runtime::Task<std::shared_ptr<const lq::DiffScanState>> previous_task(
      Store store, std::string name, std::vector<std::string> keep, std::map<std::string, std::string> stale) {
    auto txn = co_await store.read_transaction();
    EXPECT_TRUE(txn.has_value());
    auto epoch = co_await store.epoch(*txn);
    auto actor = co_await store.actor_id(*txn);
    auto coll = lume_peer_store::traits::collection(store, name);
    auto stream = co_await coll->documents(*txn);
    std::vector<lq::DocumentEntry> entries;
    while (auto item = co_await stream->next()) {
      auto doc = std::move(**item);
      const std::string id_text = doc.id().to_string();
      bool kept = false;
      // The id's text is compared with its quotes, so the key a has to be wrapped in quotes to
      // match.
      for (const auto& k : keep) kept = kept || id_text == "\"" + k + "\"";
      if (!kept) continue;
      for (const auto& [id, object] : stale) {
        if (id_text != "\"" + id + "\"") continue;
        // The replacement exists in memory only, under the same id and the store's own actor.
        // Nothing is written, so the store's commit stays the one recorded in the state.
        auto replaced = store::document::Document::new_with(doc.id(), *actor, json(object));
        EXPECT_TRUE(replaced.has_value());
        doc = std::move(*replaced);
      }
      auto [doc_id, crdt] = std::move(doc).into_id_and_crdt();
      entries.push_back({std::make_shared<const types::DocumentId>(std::move(doc_id)),
                         std::make_shared<const crdt::document::Document>(std::move(crdt))});
    }
    // Assigning an error destroys the stream while its transaction is still alive; the transaction
    // itself is needed once more below for its id.
    stream = std::unexpected(store::error::Error::database_message("read"));
    // Out of order on purpose: the state sorts its documents.
    std::ranges::reverse(entries);
    // The id of the read transaction serves as the commit from which a later scan looks for
    // changes.
    co_return std::make_shared<const lq::DiffScanState>(
        lq::DiffScanState::from_entries(std::move(entries), *epoch, txn->id()));
  }
};

// Both accesses run with the core's flags, so a difference in flags cannot be the cause of a
// difference in the rows.
TEST_F(ObserverAccessTest, SelectsGiveTheRowsOfTheCoreAccess) {
  // Gives the planner an index to choose for the statements that filter on n, so index scans can
  // be compared as well as collection scans.
  create_index("cars", "by_n", "n");
  const std::vector<std::string> statements = {
      "SELECT * FROM cars",
      "SELECT * FROM cars WHERE color = 'red'",
      "SELECT color, n FROM cars WHERE n > 1 ORDER BY n DESC LIMIT 2",
      "SELECT * FROM cars WHERE n = 3",
      "SELECT COUNT(*) AS total FROM cars",
      "SELECT color, COUNT(*) AS k FROM cars GROUP BY color ORDER BY color",
      "SELECT * FROM nothing_here",
  };
  for (const auto& text : statements) {
    const auto flags = core()->feature_flags().bits();
    // The texts are compared in order, so even the statements without ORDER BY must give their
    // rows in the same order through both accesses.
    EXPECT_EQ(rows_of(observer(flags), text), rows_of(core(), text)) << text;
  }
  // An observer's rows come in document id order whatever order the ids were asked in.
  const std::string by_ids = "SELECT * FROM cars USE IDS 'c', 'a', 'zz'";
  // Three ids are asked for but 'zz' names no document, hence two rows. Both sides are sorted
  // before the comparison because the two accesses may order them differently.
  auto observed = rows_of(observer(core()->feature_flags().bits()), by_ids);
  EXPECT_EQ(observed.size(), 2u);
  auto expected = rows_of(core(), by_ids);
  std::ranges::sort(observed);
  std::ranges::sort(expected);
  EXPECT_EQ(observed, expected);
}

TEST_F(ObserverAccessTest, WritesAndIndexChangesAreRefusedAndNothingIsWritten) {
  // One row is enough as a witness against the UPDATE, which has no WHERE and would set n to 9 in
  // each car.
  const std::string before = texts(through(core(), "SELECT * FROM cars")->rows).at(0);
  struct Case {
    std::string statement;
    std::string_view refusal;
  };
  // Statements about indexes are refused with a text of their own. No index by_color exists at any
  // point, so DROP INDEX must be refused before the index is looked up, or the error would speak
  // of a missing index.
  const std::vector<Case> cases = {
      {"UPDATE cars SET n = 9", lq::kOnlySelects},
      {"INSERT INTO cars DOCUMENTS ({'_id': 'z', 'n': 1})", lq::kOnlySelects},
      {"DELETE FROM cars WHERE n = 1", lq::kOnlySelects},
      {"EVICT FROM cars WHERE n = 1", lq::kOnlySelects},
      {"EVICT FROM system:active_requests WHERE a = 1", lq::kOnlySelects},
      {"ALTER SYSTEM SET zql_request_timeout_seconds = 0", lq::kOnlySelects},
      {"SHOW ALL", lq::kOnlySelects},
      {"CREATE INDEX by_color ON cars (color)", lq::kNoIndexMutation},
      {"DROP INDEX by_color ON cars", lq::kNoIndexMutation},
  };
  for (const auto& c : cases) {
    // Each statement gets a new observer, so no refusal can depend on what an earlier statement
    // left behind in the access.
    auto outcome = through(observer(0), c.statement);
    ASSERT_FALSE(outcome.has_value()) << c.statement;
    EXPECT_NE(outcome.error().find(c.refusal), std::string::npos) << c.statement << ": " << outcome.error();
  }
  // An INSERT that got through would make this 5, a DELETE or EVICT of n = 1 would make it 3.
  EXPECT_EQ(texts(through(core(), "SELECT * FROM cars")->rows).size(), 4u);
  EXPECT_EQ(texts(through(core(), "SELECT * FROM cars")->rows).at(0), before);
  {
    // This access is used without a statement around it, so the test keeps it in a variable and
    // closes it itself. An empty list shows that CREATE INDEX left nothing behind.
    auto own = core();
    auto indexes = run(access(own, "cars")->indexer()->list_indexes({}));
    ASSERT_TRUE(indexes.has_value());
    EXPECT_TRUE(indexes->empty());
    ASSERT_TRUE(run(own->close(false)).has_value());
  }

  // The collection and indexer refuse on their own too.
  auto access = observer(0);
  // Opened first, so the refusals below cannot be the error of an access that has no transaction
  // yet.
  ASSERT_TRUE(run(access->open(zql::access::TransactionNeed::Read)).has_value());
  auto indexer = collection(access, "cars")->indexer();
  auto created = run(indexer->create_index("x", {zql_shared::IndexKey{zql_shared::IndexPath::top_level("n")}}));
  ASSERT_FALSE(created.has_value());
  EXPECT_NE(created.error().message().find(lq::kNoIndexMutation), std::string::npos);
  auto dropped = run(indexer->drop_index("x"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_NE(dropped.error().message().find(lq::kNoIndexMutation), std::string::npos);
}

// Clones share the place where the snapshot is kept, but a clone has a transaction only if the
// original had one when it was cloned. The early and the late clone show the two sides of this
// rule.
TEST_F(ObserverAccessTest, OneRequestReadsOneSnapshot) {
  auto access = observer(0);
  auto early_clone = access->clone();
  EXPECT_FALSE(access->snapshot().has_value());
  ASSERT_TRUE(run(access->open(zql::access::TransactionNeed::Read)).has_value());
  const auto first = access->snapshot();
  ASSERT_TRUE(first.has_value());
  // The clone was made while there was no snapshot and still shows the one set later, so the two
  // share it and do not hold copies.
  EXPECT_EQ(early_clone->snapshot(), first);

  // A second open of the same access keeps its transaction.
  ASSERT_TRUE(run(access->open(zql::access::TransactionNeed::Read)).has_value());
  EXPECT_EQ(access->snapshot(), first);

  // A later commit is not seen by the open access, nor by a clone made after open.
  put("cars", {R"({"_id":"e","color":"red","n":5})"});
  auto late_clone = access->clone();
  // The store holds five documents by now. Counting 4 shows that both accesses still read at the
  // commit of the first open.
  EXPECT_EQ(run(collection(late_clone, "cars")->collection_count(std::nullopt)).value(), 4u);
  EXPECT_EQ(run(collection(access, "cars")->collection_count(std::nullopt)).value(), 4u);

  // A clone made before open has no transaction: its open would read a second snapshot.
  auto refused = run(early_clone->open(zql::access::TransactionNeed::Read));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), lq::kSnapshotAlreadySet);

  // Closing drops the transaction; the snapshot stays.
  ASSERT_TRUE(run(access->close(false)).has_value());
  EXPECT_EQ(access->snapshot(), first);
  auto fresh = observer(0);
  ASSERT_TRUE(run(fresh->open(zql::access::TransactionNeed::Read)).has_value());
  // The put of "e" raised the commit id and left the epoch alone. Only in the same epoch can a
  // previous result serve as the start of a scan.
  EXPECT_GT(fresh->snapshot()->commit_id, first->commit_id);
  EXPECT_EQ(fresh->snapshot()->epoch, first->epoch);
}

// A read on an access that is not open must fail with kNotOpened and not open a transaction by
// itself, which would give the request a snapshot nobody asked for.
TEST_F(ObserverAccessTest, ReadsBeforeOpenFail) {
  auto access = observer(0);
  auto cars = collection(access, "cars");
  // Generic because the reads answer different types of value, while each has an error with a
  // message.
  auto not_opened = [](const auto& r) {
    return !r.has_value() && r.error().message().find(lq::kNotOpened) != std::string::npos;
  };
  EXPECT_TRUE(not_opened(run(cars->collection_count(std::nullopt))));
  EXPECT_TRUE(not_opened(run(cars->get_by_id({Value("a")}))));
  // The literal true accepts each document and the condition Never rules out a diff scan, so a
  // missing transaction is the one thing left to fail on.
  zql::access::ScanDescriptor scan{.limit = std::nullopt,
                                 .offset = std::nullopt,
                                 .operation = zql::access::ScanOperation::collection(
                                     zql_shared::ScalarExpr::literal(Value(true)), zql_shared::OnUnknownType::LatestVariant),
                                 .diff_scan_condition = zql::access::DiffScanCondition::Never};
  EXPECT_TRUE(not_opened(run(cars->collection_scan(scan))));
  EXPECT_TRUE(not_opened(run(cars->indexer()->index_by_name("by_n"))));
  auto listed = run(cars->indexer()->list_indexes({}));
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().message().find(lq::kNotOpened), std::string::npos);
  // An empty lookup needs no transaction.
  EXPECT_TRUE(run(cars->get_by_id({})).value().empty());
}

TEST_F(ObserverAccessTest, DatasourcesAndLookups) {
  auto access = observer(0);
  EXPECT_EQ(access->datasources(), std::vector<std::string>{"default"});
  // Names are compared by case, so "Default" is unknown, and an unknown name gives a null pointer
  // and not an error.
  EXPECT_EQ(access->datasource("Default"), nullptr);
  EXPECT_EQ(access->datasource("system"), nullptr);
  EXPECT_NE(access->datasource("default"), nullptr);

  // The test asks only that something comes back under "system", so the provider hands out the
  // default datasource. The lambda holds access by reference, so access has to outlive each use of
  // the provider.
  auto provider = std::make_shared<const lq::SystemDatasourceProvider>(
      [&](std::string_view, std::weak_ptr<const zql::access::StoreAccess>) { return access->datasource("default"); });
  auto with_system = lq::ObserverAccess::new_with_diff_scan_state(*store_, FeatureFlags(), provider, nullptr);
  EXPECT_EQ(with_system->datasources(), (std::vector<std::string>{"default", "system"}));
  EXPECT_NE(with_system->datasource("system"), nullptr);

  // Collections that statements wrote are listed, also those written after the access opened.
  ASSERT_TRUE(through(core(), "INSERT INTO trucks DOCUMENTS ({'_id': 't'})").has_value());
  ASSERT_TRUE(run(access->open(zql::access::TransactionNeed::Read)).has_value());
  ASSERT_TRUE(through(core(), "INSERT INTO vans DOCUMENTS ({'_id': 'v'})").has_value());
  auto names = run(access->datasource("default")->list_collections());
  ASSERT_TRUE(names.has_value());
  std::ranges::sort(*names);
  // Missing here is "cars", although it holds four documents: the fixture's put wrote them, not a
  // statement. "vans" is listed although it was written after the open, so the listing does not go
  // by the access's snapshot, unlike the counts of documents.
  EXPECT_EQ(*names, (std::vector<std::string>{"trucks", "vans"}));
  EXPECT_TRUE(run(access->datasource("default")->is_collection("vans")).value());
  EXPECT_FALSE(run(access->datasource("default")->is_collection("Vans")).value());

  auto cars = collection(access, "cars");
  // Four ids give three items: the repeated "a" is answered twice and "nope" is left out without
  // an error.
  auto found = run(cars->get_by_id({Value("a"), Value("b"), Value("a"), Value("nope")}));
  ASSERT_TRUE(found.has_value());
  std::vector<std::string> ids;
  for (const auto& item : *found) ids.push_back(types::to_json_string(item.id_as_value()));
  EXPECT_EQ(ids, (std::vector<std::string>{R"("a")", R"("b")", R"("a")"}));

  auto missing = run(cars->indexer()->index_by_name("by_nothing"));
  ASSERT_FALSE(missing.has_value());
  // Checked by its kind and not by its text: a missing index has a kind of its own, so a caller
  // can tell it from a read that failed.
  EXPECT_TRUE(missing.error().is_store_failure(zql::errors::Error::StoreFailure::IndexNotFound));
}

TEST_F(ObserverAccessTest, ACollectionScanStartsFromThePreviousResult) {
  // "a" as the previous result remembers it: rows showing "remembered" were not read again.
  auto state = previous("cars", {"a", "c"}, {{"a", R"({"color":"red","n":100})"}});
  put("cars", {R"({"_id":"b","color":"red","n":20})"});  // now matches: joins at its id position
  put("cars", {R"({"_id":"d","color":"red","n":40})"});

  // Both puts came after the state was taken and before this access opens, so "b" and "d" are
  // exactly the changes that the scan has to read.
  auto access = observer(kDiffFlags, state);
  auto rows = rows_of(access, "SELECT * FROM cars WHERE color = 'red'");
  // "a" and "c" come from the state, "b" and "d" from the changes, and the merge by id gives a, b,
  // c, d. The row of "c" is the same from either source, so it is not looked at.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[0].find("100"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("20"), std::string::npos) << rows[1];
  EXPECT_NE(rows[3].find("40"), std::string::npos) << rows[3];
  EXPECT_TRUE(access->diff_scan_requested());

  // Without changes exactly the previous documents come back, in id order.
  auto unchanged = previous("cars", {"d", "c", "b", "a"});
  auto again = observer(kDiffFlags, unchanged);
  auto same = rows_of(again, "SELECT * FROM cars WHERE color = 'red'");
  // All four cars are red by now and none was replaced in this state, so starting from it must
  // give the same rows as an observer without a state.
  EXPECT_EQ(same, rows_of(observer(kDiffFlags), "SELECT * FROM cars WHERE color = 'red'"));
}

// In each case "a" is left untouched and remembered with n 100, so row 0 tells whether the scan
// used the state or read in full. A LIMIT makes the difference: when a document leaves a limited
// result, one that was cut off before may have to take its place, and the state does not hold it.
// Without a LIMIT nothing was cut off, so dropping the document is enough.
TEST_F(ObserverAccessTest, DocumentsThatLeaveTheResult) {
  struct Case {
    std::string name;
    std::string statement;
    std::string change;  // "update" (c stops matching), "touch" (c still matches), "delete" or "insert"
    // Whether the scan fell back to reading in full (the remembered version is then gone).
    bool full;
  };
  const std::vector<Case> cases = {
      {"no limit, stops matching", "SELECT * FROM cars WHERE color = 'red'", "update", false},
      {"no limit, deleted", "SELECT * FROM cars WHERE color = 'red'", "delete", false},
      {"limit, stops matching", "SELECT * FROM cars WHERE color = 'red' LIMIT 10", "update", true},
      {"limit, deleted", "SELECT * FROM cars WHERE color = 'red' LIMIT 10", "delete", true},
      {"no limit, still matching", "SELECT * FROM cars WHERE color = 'red'", "touch", false},
      // The scan leaves the WHERE to the filter above it, so it cannot tell that c still matches.
      {"limit, still matching", "SELECT * FROM cars WHERE color = 'red' LIMIT 10", "touch", true},
      {"limit, another joins", "SELECT * FROM cars WHERE color = 'red' LIMIT 10", "insert", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A collection per case: a deleted document stays deleted.
    const std::string name = "leave" + std::to_string(n++);
    put(name, {R"({"_id":"a","color":"red","n":1})", R"({"_id":"c","color":"red","n":3})"});
    auto state = previous(name, {"a", "c"}, {{"a", R"({"color":"red","n":100})"}});
    // Makes sure that "c" is in the state; otherwise its later change would not be one that
    // touches the previous result.
    ASSERT_EQ(state->documents.size(), 2u);
    // The right count for "update" and "delete", after which only "a" is left. "touch" keeps both
    // rows and "insert" makes three.
    std::size_t expected_rows = 1;
    if (c.change == "update") {
      ASSERT_TRUE(through(core(), "UPDATE " + name + " SET color = 'blue' WHERE _id = 'c'").has_value());
    } else if (c.change == "touch") {
      ASSERT_TRUE(through(core(), "UPDATE " + name + " SET n = 30 WHERE _id = 'c'").has_value());
      expected_rows = 2;
    } else if (c.change == "delete") {
      ASSERT_TRUE(through(core(), "DELETE FROM " + name + " WHERE _id = 'c'").has_value());
    } else {
      // Nothing leaves the result, and three rows fit into LIMIT 10, so the scan may keep the
      // state and merge "b" in.
      put(name, {R"({"_id":"b","color":"red","n":2})"});
      expected_rows = 3;
    }
    auto access = observer(kDiffFlags, state);
    std::string statement = c.statement;
    // The cases are written for "cars"; its first occurrence, four characters long, is swapped for
    // the collection of this case, which turns FROM cars into FROM leave0 in the first one.
    statement.replace(statement.find("cars"), 4, name);
    auto rows = rows_of(access, statement);
    ASSERT_EQ(rows.size(), expected_rows);
    EXPECT_EQ(rows[0].find("100") != std::string::npos, !c.full) << rows[0];
    // True for the full reads too: it tells that the plan asked for a diff scan, not that the
    // state could be used.
    EXPECT_TRUE(access->diff_scan_requested());
  }
}

TEST_F(ObserverAccessTest, AStateOfAnotherEpochOrAPlanWithoutDiffScansReadsInFull) {
  auto state = previous("cars", {"a", "c"}, {{"a", R"({"color":"red","n":100})"}});
  // Same documents and same commit, the epoch one higher: if the state is turned down, the epoch
  // is the reason.
  auto other_epoch = std::make_shared<const lq::DiffScanState>(
      lq::DiffScanState{state->documents, state->epoch + 1, state->commit_id});
  auto access = observer(kDiffFlags, other_epoch);
  auto rows = rows_of(access, "SELECT * FROM cars WHERE color = 'red'");
  ASSERT_EQ(rows.size(), 2u);
  // The row shows the stored n of 1 and not the remembered 100, so "a" was read again.
  EXPECT_EQ(rows[0].find("100"), std::string::npos);
  EXPECT_TRUE(access->diff_scan_requested());

  // Diff scans not allowed: the condition is "never", the state unused, nothing requested.
  auto plain = observer(FeatureFlags::kLegacyProjection, state);
  rows = rows_of(plain, "SELECT * FROM cars WHERE color = 'red'");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("100"), std::string::npos);
  EXPECT_FALSE(plain->diff_scan_requested());
}

// The scans are called directly on the collection, so both certainly belong to one open access and
// run one after the other.
TEST_F(ObserverAccessTest, OnlyTheFirstCollectionScanOfARequestTakesTheState) {
  auto state = previous("cars", {"a", "c"}, {{"a", R"({"color":"red","n":100})"}});
  auto access = observer(kDiffFlags, state);
  ASSERT_TRUE(run(access->open(zql::access::TransactionNeed::Read)).has_value());
  auto cars = collection(access, "cars");
  zql::access::ScanDescriptor scan{.limit = std::nullopt,
                                 .offset = std::nullopt,
                                 .operation = zql::access::ScanOperation::collection(
                                     zql_shared::ScalarExpr::literal(Value(true)), zql_shared::OnUnknownType::LatestVariant),
                                 .diff_scan_condition = zql::access::DiffScanCondition::Never};
  // Allows the state to be used as long as its epoch is the store's, which holds here, so the
  // condition is met for both scans.
  scan.diff_scan_condition = zql::access::DiffScanCondition::WithoutEpochChange;
  auto drain = [&](zql::access::ScanReceiverPtr receiver) {
    return run(drain_task(std::move(receiver)));
  };
  auto first = drain(std::move(*run(cars->collection_scan(scan))));
  auto second = drain(std::move(*run(cars->collection_scan(scan))));
  // Only "a" and "c" come back although the filter accepts everything: "b" and "d" were not in the
  // state and have not changed since, so a diff scan does not come across them. The second scan
  // gets no state, reads all four and shows "a" as stored.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("100"), std::string::npos);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].find("100"), std::string::npos);
}

}  // namespace
}  // namespace zelto::zql_store

namespace zelto::zql_store {
namespace {

// Uses the plain fixture, without the four cars, because the test inserts its own document and
// expects no index at the start.
class IndexListingTest : public testing::StoreFixture {};

TEST_F(IndexListingTest, SystemIndexesListsTheZqlIndexes) {
  auto texts_of = [&](const std::string& text) {
    auto outcome = zql(text);
    EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error());
    return outcome ? texts(outcome->rows) : std::vector<std::string>{};
  };
  EXPECT_TRUE(texts_of("SELECT * FROM system:indexes").empty());
  // A count over no indexes is still one row, holding 0, where the plain SELECT above gives no row
  // at all.
  EXPECT_EQ(texts_of("SELECT COUNT(*) AS n FROM system:indexes"), std::vector<std::string>{R"({"n":0})"});

  ASSERT_TRUE(zql("INSERT INTO cars DOCUMENTS ({'_id': 'a', 'name': 'x', 'a': {'b': 1}})").has_value());
  ASSERT_TRUE(zql("CREATE INDEX by_name ON cars (name)").has_value());
  ASSERT_TRUE(zql("CREATE INDEX by_ab ON cars (a.b DESC)").has_value());
  // The same index name on a second collection, one without any document. The two stay apart
  // because the id of an index starts with its collection's name.
  ASSERT_TRUE(zql("CREATE INDEX by_name ON people (name)").has_value());
  EXPECT_EQ(texts_of("SELECT COUNT(*) AS n FROM system:indexes"), std::vector<std::string>{R"({"n":3})"});

  auto all = texts_of("SELECT * FROM system:indexes ORDER BY _id");
  // In id order these are cars.by_ab, cars.by_name and people.by_name, which is why by_name on
  // cars is looked for at position 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[1].find(R"("_id":"cars.by_name","collection":"cars","fields":[{"direction":"asc","key":["name"]}])"),
            std::string::npos)
      << all[1];
  // The nested path a.b is listed as a key of two parts, and DESC as the direction of that key.
  EXPECT_NE(all[0].find(R"("fields":[{"direction":"desc","key":["a","b"]}])"), std::string::npos) << all[0];

  // Lookups: strings with a period only, split at the first one, repeated ids repeated.
  auto found = texts_of("SELECT * FROM system:indexes USE IDS 'cars.by_name', 42, 'nodot', 'cars.by_name', 'a.b.c'");
  // Of the five keys only the two 'cars.by_name' find an index: 42 is not a string, 'nodot' has no
  // period, and 'a.b.c' means index b.c of collection a, which does not exist.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], found[1]);
  EXPECT_NE(found[0].find("cars.by_name"), std::string::npos);
}

}  // namespace
}  // namespace zelto::zql_store
