// Live queries over the real store and the query engine: the initial event, change events after
// commits, the consumer's pacing (commits while it is busy collapse into one evaluation), results
// that did not change are not delivered again, document diffs of live queries that keep their
// results, and failures that leave the live query usable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/zql_indexes.h"
#include "lume_peer_store/live_query/live_query.h"
#include "lume_peer_store/sync/sync_store.h"
#include "lume_peer_store/sync_scan/sync_scan_cursor.h"
#include "lume_peer_store/write/write_policy.h"
#include "store/subscription/engine.h"
#include "zql/engine/engine.h"
#include "zql/resolver/records/statement.h"

namespace zelto::lume_peer_store::live_query::live_query_test {
namespace {

using namespace zelto::lume_peer_store::testing;

// What the consumer saw of one event.
struct Seen {
  std::string kind;  // "initial", "update", "rows", "initial rows"
  std::size_t size = 0;
  std::vector<std::uint64_t> deletions;
  // Each document's id and element hash, or each row's content hash, in result order.
  std::vector<std::pair<std::string, std::uint64_t>> documents;
  // The event's documents themselves.
  SharedDocuments sequence = nullptr;
  // Each row as JSON text, for row results.
  std::vector<std::string> rows = {};
};

std::vector<std::pair<std::string, std::uint64_t>> documents_of(const SharedDocuments& documents) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& entry : *documents) {
    const auto bytes = entry.id->bytes();
    auto hash = hash_document(entry);
    EXPECT_TRUE(hash.has_value());
    out.emplace_back(std::string(bytes.begin(), bytes.end()), hash.value_or(0));
  }
  return out;
}

Seen seen_of(const Event& event) {
  if (const auto* i = std::get_if<InitialEvent>(&event)) {
    return {"initial", (*i->documents).size(), {}, documents_of(i->documents), i->documents};
  }
  if (const auto* u = std::get_if<UpdateEvent>(&event)) {
    return {"update", (*u->documents).size(), u->deletions, documents_of(u->documents), u->documents};
  }
  const auto& q = std::get<QueryResultEvent>(event);
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  std::vector<std::string> texts;
  for (const auto& item : *q.items) {
    auto hash = item.content_hash();
    EXPECT_TRUE(hash.has_value());
    rows.emplace_back(std::string(), hash.value_or(0));
    texts.push_back(types::to_json_string(types::Value::object(item.to_value_object())));
  }
  return {q.is_initial ? "initial rows" : "rows", (*q.items).size(), {}, std::move(rows), nullptr, std::move(texts)};
}

class LiveQueryStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto params = instance().registry().get<configuration::ParameterStore>();
    engine_ = run([](std::shared_ptr<configuration::ParameterStore> p) -> runtime::Task<::zelto::zql::engine::Engine> {
      co_return ::zelto::zql::engine::Engine::with_config(*p, nullptr, "");
    }(params));
    auto registry = instance().registry();
    ASSERT_TRUE(registry.register_service(*engine_).has_value());
  }
  void TearDown() override {
    if (engine_) (void)run(engine_->shutdown());
    StoreTest::TearDown();
  }

  std::uint64_t requests() const { return engine_->vitals()->requests.load(); }

  // Writes {"x": x} (and "y" when given) under the string id in the open write transaction.
  void put_in(transaction::WriteTransaction& txn, Collection& c, std::string_view id, std::uint64_t x,
              std::optional<std::uint64_t> y = std::nullopt) {
    types::Value::Object object;
    object.insert_or_assign("x", types::Value::u64(x));
    if (y) object.insert_or_assign("y", types::Value::u64(*y));
    auto written = run(c.insert_value_with_strategy(txn, string_id(id), types::Value::object(std::move(object)),
                                                    ::zelto::lume_peer_store::collection::WriteStrategy::UpdateAll));
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }
  // The same in one committed write transaction of its own.
  void put(std::string_view coll, std::string_view id, std::uint64_t x, std::optional<std::uint64_t> y = std::nullopt) {
    auto txn = write_txn();
    auto c = collection(std::string(coll));
    put_in(txn, c, id, x, y);
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }
  void remove(std::string_view coll, std::string_view id) {
    auto txn = write_txn();
    auto removed = run(collection(std::string(coll)).remove(txn, string_id(id)));
    ASSERT_TRUE(removed.has_value());
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  }

  // 'p': puts {"x": x} under the id; 'r': removes it.
  void write(char op, std::string_view coll, std::string_view id, std::uint64_t x) {
    if (op == 'p') {
      put(coll, id, x);
    } else {
      remove(coll, id);
    }
  }

  std::shared_ptr<const zql::resolver::Statement> statement(const std::string& text,
                                                            zql::resolver::Statement::Arguments args = {}) {
    auto parsed = zql::resolver::Statement::parse(text, args, 0);
    EXPECT_TRUE(parsed.has_value()) << text;
    return std::make_shared<const zql::resolver::Statement>(std::move(*parsed));
  }

  LiveQuery make(LiveQueryType query, bool retain = false) {
    return LiveQuery(store(), std::move(query), std::make_shared<::zelto::zql::engine::Engine>(*engine_),
                     observer_access_factory(store(), nullptr), retain,
                     [events = events_](const Event& e, const SharedTypeDef&) { events->push_back(seen_of(e)); });
  }
  // Registered with the legacy projection, as the core does by default: the engine plans only
  // those selects as diff-scannable.
  LiveQuery zql(const std::string& text, bool retain = false) {
    return make(ZqlQuery{statement(text), ::zelto::zql::flags::FeatureFlags::kLegacyProjection}, retain);
  }
  LiveQuery single(std::string_view coll, std::string_view id, bool retain = false) {
    return make(SingleIdQuery{std::make_shared<const std::string>(coll), string_id(id)}, retain);
  }

  // An older-language query over `coll`, optionally ordered by x descending and limited.
  LiveQueryType ql(std::string_view coll, std::string_view predicate, bool ordered = false,
                   std::optional<std::uint64_t> limit = std::nullopt) {
    auto e = ::zelto::ql::Expression::compile_old_builder_query(predicate);
    EXPECT_TRUE(e.has_value()) << predicate;
    query::QlQuery q{std::string(coll), std::move(*e), {}, limit, std::nullopt};
    if (ordered) {
      auto key = ::zelto::ql::Expression::compile_old_builder_query("x");
      q.order_by.emplace_back(std::move(*key), types::QuerySortDirection::Descending);
    }
    return QlQuery{std::make_shared<const query::QlQuery>(std::move(q)), nullptr, 0};
  }

  LiveQuery::Result call(runtime::Task<LiveQuery::Result> task) { return run(std::move(task)); }
  std::vector<Seen> take() { return std::exchange(*events_, {}); }
  // The one event a live query of `text` started now delivers: the oracle of a re-run.
  Seen fresh(const std::string& text) {
    auto reference = zql(text);
    EXPECT_TRUE(call(reference.start()));
    auto events = take();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? Seen{} : events.front();
  }

  std::optional<::zelto::zql::engine::Engine> engine_;
  std::shared_ptr<std::vector<Seen>> events_ = std::make_shared<std::vector<Seen>>();
};

