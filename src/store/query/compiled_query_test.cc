// Store queries compiled through the bridge between the two query languages, over the store's
// expression: constant predicates collapse to every document, and compiled ZQL predicates test
// stored documents.
#include <gtest/gtest.h>

#include "crdt/read/doc_read.h"
#include "ql_compat/compat.h"
#include "store/document.h"
#include "store/query/expression.h"
#include "types/ids/document_id.h"
#include "zql/resolver/records/statement.h"

namespace zelto::store::query {
namespace {

using Compiled = ql_compat::CompiledQuery<Expression>;
using ql_compat::QueryRef;
using types::Value;

// Stops the build here if Expression no longer meets the concept.
static_assert(ql::CompilableExpression<Expression>);

// Both arguments are JSON text, so a string id carries its own quotes, as in R"("c1")". They must
// parse, and the id must be a valid document id, because the results are dereferenced directly.
document::Document doc(std::string_view id_json, std::string_view body) {
  auto id = types::DocumentId::try_from_value(*Value::from_json_str(id_json));
  auto d = document::Document::new_with(*id, crdt::ActorId::from_siteid64_epoch64(7, 1), *Value::from_json_str(body));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// A compile error is recorded as a test failure, and every document is returned so that the
// caller's loop can go on to its other cases.
Expression filter_of(std::string_view text) {
  auto q = Compiled::compile_with_features(QueryRef{text}, 0);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().display());
  return q ? q->filter : Expression::always_true();
}

// " true" differs from the exact text "true" by its space, so it goes through the parser and must
// still collapse. "a == 1" needs a document to be decided and stays a predicate in both languages.
TEST(CompiledStoreQuery, PredicatesThatHoldWithoutADocumentAreEveryDocument) {
  struct Case {
    const char* text;
    bool every_document;
  };
  const Case cases[] = {
      {"true", true},
      {" true", true},
      {"1 == 1", true},
      {"a == 1", false},
      {"zql('SELECT * FROM cars')", true},
      {"zql('SELECT * FROM cars WHERE 1 = 1')", true},
      {"zql('SELECT * FROM cars WHERE a = 1')", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_of(c.text).is_always_true(), c.every_document) << c.text;
  // The text "true" is never parsed; anything else is.
  auto bad = Compiled::compile_with_features(QueryRef{"true &&"}, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ql::errors::Error::Kind::ParseError);
}

// The second query separates its two conditions: c1 passes a >= 1 but has a "b", while c2 passes
// both. Neither body contains "_id", so the third query can match c2 only through the overlaid id.
TEST(CompiledStoreQuery, ZqlFiltersTestStoredDocuments) {
  const auto one = doc(R"("c1")", R"({"a":1,"b":"x"})");
  const auto two = doc(R"("c2")", R"({"a":2})");
  struct Case {
    const char* text;
    bool one, two;
  };
  const Case cases[] = {
      {"zql('SELECT * FROM cars WHERE a = 1')", true, false},
      {"zql('SELECT * FROM cars c WHERE c.a >= 1 AND b IS MISSING')", false, true},
      {"zql('SELECT * FROM cars WHERE _id = \\'c2\\'')", false, true},
      {"a == 1", true, false},
  };
  for (const auto& c : cases) {
    const Expression e = filter_of(c.text);
    for (const auto& [d, want] : {std::pair{&one, c.one}, std::pair{&two, c.two}}) {
      // Both documents are live, so excluding tombstones does not affect the result and the
      // predicate alone decides it.
      auto r = doc_matches_with_id(d->id(), d->crdt(), e, true);
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, want) << c.text << " on " << d->id().to_value().debug_string();
    }
  }
}

// The terms are evaluated against the stored document with a hand-built "_id" overlay, as a filter
// would be. The keys follow the ORDER BY list, "x" for c.b and then 1 for a; the directions are
// not checked.
TEST(CompiledStoreQuery, ZqlSortKeysReadStoredDocuments) {
  const auto one = doc(R"("c1")", R"({"a":1,"b":"x"})");
  auto q = Compiled::compile_with_features(QueryRef{"zql('SELECT * FROM cars c ORDER BY c.b DESC, a')"}, 0);
  ASSERT_TRUE(q.has_value()) << q.error().display();
  ASSERT_EQ(q->order_by.size(), 2u);
  std::vector<Value> keys;
  for (const auto& [term, direction] : q->order_by) {
    auto v = crdt::document::evaluate(one.crdt(), Value(Value::Object{{"_id", Value("c1")}}), term.query_expr_pair(),
                                      true);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    ASSERT_NE(v->get(), nullptr);
    keys.push_back(*v->get());
  }
  EXPECT_EQ(keys, (std::vector<Value>{Value("x"), Value(std::uint64_t{1})}));
}

// One scan descriptor is used twice. As a collection scan it carries a = 1, which becomes the
// filter.
TEST(CompiledStoreQuery, ScansWithoutACollectionConditionReadEveryDocument) {
  auto parsed = zql::resolver::Statement::parse("SELECT * FROM cars WHERE a = 1", {}, 0);
  ASSERT_TRUE(parsed.has_value());
  const auto& select = *parsed->as_select();
  const auto& collection = *select.from.front().from.collection();
  zql::access::ScanDescriptor scan{std::nullopt, std::nullopt,
                                 zql::access::ScanOperation::collection(select.pred, collection.on_unknown_field_type)};
  EXPECT_FALSE(Compiled::new_from_scan_descriptor(collection, scan).filter.is_always_true());
  // Replacing the operation drops the predicate that was stored in it, so the same scan now yields
  // every document.
  scan.operation.node = zql::access::RemoteQueryScanOperation{};
  EXPECT_TRUE(Compiled::new_from_scan_descriptor(collection, scan).filter.is_always_true());
  const zql_shared::CompiledExpr always = zql_shared::CompiledExpr::true_expr();
  // A predicate that is constantly true collapses in the same way as having no condition.
  EXPECT_TRUE(Compiled::new_from_predicate_with_constraints(collection, always, {}, 1, 2).filter.is_always_true());
}

}  // namespace
}  // namespace zelto::store::query
