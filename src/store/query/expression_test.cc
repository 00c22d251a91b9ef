/*
 * Checks which predicates collapse to AlwaysTrue, how expressions are ordered, and how live and
 * deleted documents match. The helpers build store documents from JSON text and compile
 * predicates, and the table test passes both to doc_matches_with_id.
 */
#include "store/query/expression.h"

#include <gtest/gtest.h>

#include "store/document.h"
#include "types/ids/document_id.h"

namespace zelto::store::query {
namespace {

using types::DocumentId;
using types::Value;

crdt::ActorId actor() { return crdt::ActorId::from_siteid64_epoch64(7, 1); }

// The text must be JSON for a valid document id, as both results are dereferenced directly.
DocumentId id_of(std::string_view json) { return *DocumentId::try_from_value(*Value::from_json_str(json)); }

document::Document expr_doc(std::string_view id_json, std::string_view body) {
  auto d = document::Document::new_with(id_of(id_json), actor(), *Value::from_json_str(body));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// Creates a live document first and then deletes it through its CRDT, so the id remains usable for
// matching.
document::Document tombstone(std::string_view id_json, std::string_view body) {
  auto d = expr_doc(id_json, body);
  EXPECT_TRUE(d.as_crdt_mut().delete_document().has_value());
  return d;
}

// A text that fails to compile is recorded as a failure, and AlwaysTrue stands in so that the test
// can continue.
Expression compiled(std::string_view text) {
  auto e = Expression::compile_old_builder_query(text);
  EXPECT_TRUE(e.has_value()) << text;
  return e ? *e : Expression::always_true();
}

TEST(QueryExpression, ConstantTruthIsAlwaysTrue) {
  EXPECT_TRUE(compiled("true").is_always_true());
  EXPECT_TRUE(compiled("1 == 1").is_always_true());
  EXPECT_TRUE(compiled("'a' == 'a' && 2 > 1").is_always_true());
  // Also constant, but only truth collapses; a constant falsehood remains a predicate.
  EXPECT_FALSE(compiled("false").is_always_true());
  EXPECT_FALSE(compiled("color == 'red'").is_always_true());
  EXPECT_FALSE(Expression::compile_old_builder_query("color ==").has_value());
}

TEST(QueryExpression, OrderPutsAlwaysTrueFirstThenPredicatesByText) {
  const auto t = Expression::always_true();
  const auto a = compiled("a == 1");
  const auto b = compiled("b == 1");
  EXPECT_LT(t, a);
  EXPECT_LT(a, b);
  // Compiled separately, so the two share no predicate object: equality follows the expression and
  // not the pointer.
  EXPECT_EQ(a, compiled("a == 1"));
  EXPECT_EQ(t, compiled("true"));
}

TEST(QueryExpression, DocMatchesWithId) {
  const auto red = expr_doc(R"("c1")", R"({"color":"red","n":[1,2]})");
  const auto blue = expr_doc(R"("c2")", R"({"color":"blue"})");
  const auto gone = tombstone(R"("c3")", R"({"color":"red"})");
  struct Case {
    const char* name;
    const document::Document* d;
    Expression e;
    bool exclude_tombstones;
    bool expected;
  };
  // The two AlwaysTrue rows for the tombstone differ only in the flag. The predicate row leaves
  // the flag off and still expects no match, because having a predicate is enough to make the
  // tombstone check run.
  const Case cases[] = {
      {"always true, live", &red, Expression::always_true(), true, true},
      {"always true, tombstone excluded", &gone, Expression::always_true(), true, false},
      {"always true, tombstone kept", &gone, Expression::always_true(), false, true},
      {"predicate holds", &red, compiled("color == 'red'"), false, true},
      {"predicate fails", &blue, compiled("color == 'red'"), false, false},
      {"predicate on tombstone", &gone, compiled("color == 'red'"), false, false},
      {"id overlay", &blue, compiled("_id == 'c2'"), true, true},
      {"id overlay other id", &red, compiled("_id == 'c2'"), true, false},
      {"shape mismatch is no match", &blue, compiled("color[0] == 'b'"), true, false},
  };
  for (const auto& c : cases) {
    auto r = doc_matches_with_id(c.d->id(), c.d->crdt(), c.e, c.exclude_tombstones);
    // Holds for the shape mismatch row too: indexing the string "blue" must come back as the value
    // false and not as an error.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelto::store::query