TEST_P(LiveQueryStoreTest, InitialEventThenPacedChanges) {
  put("cars", "a", 1);
  put("cars", "b", 2);
  auto lq = zql("SELECT * FROM cars WHERE x > 1");
  ASSERT_TRUE(call(lq.start()));
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, "initial") << "a diff-scannable select delivers documents";
  EXPECT_EQ(first[0].size, 1u);
  EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::NotAvailable) << "start does not make the consumer ready";

  // Without retained results the live query keeps only the summary and the documents its
  // re-runs start from: a filter over one collection re-runs from the changed documents alone.
  ASSERT_TRUE(lq.prev_query_result().has_value());
  EXPECT_EQ(lq.prev_query_result()->results.count(), 0u);
  ASSERT_TRUE(lq.last_delivered().has_value());
  EXPECT_EQ(lq.last_delivered()->first, 1u);
  EXPECT_TRUE(lq.reads_changes_only());
  EXPECT_FALSE(lq.diff_scan_state().has_value());

  // Commits before the first signal are only marked; the signal then evaluates once, and five
  // commits while the consumer is busy collapse into that one evaluation of the latest state.
  const auto before = requests();
  for (std::uint64_t i = 0; i < 5; ++i) {
    put("cars", "c" + std::to_string(i), 10 + i);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
  }
  EXPECT_TRUE(lq.pacing.pending_change);
  EXPECT_EQ(requests(), before) << "nothing evaluates while the consumer is busy";
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  EXPECT_EQ(requests(), before + 1);
  auto changed = take();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].kind, "update");
  EXPECT_EQ(changed[0].size, 6u);
  EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::NotAvailable);
  EXPECT_FALSE(lq.pacing.pending_change);

  // A signal without a pending change evaluates nothing; a second signal changes nothing.
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::Available);

  // Ready: the next commit evaluates at once. The same count with one changed document is a change.
  put("cars", "b", 3);
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  auto again = take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].size, 6u);
}

TEST_P(LiveQueryStoreTest, UnchangedResultsAreNotDeliveredAgain) {
  put("cars", "a", 5);
  put("cars", "z", 0);
  for (bool diff_scans : {true, false}) {
    SCOPED_TRACE(diff_scans ? "diff scans" : "full scans");
    set_param<bool>("store_observers_allow_diff_scans", diff_scans);
    auto lq = zql("SELECT * FROM cars WHERE x > 1 ORDER BY x");
    ASSERT_TRUE(call(lq.start()));
    ASSERT_EQ(take().size(), 1u);
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    const auto delivered = lq.last_delivered();

    // A commit elsewhere, and one to a document the query does not select.
    put("trucks", "t", 9);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    put("cars", "z", 1);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::Available) << "nothing delivered, still ready";
    EXPECT_EQ(lq.last_delivered(), delivered);
    EXPECT_EQ(lq.reads_changes_only(), diff_scans) << "an ordered select merges the changes into its rows";
    EXPECT_FALSE(lq.diff_scan_state().has_value());

    // Now a document enters the result.
    put("cars", diff_scans ? "n1" : "n2", 7);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    auto changed = take();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].kind, diff_scans ? "update" : "rows") << "without diff scans the rows are delivered";
    remove("cars", diff_scans ? "n1" : "n2");
  }
}

// After every kind of change (documents entering and leaving the filter, updated in place, moved
// across the order, deleted, at the edges of a limit, and commits to another collection) a live
// query brought up to date delivers exactly what a live query started anew then shows, and
// delivers only when that changed. The filters and the orders (with or without a limit, also
// when the first run read an index) over one collection re-run from the changed documents alone;
// the other forms from the previous result merged with the changes.
TEST_P(LiveQueryStoreTest, ReRunsMatchAFreshRunAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    std::string query;  // "{c}" stands for the case's collection
    bool from_changes;
    bool indexed = false;  // an index on x, which the first run reads through
  };
  const std::vector<Case> cases = {
      {"filter", "SELECT * FROM {c} WHERE x > 3", true},
      {"range", "SELECT * FROM {c} WHERE x > 3 AND x < 9", true},
      {"whole collection", "SELECT * FROM {c}", true},
      {"filter on the id", "SELECT * FROM {c} WHERE _id >= 'c'", true},
      {"filter and order", "SELECT * FROM {c} WHERE x > 3 ORDER BY x DESC", true},
      {"order and limit", "SELECT * FROM {c} WHERE x > 3 ORDER BY x LIMIT 2", true},
      {"order by id", "SELECT * FROM {c} ORDER BY _id", true},
      {"order by id descending with a limit", "SELECT * FROM {c} ORDER BY _id DESC LIMIT 3", true},
      {"ties broken by id", "SELECT * FROM {c} ORDER BY x > 5, x > 8 DESC", true},
      {"limit of one", "SELECT * FROM {c} ORDER BY x DESC LIMIT 1", true},
      {"order and offset", "SELECT * FROM {c} ORDER BY x LIMIT 2 OFFSET 1", false},
      {"filter through an index", "SELECT * FROM {c} WHERE x = 8", true, true},
      {"order through an index", "SELECT * FROM {c} WHERE x > 3 ORDER BY x DESC", true, true},
      {"limit", "SELECT * FROM {c} WHERE x > 3 LIMIT 3", false},
      {"projection", "SELECT x FROM {c} WHERE x > 3", false},
      {"function of the clock", "SELECT * FROM {c} WHERE x > 3 AND clock('YYYY') <> ''", false},
  };
  struct Step {
    char op;  // 'p' put, 'r' remove
    const char* collection;  // "{c}" or another
    const char* id;
    std::uint64_t x;
  };
  const std::vector<Step> steps = {
      {'p', "{c}", "a", 5},  {'p', "{c}", "b", 1},     {'p', "{c}", "a", 2},  {'p', "{c}", "b", 9},
      {'p', "{c}", "c", 4},  {'p', "other", "a", 7},   {'p', "{c}", "a", 6},  {'r', "{c}", "c", 0},
      {'p', "{c}", "d", 7},  {'p', "{c}", "e", 8},     {'p', "{c}", "f", 10}, {'p', "{c}", "d", 11},
      {'p', "{c}", "e", 8},  {'r', "{c}", "f", 0},     {'r', "{c}", "a", 0},  {'p', "{c}", "g", 3},
      {'p', "{c}", "z", 0}, {'p', "{c}", "h", 4}, {'r', "{c}", "b", 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.indexed && GetParam() != BackendKind::Sqlite) continue;  // the only backend with indexes
    const std::string coll = "fresh" + std::to_string(n++);
    auto expand = [&](std::string text) {
      for (auto at = text.find("{c}"); at != std::string::npos; at = text.find("{c}")) text.replace(at, 3, coll);
      return text;
    };
    const std::string text = expand(k.query);
    put(coll, "seed", 4);
    if (k.indexed) {
      auto txn = write_txn();
      auto created = run(::zelto::lume_peer_store::collection::create_zql_index(
          store(), txn, "by_x", coll, {zql_shared::IndexKey{zql_shared::IndexPath::top_level("x")}}));
      ASSERT_TRUE(created.has_value()) << created.error().message();
      ASSERT_TRUE(run(std::move(txn).commit()).has_value());
    }
    auto lq = zql(text);
    ASSERT_TRUE(call(lq.start()));
    auto shown = take().at(0);
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    EXPECT_EQ(lq.reads_changes_only(), k.from_changes);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& s = steps[i];
      write(s.op, expand(s.collection), s.id, s.x);
      ASSERT_TRUE(call(lq.handle_txn_committed()));
      auto got = take();
      const Seen expected = fresh(text);
      const bool changed = expected.documents != shown.documents || expected.size != shown.size;
      ASSERT_EQ(got.size(), changed ? 1u : 0u);
      if (changed) {
        EXPECT_EQ(got[0].size, expected.size);
        EXPECT_EQ(got[0].documents, expected.documents);
        EXPECT_EQ(got[0].kind == "rows", expected.kind == "initial rows");
        ASSERT_TRUE(call(lq.signal_consumer_available_next()));
      }
      shown = expected;
      EXPECT_EQ(lq.reads_changes_only(), k.from_changes);
    }
  }
}

// Ordered live queries that merge the changed documents' rows into the rows they keep, after
// random writes, removals and commits that collapse while the consumer is busy: every event equals
// what a live query started anew shows at that moment, and a ready consumer is never left behind.
TEST_P(LiveQueryStoreTest, OrderedReRunsFromChangesMatchAFreshRun) {
  const std::vector<std::string> queries = {
      "SELECT * FROM {c} ORDER BY x",
      "SELECT * FROM {c} ORDER BY x DESC",
      "SELECT * FROM {c} WHERE x > 1 ORDER BY x DESC, _id DESC",
      "SELECT * FROM {c} ORDER BY y, x DESC LIMIT 4",
      "SELECT * FROM {c} WHERE x >= 2 ORDER BY x LIMIT 3",
      "SELECT * FROM {c} ORDER BY y DESC LIMIT 1",
      "SELECT * FROM {c} ORDER BY _id DESC LIMIT 5",
      "SELECT * FROM {c} ORDER BY nothing",
  };
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "ab"};
  int n = 0;
  for (const auto& query : queries) {
    SCOPED_TRACE(query);
    const std::string coll = "ordered" + std::to_string(n);
    std::string text = query;
    text.replace(text.find("{c}"), 3, coll);
    std::mt19937 random(1234 + n++);
    auto pick = [&random](std::uint32_t below) { return static_cast<std::uint64_t>(random() % below); };
    for (int i = 0; i < 4; ++i) put(coll, ids[pick(ids.size())], pick(5), pick(3));
    auto lq = zql(text);
    ASSERT_TRUE(call(lq.start()));
    auto shown = take().at(0);
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    ASSERT_TRUE(lq.reads_changes_only());
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      // One or two writes per commit notification, some of them elsewhere.
      for (std::uint64_t w = 0, writes = 1 + pick(2); w < writes; ++w) {
        const std::string& id = ids[pick(ids.size())];
        switch (pick(10)) {
          case 0: case 1: remove(coll, id); break;
          case 2: put("elsewhere", id, pick(5)); break;
          case 3: put(coll, id, pick(5)); break;  // without y
          default: put(coll, id, pick(5), pick(3)); break;
        }
      }
      ASSERT_TRUE(call(lq.handle_txn_committed()));
      // A busy consumer sometimes lets several commits collapse into one evaluation.
      if (lq.pacing.availability == ConsumerAvailability::NotAvailable && pick(3) != 0) {
        ASSERT_TRUE(call(lq.signal_consumer_available_next()));
      }
      auto got = take();
      ASSERT_LE(got.size(), 1u);
      if (got.empty() && lq.pacing.availability == ConsumerAvailability::NotAvailable) continue;
      const Seen expected = fresh(text);
      if (!got.empty()) {
        EXPECT_EQ(got[0].kind, "update");
        EXPECT_EQ(got[0].documents, expected.documents);
        EXPECT_NE(got[0].documents, shown.documents) << "only a changed result is delivered";
        shown = got[0];
      } else {
        EXPECT_EQ(shown.documents, expected.documents) << "a ready consumer has seen the latest result";
      }
      EXPECT_TRUE(lq.reads_changes_only());
    }
  }
}

// Ordered live queries whose kept result is empty when a commit of several documents arrives, on
// a fresh collection and again after every document was removed: the merge has no kept row to
// look a change up in, and still shows what a fresh run shows, in the order the query asks.
TEST_P(LiveQueryStoreTest, OrderedReRunsIntoAnEmptyResultMatchAFreshRun) {
  struct Case {
    std::string query;
    std::vector<std::vector<std::string>> order;  // the ids after each bulk
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM {c} ORDER BY _id", {{"aa", "ab", "b", "c"}, {"a", "bb", "zz"}}},
      {"SELECT * FROM {c} ORDER BY _id DESC", {{"c", "b", "ab", "aa"}, {"zz", "bb", "a"}}},
      {"SELECT * FROM {c} ORDER BY x", {{"aa", "c", "b", "ab"}, {"bb", "zz", "a"}}},
      {"SELECT * FROM {c} ORDER BY x DESC LIMIT 2", {{"ab", "b"}, {"a", "zz"}}},
  };
  // Ids of mixed lengths, whose store order is not the query's.
  const std::vector<std::vector<std::pair<std::string, std::uint64_t>>> bulks = {
      {{"b", 3}, {"aa", 1}, {"c", 2}, {"ab", 5}},
      {{"zz", 4}, {"a", 6}, {"bb", 0}},
  };
  auto ids_of = [](const std::vector<std::pair<std::string, std::uint64_t>>& documents) {
    std::vector<std::string> out;
    for (const auto& [bytes, hash] : documents) {
      auto view = types::DocumentIdView::from_bytes(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      out.push_back(view.has_value() ? view->to_value().string_ref() : std::string("?"));
    }
    return out;
  };
  int n = 0;
  for (const auto& [query, order] : cases) {
    SCOPED_TRACE(query);
    const std::string coll = "emptied" + std::to_string(n++);
    std::string text = query;
    text.replace(text.find("{c}"), 3, coll);
    auto lq = zql(text);
    ASSERT_TRUE(call(lq.start()));
    (void)take();
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    for (std::size_t b = 0; b < bulks.size(); ++b) {
      const auto& bulk = bulks[b];
      {
        auto txn = write_txn();
        auto c = collection(coll);
        for (const auto& [id, x] : bulk) put_in(txn, c, id, x);
        ASSERT_TRUE(run(std::move(txn).commit()).has_value());
      }
      ASSERT_TRUE(call(lq.handle_txn_committed()));
      auto got = take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].documents, fresh(text).documents);
      EXPECT_EQ(ids_of(got[0].documents), order[b]);
      ASSERT_TRUE(call(lq.signal_consumer_available_next()));
      auto shown = got[0].documents;
      for (const auto& [id, x] : bulk) {
        remove(coll, id);
        ASSERT_TRUE(call(lq.handle_txn_committed()));
        got = take();
        ASSERT_LE(got.size(), 1u);
        const auto expected = fresh(text).documents;
        if (got.empty()) {
          EXPECT_EQ(shown, expected) << "only an unchanged result goes without an event";
          continue;
        }
        EXPECT_EQ(got[0].documents, expected);
        shown = got[0].documents;
        ASSERT_TRUE(call(lq.signal_consumer_available_next()));
      }
      EXPECT_TRUE(fresh(text).documents.empty());
    }
  }
}

