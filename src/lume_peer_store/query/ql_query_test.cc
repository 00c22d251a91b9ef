/*
 * Checks that ql_query gives the same answer with and without a previous result, and that it fails
 * when the predicate cannot be evaluated. The tests commit rows, take a first result, commit a
 * change and evaluate again. Since equal answers do not show which route was taken, one test
 * plants a made-up entry in the previous result, which a full scan cannot return.
 */
#include "lume_peer_store/query/ql_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing {
namespace {

using query::QlOutput;
using query::QlQuery;

RawRow x_row(std::string_view id, std::uint64_t x) { return live_row(id, x); }

class QlQueryTest : public StoreTest {
 protected:
  // The collection is cars unless a test overwrites it. An ordered query sorts by x, largest
  // first, so the highest values fill a limit's window.
  QlQuery query(std::string predicate, bool ordered, std::optional<std::uint64_t> limit,
                std::optional<std::uint64_t> offset = std::nullopt) {
    auto e = ql::Expression::compile_old_builder_query(predicate);
    EXPECT_TRUE(e.has_value()) << predicate;
    QlQuery q{"cars", std::move(*e), {}, limit, offset};
    if (ordered) {
      auto key = ql::Expression::compile_old_builder_query("x");
      q.order_by.emplace_back(std::move(*key), types::QuerySortDirection::Descending);
    }
    return q;
  }

  // A failed evaluation is recorded and gives an empty QlOutput, whose null documents ids reads as
  // no ids, so the test goes on.
  QlOutput eval(const QlQuery& q, const std::optional<QlOutput>& previous) {
    auto out = run(query::ql_query(store(), q, previous));
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out ? *out : QlOutput{};
  }

  static std::vector<std::string> ids(const QlOutput& out) {
    std::vector<std::string> v;
    if (out.documents) {
      for (const auto& e : *out.documents) v.push_back(e.id->to_string());
    }
    return v;
  }
};

// The result after the change equals a fresh full evaluation, whichever way it was computed.
TEST_P(QlQueryTest, IncrementalResultsEqualFullEvaluations) {
  struct Case {
    std::string name;
    std::string predicate;
    bool ordered;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::vector<RawRow> change;
  };
  // The first evaluation sees a to d with x from 1 to 4. In the sort key case it gives d and c;
  // once d falls to 1 the answer is c and b, although b itself did not change. In the offset case
  // b and c become a and b when 0 joins.
  const std::vector<Case> cases = {
      {"deleted, no limit", "x > 0", false, std::nullopt, std::nullopt, {tombstone_row("b")}},
      {"deleted, limit", "x > 0", false, 2, std::nullopt, {tombstone_row("a")}},
      {"stops matching, limit", "x > 1", false, 2, std::nullopt, {x_row("b", 0)}},
      {"stops matching, ordered limit", "x > 1", true, 2, std::nullopt, {x_row("d", 0)}},
      {"sort key falls back, ordered limit", "x > 0", true, 2, std::nullopt, {x_row("d", 1)}},
      {"joins, limit", "x > 0", false, 2, std::nullopt, {x_row("0", 9)}},
      {"joins, ordered", "x > 0", true, std::nullopt, std::nullopt, {x_row("e", 9)}},
      {"offset", "x > 0", false, 2, 1, {x_row("0", 9)}},
      {"limit 0", "x > 0", true, 0, std::nullopt, {x_row("e", 9)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A collection per case: each starts from the same documents.
    const std::string name = "cars" + std::to_string(n++);
    commit_rows(name, {x_row("a", 1), x_row("b", 2), x_row("c", 3), x_row("d", 4)});
    auto q = query(c.predicate, c.ordered, c.limit, c.offset);
    q.collection = name;
    auto first = eval(q, std::nullopt);
    commit_rows(name, c.change);
    auto next = eval(q, first);
    EXPECT_EQ(ids(next), ids(eval(q, std::nullopt)));
    // A commit_id left at the old value would make a later evaluation scan the same changes again.
    EXPECT_GT(next.commit_id, first.commit_id);
    EXPECT_EQ(next.epoch, first.epoch);
  }
}

TEST_P(QlQueryTest, UnchangedDocumentsAreTakenFromThePreviousResult) {
  commit_rows("cars", {x_row("a", 1), x_row("b", 2), x_row("c", 3)});
  auto q = query("x > 0", false, std::nullopt);
  auto first = eval(q, std::nullopt);
  ASSERT_EQ(ids(first).size(), 3u);
  // A previous result that names a document the store does not hold: only an incremental
  // evaluation keeps it.
  QlOutput previous = first;
  auto docs = std::make_shared<live_query::DocumentEntries>(*first.documents);
  // zz borrows the content of another entry and never enters the store, so neither the change scan
  // nor a full scan reports it.
  docs->push_back({std::make_shared<const types::DocumentId>(string_id("zz")), docs->front().document});
  previous.documents = docs;
  commit_rows("cars", {x_row("d", 4)});
  auto next = eval(q, previous);
  // d comes from the change scan; zz survives as an unchanged entry, and the id sort puts it last.
  EXPECT_EQ(ids(next), (std::vector<std::string>{R"("a")", R"("b")", R"("c")", R"("d")", R"("zz")"}));
  // Another epoch, or an offset, reads everything again.
  previous.epoch += 1;
  // The four are a to d; zz is gone because nothing is taken from the previous result.
  EXPECT_EQ(ids(eval(q, previous)).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Backends, QlQueryTest, ::testing::Values(BackendKind::InMemory), BackendKindName{});

// A type of its own lets this suite run on SQLite too, while QlQueryTest is instantiated for
// memory only.
class QlQueryFailureTest : public QlQueryTest {};

// A predicate that cannot be evaluated on a document fails the evaluation with that document's
// CRDT error, whether the document is read in full or as a change since the previous result.
TEST_P(QlQueryFailureTest, APredicateThatCannotEvaluateFailsTheEvaluation) {
  // length works on the list in a but not on the number 5 in b, so the first evaluation succeeds
  // and the later ones fail.
  auto q = query("length(x) > 0", false, std::nullopt);
  for (bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "unlimited");
    q.collection = limited ? "limited" : "unlimited";
    // Five is more than the documents present, so the limit cuts nothing. In read_changes the
    // predicate fails before the limit's window is looked at.
    if (limited) q.limit = 5;
    commit_rows(q.collection, {json_row("a", R"({"x": [1]})")});
    auto first = eval(q, std::nullopt);
    ASSERT_EQ(ids(first), std::vector<std::string>{R"("a")"});
    commit_rows(q.collection, {json_row("b", R"({"x": 5})")});
    for (bool incremental : {true, false}) {
      SCOPED_TRACE(incremental ? "incremental" : "full");
      // With first, the change scan meets b; without it, the filtered scan does.
      auto out = run(query::ql_query(store(), q, incremental ? std::optional<QlOutput>(first) : std::nullopt));
      ASSERT_FALSE(out.has_value()) << "the document that cannot be tested is not left out in silence";
      ASSERT_EQ(out.error().kind(), query::Error::Kind::StoreError);
      const auto* id = out.error().store_error()->crdt_document_id();
      ASSERT_NE(id, nullptr) << out.error().message();
      EXPECT_EQ(id->to_string(), R"("b")");
      EXPECT_TRUE(out.error().message().starts_with("Document CRDT error for document ")) << out.error().message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QlQueryFailureTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing
