/*
 * Checks how a BindingsResolver rewrites a compiled expression into references to bindings, such
 * as GROUP BY keys or projected columns. The helpers build expressions and bindings by hand; a
 * test gives the bindings to a resolver, calls resolve_bindings and compares the result with the
 * expected tree. A strict resolver gives std::nullopt for a document read that no binding covers,
 * while a lenient one leaves the read in place. The last test exercises get_path and depends, the
 * path comparison, on their own.
 */
#include "zql/resolver/binding/bindings_resolve.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::zql::resolver::select {
namespace {

using zql_shared::Aggregate;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using zql_shared::functions::FuncName;

// The qualification that column() gives its bindings, so a rewritten read of a column shows as
// ref(kProj, alias).
constexpr const char* kProj = "$$(projection)$$";

// A field read of the document of `alias` (empty: unqualified).
ScalarExpr doc(std::string alias, std::vector<std::string> fields) {
  zql_shared::CrdtPath path;
  for (auto& f : fields) path.push_back(zql_shared::CrdtPathSegment{std::move(f), std::nullopt});
  return ScalarExpr::MaterializeCrdt{std::move(alias), std::move(path), {}, zql_shared::OnUnknownType::Register};
}
ScalarExpr field(std::string name) { return doc("", {std::move(name)}); }
ScalarExpr ref(std::string qualification, std::string name) {
  return ScalarExpr::BindingRef{std::move(qualification), std::move(name)};
}
ScalarExpr lit(std::int64_t v) { return ScalarExpr::literal(types::Value(v)); }
// The name must be known to FuncName, since the result of try_from is dereferenced here.
ScalarExpr call(std::string_view name, std::vector<ScalarExpr> args) {
  return ScalarExpr::Function{*FuncName::try_from(name), std::move(args)};
}
ScalarExpr path(ScalarExpr base, std::vector<PathStep> steps) {
  return ScalarExpr::ValuePath{std::move(base), std::move(steps)};
}
ScalarExpr count_star() {
  return ScalarExpr::Aggregate{zql_shared::Box<Aggregate>(Aggregate{Aggregate::Kind::Count, lit(1), false})};
}
// A group key has no qualification, so it resolves to a reference with an empty first part: key(e,
// 1) is read back as ref("", "$$(group_by_key_1)$$").
Binding key(ScalarExpr e, std::size_t n) { return Binding{std::move(e), "$$(group_by_key_" + std::to_string(n) + ")$$", std::nullopt}; }
Binding column(ScalarExpr e, std::string alias) { return Binding{std::move(e), std::move(alias), kProj}; }

// Text form for comparisons where equality is too weak to tell two results apart; "none" stands
// for a refused expression.
std::string show(const std::optional<ScalarExpr>& e) { return e ? e->to_string() : "none"; }

TEST(BindingsResolver, StrictOverGroupKeysRewritesKeysAndRefusesOtherFields) {
  const std::vector<Binding> keys = {key(field("color"), 1)};
  BindingsResolver r(keys, /*lenient=*/false);

  EXPECT_EQ(r.resolve_bindings(field("color")), ref("", "$$(group_by_key_1)$$"));
  // The rewrite reaches into arguments: the call stays and its operand becomes the reference.
  EXPECT_EQ(r.resolve_bindings(call("upper", {field("color")})), call("upper", {ref("", "$$(group_by_key_1)$$")}));
  EXPECT_EQ(r.resolve_bindings(field("name")), std::nullopt);
  // One uncovered read in an argument refuses the whole call.
  EXPECT_EQ(r.resolve_bindings(call("upper", {field("name")})), std::nullopt);
  EXPECT_EQ(r.resolve_bindings(ScalarExpr::GetDocumentId{""}), std::nullopt);
  // Neither this aggregate over a literal nor a bare literal reads a field, so the strict resolver
  // returns both unchanged.
  EXPECT_EQ(r.resolve_bindings(count_star()), count_star());
  EXPECT_EQ(r.resolve_bindings(lit(1)), lit(1));
}

TEST(BindingsResolver, ReadsBeyondAKeyPathStepFromTheReference) {
  const std::vector<Binding> keys = {key(doc("c", {"address"}), 1)};
  BindingsResolver r(keys, false);
  // The key covers c.address, so c.address.city becomes the key's reference followed by the one
  // step left over, city.
  const ScalarExpr expected = path(ref("", "$$(group_by_key_1)$$"), {PathStep::field("city")});
  // The same read, typed as far as the definition goes or as plain steps.
  EXPECT_EQ(r.resolve_bindings(doc("c", {"address", "city"})), expected);
  EXPECT_EQ(r.resolve_bindings(path(doc("c", {"address"}), {PathStep::field("city")})), expected);
  // Another collection's field of the same name is not the key.
  EXPECT_EQ(r.resolve_bindings(doc("d", {"address", "city"})), std::nullopt);
  // Steps compare as whole names: addresses begins with the text address but is another field.
  EXPECT_EQ(r.resolve_bindings(doc("c", {"addresses"})), std::nullopt);
}

TEST(BindingsResolver, ExpressionKeysMatchByEquality) {
  const ScalarExpr a_plus_b = call("+", {field("a"), field("b")});
  const std::vector<Binding> keys = {key(a_plus_b, 1)};
  BindingsResolver r(keys, false);
  // The a + b inside (a + b) * 2 equals the key and is replaced as a unit, leaving the outer call
  // and the literal 2.
  EXPECT_EQ(r.resolve_bindings(call("*", {a_plus_b, lit(2)})), call("*", {ref("", "$$(group_by_key_1)$$"), lit(2)}));
  EXPECT_EQ(r.resolve_bindings(call("*", {field("a"), lit(2)})), std::nullopt);
}

// Printed, so that 100 and 100.0 (equal under the collation) tell apart.
TEST(BindingsResolver, AKeyEqualOnlyInValueStandsInOnlyWhereNothingElseGivesTheValue) {
  const auto number = [](double v) { return ScalarExpr::literal(types::Value(v)); };
  const std::vector<Binding> keys = {key(number(100.0), 1), key(call("+", {field("a"), number(1.0)}), 2),
                                     key(number(0.0), 3)};
  BindingsResolver r(keys, false);
  // A literal needs no binding to be computed, so 100 is not swapped for the key 100.0 and keeps
  // its integer form.
  EXPECT_EQ(show(r.resolve_bindings(lit(100))), show(lit(100)));
  // Negative zero equals the key 0.0 in value, yet it is kept, since swapping would lose the sign.
  EXPECT_EQ(show(r.resolve_bindings(number(-0.0))), show(number(-0.0)));
  EXPECT_EQ(show(r.resolve_bindings(number(100.0))), show(ref("", "$$(group_by_key_1)$$")));
  EXPECT_EQ(show(r.resolve_bindings(call("+", {field("a"), number(1.0)}))), show(ref("", "$$(group_by_key_2)$$")));
  // a + 1 reads a, which no key gives but a + 1.0.
  EXPECT_EQ(show(r.resolve_bindings(call("+", {field("a"), lit(1)}))), show(ref("", "$$(group_by_key_2)$$")));
  EXPECT_EQ(show(r.resolve_bindings(call("+", {field("b"), lit(1)}))), "none");
}

TEST(BindingsResolver, LenientLeavesUncoveredReadsInPlace) {
  const std::vector<Binding> columns = {column(call("+", {field("a"), lit(1)}), "x")};
  BindingsResolver r(columns, /*lenient=*/true);
  EXPECT_EQ(r.resolve_bindings(call("+", {field("a"), lit(1)})), ref(kProj, "x"));
  EXPECT_EQ(r.resolve_bindings(field("b")), field("b"));
  EXPECT_EQ(r.resolve_bindings(call("+", {field("b"), lit(1)})), call("+", {field("b"), lit(1)}));
}

TEST(BindingsResolver, QualifiedWildcardColumnsAreTheQualifiersFields) {
  // A binding of the whole document c under an empty alias acts like the columns of c.*: the first
  // field step of a read picks the column name.
  const std::vector<Binding> columns = {column(doc("c", {}), "")};
  BindingsResolver r(columns, false);
  EXPECT_EQ(r.resolve_bindings(doc("c", {"name"})), ref(kProj, "name"));
  EXPECT_EQ(r.resolve_bindings(doc("c", {"name", "first"})), path(ref(kProj, "name"), {PathStep::field("first")}));
  EXPECT_EQ(r.resolve_bindings(doc("c", {})), ref(kProj, ""));
  // The read starts with an index rather than a field, so there is no column name to take and the
  // steps hang off the unnamed whole-document reference.
  EXPECT_EQ(r.resolve_bindings(path(doc("c", {}), {PathStep::index(lit(0)), PathStep::field("k")})),
            path(ref(kProj, ""), {PathStep::index(lit(0)), PathStep::field("k")}));
  // An equal expression under an empty alias is no column by itself.
  const std::vector<Binding> unnamed = {column(lit(7), "")};
  BindingsResolver r2(unnamed, false);
  EXPECT_EQ(r2.resolve_bindings(lit(7)), lit(7));
}

TEST(BindingsResolver, IndexStepsMatchByValueOrByTheFieldTheyRead) {
  const ScalarExpr a_i = path(field("a"), {PathStep::index(field("i"))});
  const ScalarExpr a_bc = path(field("a"), {PathStep::index(doc("", {"b", "c"}))});
  const std::vector<Binding> keys = {key(a_i, 1), key(a_bc, 2)};
  BindingsResolver r(keys, false);

  EXPECT_EQ(show(r.resolve_bindings(path(field("a"), {PathStep::index(field("i")), PathStep::field("x")}))),
            "`$$(group_by_key_1)$$`.`x`");
  // a[j] shares the base a with both keys, but a different index makes it another element.
  EXPECT_EQ(r.resolve_bindings(path(field("a"), {PathStep::index(field("j")), PathStep::field("x")})), std::nullopt);
  // b.c written as a typed field read or as a path over b: the same field.
  EXPECT_EQ(r.resolve_bindings(path(field("a"), {PathStep::index(path(field("b"), {PathStep::field("c")})),
                                                 PathStep::field("x")})),
            path(ref("", "$$(group_by_key_2)$$"), {PathStep::field("x")}));
  // A literal index matches only an equal literal.
  const std::vector<Binding> literal_index = {column(path(field("a"), {PathStep::index(lit(0))}), "first")};
  BindingsResolver r2(literal_index, false);
  EXPECT_EQ(r2.resolve_bindings(path(field("a"), {PathStep::index(lit(0)), PathStep::field("y")})),
            path(ref(kProj, "first"), {PathStep::field("y")}));
  EXPECT_EQ(r2.resolve_bindings(path(field("a"), {PathStep::index(lit(1))})), std::nullopt);
}

TEST(BindingsResolver, IndexStepsAfterAKeyAreResolvedToo) {
  const std::vector<Binding> keys = {key(field("a"), 1), key(field("n"), 2)};
  BindingsResolver strict(keys, false);
  // The key covers a, and the index left over is itself resolved: a[n] becomes key 1 indexed by
  // key 2.
  EXPECT_EQ(strict.resolve_bindings(path(field("a"), {PathStep::index(field("n"))})),
            path(ref("", "$$(group_by_key_1)$$"), {PathStep::index(ref("", "$$(group_by_key_2)$$"))}));
  EXPECT_EQ(strict.resolve_bindings(path(field("a"), {PathStep::index(field("m"))})), std::nullopt);
}

TEST(BindingsResolver, VariablesOfArraySearchesStayVariables) {
  // The second binding equals a bare reference to v, the name of the search variable, so it would
  // capture the variable if scoping were ignored.
  const std::vector<Binding> bindings = {key(field("tags"), 1), column(ref("", "v"), "z")};
  BindingsResolver r(bindings, /*lenient=*/false);
  const ScalarExpr search = ScalarExpr::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v", false,
                                                    field("tags"), ScalarExpr::comparison("=", ref("", "v"), lit(1))};
  // The searched array is rewritten to the key, while v in the condition still names the array
  // element and does not become z.
  const ScalarExpr expected = ScalarExpr::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "v", false,
                                                      ref("", "$$(group_by_key_1)$$"),
                                                      ScalarExpr::comparison("=", ref("", "v"), lit(1))};
  EXPECT_EQ(r.resolve_bindings(search), expected);
  // The body still may not read the document.
  const ScalarExpr reads_doc = ScalarExpr::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "w", false,
                                                       field("tags"), ScalarExpr::comparison("=", ref("", "w"), field("q"))};
  EXPECT_EQ(r.resolve_bindings(reads_doc), std::nullopt);
}

TEST(BindingsResolver, TheInnermostScopeWins) {
  const std::vector<Binding> outer = {column(field("a"), "second")};
  const std::vector<Binding> inner = {Binding{field("a"), "first", std::string("q")}};
  BindingsResolver r(outer, false);
  // insert_bindings adds a scope inside the one given to the constructor; a is bound in both, and
  // the inner binding gives both results.
  r.insert_bindings(inner);
  EXPECT_EQ(r.resolve_bindings(field("a")), ref("q", "first"));
  EXPECT_EQ(r.resolve_bindings(path(field("a"), {PathStep::field("b")})), path(ref("q", "first"), {PathStep::field("b")}));
}

// Within a scope the first binding that covers an expression wins, whichever is longer or equal.
TEST(BindingsResolver, TheFirstCoveringBindingOfAScopeWins) {
  const ScalarExpr a_plus_1 = call("+", {field("a"), lit(1)});
  // The order of this list is what the test is about: ab precedes a, which precedes the duplicate
  // ab2, and p precedes its equal q.
  const std::vector<Binding> columns = {column(doc("", {"a", "b"}), "ab"), column(field("a"), "a"),
                                        column(doc("", {"a", "b"}), "ab2"), column(a_plus_1, "p"),
                                        column(a_plus_1, "q"), column(path(field("m"), {PathStep::index(lit(0))}), "m0")};
  BindingsResolver r(columns, false);
  EXPECT_EQ(r.resolve_bindings(doc("", {"a", "b"})), ref(kProj, "ab"));
  EXPECT_EQ(r.resolve_bindings(doc("", {"a", "b", "c"})), path(ref(kProj, "ab"), {PathStep::field("c")}));
  // The binding ab does not cover a.c, so the search goes on to a, which leaves c as a remaining
  // step.
  EXPECT_EQ(r.resolve_bindings(doc("", {"a", "c"})), path(ref(kProj, "a"), {PathStep::field("c")}));
  EXPECT_EQ(r.resolve_bindings(a_plus_1), ref(kProj, "p"));
  EXPECT_EQ(r.resolve_bindings(path(field("m"), {PathStep::index(lit(0)), PathStep::field("x")})),
            path(ref(kProj, "m0"), {PathStep::field("x")}));
  EXPECT_EQ(r.resolve_bindings(path(field("m"), {PathStep::index(lit(1))})), std::nullopt);
  EXPECT_EQ(r.resolve_bindings(field("b")), std::nullopt);

  // A shorter path that comes first covers the longer read, though a binding equals it.
  const std::vector<Binding> shorter_first = {column(field("a"), "a"), column(doc("", {"a", "b"}), "ab")};
  BindingsResolver s(shorter_first, false);
  EXPECT_EQ(s.resolve_bindings(doc("", {"a", "b"})), path(ref(kProj, "a"), {PathStep::field("b")}));
}

TEST(BindingsResolver, DependsComparesStepByStep) {
  const ScalarExpr prefix_expr = doc("c", {"a"});
  const auto prefix = BindingsResolver::get_path(prefix_expr);
  ASSERT_TRUE(prefix);
  // c.a counts as two parts: the alias c, then the field a.
  EXPECT_EQ(prefix->size(), 2u);
  EXPECT_EQ(BindingsResolver::get_path(lit(1)), std::nullopt);
  // A path whose base is a literal has no document at its root, so there is nothing to compare.
  EXPECT_EQ(BindingsResolver::get_path(path(lit(1), {PathStep::field("a")})), std::nullopt);

  const ScalarExpr longer = doc("c", {"a", "b"});
  // depends returns the steps left after the prefix: c.a.b against c.a leaves b. The remainder
  // holds string views, so the expressions compared are kept in variables.
  auto rest = BindingsResolver::depends(longer, *prefix);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(std::get<std::string_view>(rest->front()), "b");
  // Shorter than the prefix, hence no match; the next case has the right fields in the wrong
  // order.
  EXPECT_EQ(BindingsResolver::depends(doc("c", {}), *prefix), std::nullopt);
  EXPECT_EQ(BindingsResolver::depends(doc("c", {"b", "a"}), *prefix), std::nullopt);
}

}  // namespace
}  // namespace zelto::zql::resolver::select