// A result of several chunks brought up to date after a change of one document shares every chunk
// of its documents with the event before it but the one or two the change falls in, and shows
// what a fresh run shows.
TEST_P(LiveQueryStoreTest, AReRunAfterASmallChangeSharesTheUnchangedChunks) {
  const std::vector<std::string> queries = {
      "SELECT * FROM {c}",
      "SELECT * FROM {c} ORDER BY _id",
      "SELECT * FROM {c} ORDER BY _id DESC",
      "SELECT * FROM {c} WHERE x < 5000 ORDER BY x DESC",
  };
  struct Change {
    char op;  // 'p' put, 'r' remove
    const char* id;
    std::uint64_t x;
  };
  const std::vector<Change> changes = {
      {'p', "d01000", 1000},  {'p', "d01000a", 5}, {'r', "d00700", 0},
      {'p', "d00000", 1},  {'p', "d99999", 1},  {'r', "d01999", 0},
  };
  int n = 0;
  for (const auto& query : queries) {
    SCOPED_TRACE(query);
    const std::string coll = "chunks" + std::to_string(n++);
    std::string text = query;
    text.replace(text.find("{c}"), 3, coll);
    {
      auto txn = write_txn();
      auto c = collection(coll);
      for (int i = 0; i < 2000; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "d%05d", i);
        put_in(txn, c, id, static_cast<std::uint64_t>(i));
      }
      ASSERT_TRUE(run(std::move(txn).commit()).has_value());
    }
    auto lq = zql(text);
    ASSERT_TRUE(call(lq.start()));
    auto shown = take().at(0);
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    ASSERT_TRUE(lq.reads_changes_only());
    for (const auto& change : changes) {
      SCOPED_TRACE(change.id);
      write(change.op, coll, change.id, change.x);
      ASSERT_TRUE(call(lq.handle_txn_committed()));
      auto got = take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].documents, fresh(text).documents);
      const auto& before = *shown.sequence;
      const auto& after = *got[0].sequence;
      std::size_t kept = 0;
      for (std::size_t c = 0; c < after.chunk_count(); ++c) {
        for (std::size_t b = 0; b < before.chunk_count(); ++b) kept += after.chunk(c) == before.chunk(b) ? 1 : 0;
      }
      EXPECT_GT(after.chunk_count(), 3u);
      EXPECT_GE(kept + 2, after.chunk_count());
      ASSERT_TRUE(call(lq.signal_consumer_available_next()));
      shown = got[0];
    }
  }
}

// A re-run after one commit of many changes (which its scan converts several at a time) shows
// what a fresh run shows, in the same order, for each kind of query that re-runs from changes.
TEST_P(LiveQueryStoreTest, AReRunOverManyChangesMatchesAFreshRun) {
  const std::vector<std::string> queries = {
      "SELECT * FROM {c}",
      "SELECT * FROM {c} WHERE x > 300",
      "SELECT * FROM {c} ORDER BY _id",
      "SELECT * FROM {c} ORDER BY x DESC",
      "SELECT * FROM {c} WHERE x < 900 ORDER BY x LIMIT 50",
  };
  int n = 0;
  for (const auto& query : queries) {
    SCOPED_TRACE(query);
    const std::string coll = "many" + std::to_string(n++);
    std::string text = query;
    text.replace(text.find("{c}"), 3, coll);
    for (const char* id : {"m0003", "m0500", "m9999"}) put(coll, id, 7);
    auto lq = zql(text);
    ASSERT_TRUE(call(lq.start()));
    take();
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    ASSERT_TRUE(lq.reads_changes_only());
    {
      // Writes, rewrites and removals in one commit, some of the kept documents among them.
      auto txn = write_txn();
      auto c = collection(coll);
      for (int i = 0; i < 1500; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "m%04d", (i * 7) % 1000);
        if (i % 11 == 4) {
          ASSERT_TRUE(run(c.remove(txn, string_id(id))).has_value());
          continue;
        }
        put_in(txn, c, id, static_cast<std::uint64_t>((i * 37) % 1200));
      }
      ASSERT_TRUE(run(std::move(txn).commit()).has_value());
    }
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    const Seen expected = fresh(text);
    EXPECT_EQ(got[0].kind, "update");
    EXPECT_EQ(got[0].size, expected.size);
    EXPECT_EQ(got[0].documents, expected.documents);
    EXPECT_TRUE(lq.reads_changes_only());
  }
}

// Ids of mixed lengths reach the sort in the store's order, which agrees with the query's only
// within each length: a first run and a re-run over many changes still show the ids in the
// query's order (their characters compared in turn), ascending and descending.
TEST_P(LiveQueryStoreTest, IdsOfMixedLengthsComeInTheQuerysOrder) {
  auto texts_of = [](const Seen& seen) {
    std::vector<std::string> out;
    for (const auto& entry : *seen.sequence) {
      const auto value = entry.id->to_value();
      const auto* text = value.if_string();
      out.push_back(text != nullptr ? *text : std::string());
    }
    return out;
  };
  auto write_range = [this](const std::string& coll, int begin, int end, int removed_every) {
    auto txn = write_txn();
    auto c = collection(coll);
    for (int i = begin; i < end; ++i) {
      const std::string id = "k" + std::to_string(i);
      if (removed_every != 0 && i % removed_every == 0) {
        ASSERT_TRUE(run(c.remove(txn, string_id(id))).has_value());
        continue;
      }
      put_in(txn, c, id, static_cast<std::uint64_t>(i));
    }
    ASSERT_TRUE(run(std::move(txn).commit()).has_value());
  };
  int n = 0;
  for (const bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const std::string coll = "mixed" + std::to_string(n++);
    write_range(coll, 0, 150, 0);
    auto lq = zql("SELECT * FROM " + coll + (descending ? " ORDER BY _id DESC" : " ORDER BY _id"));
    ASSERT_TRUE(call(lq.start()));
    auto first = take();
    ASSERT_EQ(first.size(), 1u);
    std::vector<std::string> expected;
    for (int i = 0; i < 150; ++i) expected.push_back("k" + std::to_string(i));
    auto in_order = [descending](std::vector<std::string> ids) {
      std::ranges::sort(ids);
      if (descending) std::ranges::reverse(ids);
      return ids;
    };
    EXPECT_EQ(texts_of(first[0]), in_order(expected));
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    ASSERT_TRUE(lq.reads_changes_only());

    // New ids of longer lengths and removals of some old ones, in one commit.
    write_range(coll, 100, 2000, 7);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    expected.clear();
    for (int i = 0; i < 2000; ++i) {
      if (i < 100 || i % 7 != 0) expected.push_back("k" + std::to_string(i));
    }
    EXPECT_EQ(texts_of(got[0]), in_order(expected));
  }
}

TEST_P(LiveQueryStoreTest, RowResultsWithoutDiffScans) {
  set_param<bool>("store_observers_allow_diff_scans", false);
  put("cars", "a", 1);
  auto lq = zql("SELECT x FROM cars");
  ASSERT_TRUE(call(lq.start()));
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  put("cars", "a", 2);
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  auto events = take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, "initial rows");
  EXPECT_EQ(events[1].kind, "rows") << "only the event of start is initial";
  EXPECT_FALSE(lq.diff_scan_state().has_value());
}

TEST_P(LiveQueryStoreTest, SingleDocument) {
  put("cars", "a", 1);
  auto lq = single("cars", "a");
  {
    // The read runs inside its span, which names the collection and hides the id.
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
    ASSERT_TRUE(call(lq.start()));
    std::vector<std::string> spans;
    for (const auto& e : sink->events()) {
      if (e.message == "getting document by single ID") spans = e.spans;
    }
    EXPECT_EQ(spans, std::vector<std::string>{"get_single_id"});
  }
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  put("cars", "b", 1);  // another document of the same collection
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  put("cars", "a", 2);
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));
  remove("cars", "a");
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  auto events = take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "initial");
  EXPECT_EQ(events[0].size, 1u);
  EXPECT_EQ(events[1].kind, "update");
  EXPECT_EQ(events[1].size, 1u);
  EXPECT_EQ(events[2].kind, "update");
  EXPECT_EQ(events[2].size, 0u) << "a removed document leaves an empty result";
  EXPECT_EQ(lq.prev_query_result()->results.count(), 0u);

  // A document that does not exist and still does not: no event.
  auto absent = single("cars", "nobody");
  ASSERT_TRUE(call(absent.start()));
  ASSERT_TRUE(call(absent.signal_consumer_available_next()));
  put("cars", "c", 1);
  ASSERT_TRUE(call(absent.handle_txn_committed()));
  auto quiet = take();
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_EQ(quiet[0].size, 0u);
}

TEST_P(LiveQueryStoreTest, RetainedResultsDeliverDocumentDiffs) {
  for (const char* id : {"a", "b", "c", "d"}) put("cars", id, 1);
  auto lq = zql("SELECT * FROM cars", /*retain=*/true);
  ASSERT_TRUE(call(lq.start()));
  EXPECT_FALSE(lq.last_delivered().has_value());
  EXPECT_EQ(lq.prev_query_result()->results.count(), 4u) << "the whole result is kept";
  ASSERT_TRUE(call(lq.signal_consumer_available_next()));

  const auto kept_commit = lq.prev_query_result()->commit_id;
  put("trucks", "t", 1);
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  EXPECT_EQ(take().size(), 1u) << "only the initial event: the result did not change";
  EXPECT_GT(lq.prev_query_result()->commit_id, kept_commit) << "the unchanged result is kept from the newer read";

  remove("cars", "a");
  remove("cars", "c");
  ASSERT_TRUE(call(lq.handle_txn_committed()));
  auto events = take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "update");
  EXPECT_EQ(events[0].size, 2u);
  EXPECT_EQ(events[0].deletions, (std::vector<std::uint64_t>{2, 0})) << "old positions, largest first";
}

TEST_P(LiveQueryStoreTest, FailuresLeaveTheLiveQueryUsable) {
  struct Case {
    const char* name;
    LiveQueryType query;
    std::string message_start;
  };
  std::vector<Case> cases;
  cases.push_back({"not a select", ZqlQuery{statement("INSERT INTO cars DOCUMENTS ({'_id': 'q', 'x': 1})"), 0},
                   "observers only support selects"});
  cases.push_back({"bad collection name", SingleIdQuery{std::make_shared<const std::string>(""), string_id("a")},
                   "Invalid collection name"});
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto lq = make(std::move(k.query));
    auto r = call(lq.start());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(k.message_start, 0), 0u) << r.error().message();
    EXPECT_FALSE(lq.prev_query_result().has_value());
    EXPECT_FALSE(lq.diff_scan_state().has_value());
    // Unstarted: signals and commits deliver nothing and succeed.
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    put("cars", "a", 1);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    EXPECT_TRUE(take().empty());
  }
}

TEST_P(LiveQueryStoreTest, OlderLanguageQueries) {
  for (bool retain : {false, true}) {
    SCOPED_TRACE(retain ? "kept results" : "summaries");
    const std::string coll = retain ? "kept" : "summed";
    put(coll, "a", 1);
    put(coll, "b", 5);
    auto lq = make(ql(coll, "x > 2", /*ordered=*/true), retain);
    ASSERT_TRUE(call(lq.start()));
    auto first = take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].kind, "initial");
    EXPECT_EQ(first[0].size, 1u);
    EXPECT_EQ(lq.prev_query_result()->results.count(), 1u) << "the documents are kept for the next evaluation";
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));

    // Commits that leave the result as it was: elsewhere, and to a document that does not match.
    put("elsewhere", "t", 9);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    put(coll, "a", 2);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::Available);

    // A document enters the result in front (ordered by x descending), another leaves it.
    put(coll, "c", 7);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    auto entered = take();
    ASSERT_EQ(entered.size(), 1u);
    EXPECT_EQ(entered[0].kind, "update");
    EXPECT_EQ(entered[0].size, 2u);
    EXPECT_EQ(lq.pacing.availability, ConsumerAvailability::NotAvailable);
    ASSERT_TRUE(call(lq.signal_consumer_available_next()));
    put(coll, "b", 0);
    ASSERT_TRUE(call(lq.handle_txn_committed()));
    auto left = take();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].size, 1u);
    if (retain) { EXPECT_EQ(left[0].deletions, (std::vector<std::uint64_t>{1})); }
  }
}

TEST_P(LiveQueryStoreTest, OlderLanguageEventsCarryTheQuerysTypes) {
  put("cars", "a", 1);
  auto kind = std::get<QlQuery>(ql("cars", "true"));
  zql_shared::CrdtTypeDef def;
  def.emplace("x", zql_shared::DeclaredCrdtType::reg());
  kind.type_def = std::make_shared<const zql_shared::CrdtTypeDef>(std::move(def));
  std::vector<SharedTypeDef> defs;
  // An older-language query reads the store directly: no engine, no observer access.
  LiveQuery lq(store(), kind, nullptr, nullptr, false,
               [&defs](const Event&, const SharedTypeDef& d) { defs.push_back(d); });
  ASSERT_TRUE(call(lq.start()));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0], kind.type_def);
}

TEST_P(LiveQueryStoreTest, IdentityOfLiveQueries) {
  using Args = zql::resolver::Statement::Arguments;
  const std::string text = "SELECT * FROM cars WHERE x = :x";
  auto one = make(ZqlQuery{statement(text, Args{{"x", types::Value::u64(1)}}), 0});
  auto same = make(ZqlQuery{statement(text, Args{{"x", types::Value::u64(1)}}), 0x40});
  auto other = make(ZqlQuery{statement(text, Args{{"x", types::Value::u64(2)}}), 0});
  EXPECT_EQ(one.hash_input(), same.hash_input()) << "the feature flags do not count";
  EXPECT_NE(one.hash_input(), other.hash_input());
  EXPECT_NE(single("cars", "a").hash_input(), single("trucks", "a").hash_input());
  EXPECT_EQ(make(ql("cars", "x > 1", true, 3)).hash_input(), make(ql("cars", "x > 1", true, 3)).hash_input());
  for (auto other : {ql("cars", "x > 2", true, 3), ql("cars", "x > 1", false, 3), ql("cars", "x > 1", true, 4),
                     ql("cars", "x > 1", true), ql("trucks", "x > 1", true, 3)}) {
    EXPECT_NE(make(ql("cars", "x > 1", true, 3)).hash_input(), make(std::move(other)).hash_input());
  }
}

TEST_P(LiveQueryStoreTest, AutoSignallingConsumerIsReadyAgainAfterEachEvent) {
  put("cars", "a", 1);
  auto events = events_;
  auto shared = new_auto_signalling(
      store(), nullptr, nullptr, SingleIdQuery{std::make_shared<const std::string>("cars"), string_id("a")}, true,
      utils::TaskExecutor(instance().handle()),
      [events](const Event& e, const SharedTypeDef&) { events->push_back(seen_of(e)); });
  auto availability = [&] {
    return run([](SharedLiveQuery lq) -> runtime::Task<ConsumerAvailability> {
      auto guard = co_await lq->lock();
      co_return (*guard).pacing.availability;
    }(shared));
  };
  auto eventually_available = [&] {
    for (int i = 0; i < 1000 && availability() != ConsumerAvailability::Available; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return availability() == ConsumerAvailability::Available;
  };
  auto locked = [&](auto op) {
    return run([](SharedLiveQuery lq, decltype(op) f) -> runtime::Task<LiveQuery::Result> {
      auto guard = co_await lq->lock();
      co_return co_await f(*guard);
    }(shared, op));
  };
  ASSERT_TRUE(locked([](LiveQuery& lq) { return lq.start(); }));
  EXPECT_TRUE(eventually_available()) << "the initial event is followed by a signal";
  put("cars", "a", 2);
  ASSERT_TRUE(locked([](LiveQuery& lq) { return lq.handle_txn_committed(); }));
  EXPECT_TRUE(eventually_available());
  auto seen = take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, "initial");
  EXPECT_EQ(seen[1].kind, "update");
}

// A peer's document that a write made concurrently with a delete reaches after it, the write
// stamped before the delete, so that the delete wins. Merged as replication merges diffs, in
// either order of arrival, the document is out of every result: the store's own reads and
// scans, queries (by scan, by id, counting), live queries of each kind, and the subscription
// matching that decides what replication sends. A document written empty on purpose stays.
TEST_P(LiveQueryStoreTest, ADeleteThatWonOverAConcurrentWriteLeavesEveryResult) {
  const auto writer = crdt::ActorId::from_siteid64_epoch64(91, 1);
  const auto deleter = crdt::ActorId::from_siteid64_epoch64(92, 1);
  auto merge = [&](std::string_view id, const crdt::document::DocumentDiff& diff) {
    run([&]() -> runtime::Task<void> {
      store_write_transaction_context::WriteTransactionContext context(
          store_write_transaction_context::TxnOriginator::replication({}));
      auto txn = co_await store().write_transaction(std::move(context));
      EXPECT_TRUE(txn.has_value());
      const auto doc_id = string_id(id);
      crdt::document::DocumentDiff lent = diff;
      std::vector<store::sync_store::DiffBatchEntry> batch{{"cars", doc_id.bytes(), &lent}};
      auto outcomes = co_await sync::insert_diffs_batch(store(), *txn, batch, nullptr);
      EXPECT_TRUE(outcomes.has_value()) << outcomes.error().message();
      EXPECT_TRUE((co_await sync::commit(store(), std::move(*txn))).has_value());
    }());
  };
  // Both peers hold the document; the writer changes its three fields, then the deleter, not
  // having seen that, deletes it.
  struct Race {
    crdt::document::DocumentDiff shared, update, removal;
  };
  auto race = [&](std::string_view id) {
    const auto fields = *types::Value::from_json_str(R"({"color": "red", "n": 1, "sig": "s"})");
    auto a = store::document::Document::new_with(string_id(id), writer, fields);
    EXPECT_TRUE(a.has_value());
    auto b = *a;
    EXPECT_TRUE(b.as_crdt_mut().set_actor_id(deleter).has_value());
    const auto seen = *a->crdt().summary();
    auto shared = *a->crdt().gen_complete_diff(crdt::CRDTVersion::V6);
    EXPECT_TRUE(a->update_at("color", types::Value("blue")).has_value());
    EXPECT_TRUE(a->update_at("n", types::Value(2)).has_value());
    EXPECT_TRUE(a->update_at("sig", types::Value("t")).has_value());
    auto update = *a->crdt().diff(seen);
    EXPECT_TRUE(b.as_crdt_mut().delete_document().has_value());
    return Race{std::move(shared), std::move(update), *b.crdt().diff(seen)};
  };
  const Race first = race("c-0"), second = race("c-2");
  merge("c-0", first.shared);
  merge("c-2", second.shared);
  auto empty = store::document::Document::new_with(string_id("c-1"), writer, types::Value::object({}));
  ASSERT_TRUE(empty.has_value());
  merge("c-1", *empty->crdt().gen_complete_diff(crdt::CRDTVersion::V6));

  auto all = zql("SELECT * FROM cars");
  auto counted = zql("SELECT COUNT(*) AS n FROM cars");
  auto one = single("cars", "c-0");
  auto older = make(ql("cars", "true"));
  std::vector<LiveQuery*> live = {&all, &counted, &one, &older};
  for (LiveQuery* lq : live) {
    ASSERT_TRUE(call(lq->start()));
    ASSERT_TRUE(call(lq->signal_consumer_available_next()));
  }
  take();

  // The update arrives first at c-0, the delete first at c-2.
  merge("c-0", first.update);
  merge("c-0", first.removal);
  merge("c-2", second.removal);
  merge("c-2", second.update);
  std::vector<Seen> last;
  for (LiveQuery* lq : live) {
    ASSERT_TRUE(call(lq->handle_txn_committed()));
    auto events = take();
    ASSERT_EQ(events.size(), 1u);
    last.push_back(std::move(events[0]));
  }
  // Events name documents by their id's bytes.
  const auto c1_id = string_id("c-1");
  const std::string c1(c1_id.bytes().begin(), c1_id.bytes().end());
  auto ids = [](const Seen& seen) {
    std::vector<std::string> out;
    for (const auto& [id, hash] : seen.documents) out.push_back(id);
    return out;
  };
  EXPECT_EQ(ids(last[0]), std::vector<std::string>{c1});
  EXPECT_EQ(last[1].rows, std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(last[2].size, 0u);
  EXPECT_EQ(ids(last[3]), std::vector<std::string>{c1});
  // Queries run now read the same.
  EXPECT_EQ(fresh("SELECT * FROM cars").size, 1u);
  EXPECT_EQ(fresh("SELECT * FROM cars WHERE _id = 'c-0' OR _id = 'c-2'").size, 0u);
  EXPECT_EQ(fresh("SELECT COUNT(*) AS n FROM cars").rows, std::vector<std::string>{R"({"n":1})"});
  EXPECT_EQ(fresh("SELECT * FROM cars WHERE _id = 'c-1'").size, 1u) << "the empty document stays";

  // The store's reads: the documents are tombstones, left out of every read but those that
  // include tombstones.
  auto txn = read_txn();
  auto coll = collection("cars");
  for (const char* id : {"c-0", "c-2"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(run(coll.get(txn, string_id(id)))->has_value());
    auto kept = run(coll.get_with_tombstone(txn, string_id(id)));
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    EXPECT_TRUE((**kept).is_tombstone().value());
  }
  auto stream = run(coll.documents(txn));
  ASSERT_TRUE(stream.has_value());
  std::vector<std::string> scanned;
  for (auto& item : run(stream->collect_items())) scanned.push_back(item ? item->id().to_string() : "error");
  EXPECT_EQ(scanned, std::vector<std::string>{string_id("c-1").to_string()});

  // The documents a subscription to every document, and one limited to one, match in the scan
  // replication runs for a peer: not the deleted ones.
  namespace sub = store::subscription;
  auto subs = sub::types::StoreQuerySet::new_nothing();
  const auto cars = std::make_shared<const std::string>("cars");
  subs.add_query(cars, std::nullopt, sub::types::ScanMode::Full);
  sub::types::CompiledQuery limited;
  limited.expression = *store::query::Expression::compile_old_builder_query("true");
  limited.limit = 1;
  subs.add_query(cars, *sub::types::Query::from_compiled(std::move(limited)), sub::types::ScanMode::Full);
  auto nothing = sub::types::StoreQuerySet::new_nothing();
  sync_scan::SyncScanInputs inputs;
  inputs.subscriptions = &subs;
  inputs.additional = &nothing;
  std::map<std::string, std::string> matched;
  run([&]() -> runtime::Task<void> {
    auto cursor = co_await sync_scan::build_sync_scan_cursor(store(), txn, inputs);
    EXPECT_TRUE(cursor.has_value());
    sub::engine::PrioritisedSets sets{{types::Priority{600}, &subs}};
    sub::engine::QuerySubscriptionsStream stream(sub::engine::Evaluator(sets, nothing, {}, {}, nullptr),
                                                 std::move(*cursor));
    while (auto item = co_await stream.next()) {
      if (!*item) continue;
      const bool tombstone = (*item)->document.is_tombstone().value();
      matched[(*item)->document.id().to_string()] =
          fmt::format("{} {:02x}", tombstone ? "tombstone" : "live", (*item)->match_bits);
    }
  }());
  const std::map<std::string, std::string> expected = {{string_id("c-1").to_string(), "live 01"}};
  EXPECT_EQ(matched, expected);
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveQueryStoreTest, ::testing::Values(BackendKind::Sqlite, BackendKind::InMemory),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::live_query::live_query_test
