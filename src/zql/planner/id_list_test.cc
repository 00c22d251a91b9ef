/*
 * Checks the id lists, path names and free names that the planner derives from expressions. Id
 * lists are tested twice: on trees assembled by hand, which pins the exact expressions returned,
 * and on WHERE text that goes through the parser and converter, which shows that real filters
 * compile to shapes the analysis recognises. The text cases compare printed results, so a failure
 * in parsing or conversion shows up as a differing string. The remaining tests call the path and
 * name helpers directly.
 */
#include "zql/planner/id_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "zql/resolver/binding/converter.h"
#include "zql/planner/expr_builders_test_util.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"

namespace zelto::zql::planner {
namespace {

using types::Value;
using namespace test_exprs;

// The expected value tells nothing (`none`) from an empty list (`empty`). Callers treat the two
// alike, but inside AND and OR they behave differently, so a change that swaps them must fail
// here.
TEST(IdList, FiltersGiveTheIdsTheyRestrictTheCollectionTo) {
  using Ids = std::optional<std::vector<SE>>;
  const Ids none = std::nullopt;
  const Ids empty = std::vector<SE>{};
  // Makes d a source planned before c. Cases without it leave d unbound, and there `c._id = d.k`
  // gives an empty list instead of {d.k}.
  const std::vector<std::string> bound_d = {"d"};
  // Built by hand because fn() makes a plain Function node. The name and argument would fold to
  // 'a' as a Function, so the empty result expected below comes from the node type alone.
  SE async_call = SE::AsyncFunction{*SE::FuncName::try_from("lower"), {s("A")}};
  struct Case {
    const char* what;
    SE filter;
    Ids expected;
    std::vector<std::string> bound = {};
  };
  // Order matters in the expected lists. AND and OR return sorted ids without repeats, so 'b' and
  // 'a' come back as 'a', 'b', while IN keeps its own order and repeats. In "OR with a constant
  // false", both `false` and `1 = 2` fold to false and add nothing, leaving 'a'; `1 = 1` folds to
  // true and defeats the OR.
  const Case cases[] = {
      {"c._id = 'a'", eq(id("c"), s("a")), std::vector{s("a")}},
      {"'a' = c._id", eq(s("a"), id("c")), std::vector{s("a")}},
      {"field path to _id", eq(fld("c", {"_id"}), s("a")), std::vector{s("a")}},
      {"OR removes repeats", any({eq(id("c"), s("a")), eq(id("c"), s("b")), eq(id("c"), s("a"))}),
       std::vector{s("a"), s("b")}},
      {"IN keeps order and repeats", in(id("c"), {s("b"), s("a"), s("b")}), std::vector{s("b"), s("a"), s("b")}},
      {"AND with another term", all({eq(id("c"), s("a")), cmp(">", fld("c", {"x"}), num(1))}), std::vector{s("a")}},
      {"AND of two ids unites them", all({eq(id("c"), s("b")), eq(id("c"), s("a"))}), std::vector{s("a"), s("b")}},
      {"AND without ids", all({cmp(">", fld("c", {"x"}), num(1)), eq(fld("c", {"y"}), num(2))}), none},
      {"OR with a term without ids", any({eq(id("c"), s("a")), cmp(">", fld("c", {"x"}), num(1))}), none},
      {"OR under AND", all({any({eq(id("c"), s("b")), eq(id("c"), s("a"))}), eq(fld("c", {"x"}), num(1))}),
       std::vector{s("a"), s("b")}},
      {"OR under AND defeated", all({eq(id("c"), s("a")), any({eq(id("c"), s("b")), eq(fld("c", {"x"}), num(1))})}),
       none},
      {"c.x > 1", cmp(">", fld("c", {"x"}), num(1)), empty},
      {"c._id <> 'a'", cmp("<>", id("c"), s("a")), empty},
      {"c._id > 'a'", cmp(">", id("c"), s("a")), empty},
      {"NOT c._id = 'a'", SE::Not{eq(id("c"), s("a"))}, empty},
      {"a literal", boolean(true), empty},
      {"c._id = c.other_id", eq(id("c"), fld("c", {"other_id"})), empty},
      {"c.other_id = c._id", eq(fld("c", {"other_id"}), id("c")), empty},
      {"below the id", eq(path(id("c"), {PathStep::field("x")}), s("a")), empty},
      {"index step", eq(path(fld("c", {"_id"}), {PathStep::index(num(0))}), s("a")), empty},
      {"another collection's id", eq(id("d"), s("a")), empty},
      {"unqualified id", eq(id(""), s("a")), empty},
      {"folded side", eq(id("c"), fn("lower", {s("AB")})), std::vector{s("ab")}},
      {"folded left side", eq(fn("concat", {s("a"), s("b")}), id("c")), std::vector{s("ab")}},
      {"bound collection", eq(id("c"), fld("d", {"k"})), std::vector{fld("d", {"k"})}, bound_d},
      {"bound collection on the left", eq(fld("d", {"k"}), id("c")), std::vector{fld("d", {"k"})}, bound_d},
      {"unbound collection", eq(id("c"), fld("d", {"k"})), empty},
      {"not deterministic: kept as an expression", eq(id("c"), fn("clock", {})), std::vector{fn("clock", {})}},
      {"store-backed function", eq(id("c"), async_call), empty},
      {"IN with a document value", in(id("c"), {s("a"), fld("c", {"x"})}), none},
      {"IN leaves out unknowable elements", in(id("c"), {s("a"), fld("e", {"x"}), fld("d", {"k"})}),
       std::vector{s("a"), fld("d", {"k"})}, bound_d},
      {"IN over another path", in(fld("c", {"x"}), {s("a")}), empty},
      {"IN array", in_array(id("c"), array({s("a"), s("b")})), std::vector{s("a"), s("b")}},
      {"IN array literal", in_array(id("c"), SE::literal(*Value::from_json_str(R"(["b", 1])"))),
       std::vector{s("b"), num(1)}},
      {"IN array not an array", in_array(id("c"), s("a")), empty},
      {"IN array of a bound collection", in_array(id("c"), fld("d", {"ks"})), std::vector{fld("d", {"ks"})},
       bound_d},
      {"IN array of the collection", in_array(id("c"), fld("c", {"ks"})), empty},
      {"IN array over another path", in_array(fld("c", {"x"}), array({s("a")})), empty},
      {"OR with a constant false", any({eq(id("c"), s("a")), boolean(false), eq(num(1), num(2))}),
       std::vector{s("a")}},
      {"OR with a constant true", any({eq(id("c"), s("a")), eq(num(1), num(1))}), none},
      {"OR of constants only", any({boolean(false)}), empty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_id_list_from_expr(c.filter, "c", c.bound), c.expected) << c.what;
  }
}

namespace ast = zql_shared::ast;

// One array and one string, so that `IN :ids` and `= :one` show parameters ending up as literal
// ids: "p1" and "p2", and "p1".
const resolver::Parameters kParams{{"ids", Value(std::vector<std::string>{"p1", "p2"})}, {"one", Value("p1")}};

// Dereferences the result directly, so the names passed must resolve; a failure here is a broken
// fixture, not a test result.
resolver::Collection collection(std::string name, std::string alias) {
  ast::Collection term;
  term.name = ast::Ident::from(name);
  term.alias = ast::Ident::from(alias);
  return *resolver::try_from_ast(std::move(term), zql_shared::OnUnknownType::Register, kParams);
}

// The id list of the collection c for a WHERE text over the collections c and d, printed. With
// `single`, c is the statement's only collection and names without a qualifier are its own.
std::string ids_of(std::string_view where, std::vector<std::string> bound, bool single = false) {
  static const zql_parser::ZeltoQLDialect kDialect;
  // Built on the first call and shared by later ones. The position of c matters: the single form
  // takes the first entry as its whole scope.
  static const std::vector<resolver::Collection> kScope{collection("cars", "c"), collection("drivers", "d")};
  auto parser = zql_parser::Parser(kDialect).try_with_sql(where);
  if (!parser) return "parse error";
  auto e = parser->parse_isolated_expr();
  if (!e) return "parse error: " + e.error().to_string();
  // The two forms differ in how bare names are treated: convert_with_formalise receives "c" as the
  // collection that owns them, while convert works with both collections in scope.
  auto compiled = single ? resolver::convert_with_formalise(*e, "c", kParams, std::span(kScope).first(1),
                                                              zql_shared::OnUnknownType::Register, false, nullptr)
                         : resolver::convert(*e, kParams, kScope, zql_shared::OnUnknownType::Register);
  if (!compiled) return "error: " + compiled.error().message();
  // The scope used for conversion and the bound names are separate: d can be named in any filter
  // of the two-collection form, but counts as readable only when the case lists it in `bound`.
  const auto ids = get_id_list_from_expr(compiled->expr(), "c", bound);
  if (!ids) return "none";
  std::string out = "[";
  // The string already holds the opening bracket, so a length above 1 means an id was written
  // before and a comma is due.
  for (const SE& id : *ids) out += (out.size() > 1 ? ", " : "") + id.to_string();
  return out + "]";
}

// Repeats the main rules from source text. Strings print in double quotes and paths in backticks,
// which shows whether an id became a literal or stayed an expression.
TEST(IdList, FromWhereText) {
  struct Case {
    std::string_view where;
    std::string expected;
    std::vector<std::string> bound = {};
  };
  // `lower('A') || 'b'` folds in two steps, to 'a' and then 'ab', and prints as one literal.
  // `c._id = d.k` appears twice, with d bound and without, to show that the list depends on the
  // bound names and not on the text.
  const Case cases[] = {
      {"c._id = 'a'", R"(["a"])"},
      {"'a' = c._id", R"(["a"])"},
      {"c._id = 'a' OR c._id = 'b' OR c._id = 'a'", R"(["a", "b"])"},
      {"c._id IN ('a', 'b', 'a')", R"(["a", "b", "a"])"},
      {"c._id = 'a' AND c.x > 1", R"(["a"])"},
      {"c._id = 'a' AND c._id = 'b'", R"(["a", "b"])"},
      {"c._id = 'a' OR c.x > 1", "none"},
      {"c.x > 1", "[]"},
      {"c._id <> 'a'", "[]"},
      {"c._id = c.other_id", "[]"},
      {"c._id.x = 'a'", "[]"},
      {"c._id[0] = 'a'", "[]"},
      {"c._id = lower('A') || 'b'", R"(["ab"])"},
      {"c._id = :one", R"(["p1"])"},
      {"c._id IN :ids", R"(["p1", "p2"])"},
      {"c._id IN ['a', 'b']", R"(["a", "b"])"},
      {"c._id IN 'a'", "[]"},
      {"c._id = d.k", "[`d`.`k`]", {"d"}},
      {"c._id = d.k", "[]"},
      {"c._id IN d.ks", "[`d`.`ks`]", {"d"}},
      {"c._id = 'a' OR FALSE", R"(["a"])"},
      {"c._id = 'a' OR TRUE", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(c.where, c.bound), c.expected) << c.where;

  // One collection: its own names need no qualifier.
  const std::pair<std::string_view, std::string> single[] = {
      {"_id = 'a'", R"(["a"])"},
      {"c._id = 'a' OR _id = 'b'", R"(["a", "b"])"},
      {"_id IN ['a', x]", "[]"},
      {"_id IN ('a', x)", "none"},
      {"_id = x", "[]"},
  };
  // The array and list forms of IN differ when an element reads the collection. `['a', x]` is one
  // expression that needs c, so it gives an empty list; `('a', x)` is checked element by element,
  // and x defeats the restriction.
  for (const auto& [where, expected] : single) EXPECT_EQ(ids_of(where, {}, true), expected) << where;
}

TEST(IdList, PathNamesOfExpressions) {
  using Names = std::optional<std::vector<std::string>>;
  // Covers how names are joined: a field step over `c.a` extends it to {"c", "a", "b"}, and an
  // index gives nothing even when a field step follows it in an outer path. The literal "c" gives
  // the single name "_id", whatever its text.
  const std::pair<SE, Names> cases[] = {
      {id("c"), std::vector<std::string>{"c", "_id"}},
      {fld("c", {"a", "b"}), std::vector<std::string>{"c", "a", "b"}},
      {fld("", {"a"}), std::vector<std::string>{"a"}},
      {path(fld("c", {"a"}), {PathStep::field("b")}), std::vector<std::string>{"c", "a", "b"}},
      {path(fld("c", {"a"}), {PathStep::index(num(1))}), std::nullopt},
      {path(path(id("c"), {PathStep::index(num(1))}), {PathStep::field("b")}), std::nullopt},
      {s("c"), std::vector<std::string>{"_id"}},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(id_list::process(expr), expected) << expr;
}

// Each case lists several terms, which go through one extractor in order, as the terms of an ORDER
// BY would.
TEST(BindingsExtractor, CollectsFreeNamesOnly) {
  using Names = std::unordered_set<std::string>;
  // A reference with an alias: the expected name is the alias, so projected columns "a" and "b"
  // collapse into one entry.
  const SE projected = SE::BindingRef{"$$(projection)$$", "a"};
  struct Case {
    const char* what;
    std::vector<SE> terms;
    Names expected;
  };
  // In the search case, v and i are bound inside the condition, so it adds w alone, next to c from
  // the array. The separate term v after it is free again, which fails if the scope is not popped.
  // In the transform case v is bound, so `v.a` is recorded by its first step, "a".
  const Case cases[] = {
      {"projected columns", {projected, SE::BindingRef{"$$(projection)$$", "b"}}, {"$$(projection)$$"}},
      {"a document field", {projected, fld("c", {"x"})}, {"$$(projection)$$", "c"}},
      {"an unqualified field", {fld("", {"x", "y"})}, {"x"}},
      {"the whole document", {fld("", {})}, {}},
      {"document ids", {id("c"), path(id(""), {PathStep::field("x")})}, {"_id"}},
      {"a path over a field", {path(fld("c", {"x"}), {PathStep::field("y")})}, {"c"}},
      {"a path over the whole document", {path(fld("", {}), {PathStep::field("y")})}, {"y"}},
      {"a path over a variable", {path(var("v"), {PathStep::field("y")})}, {"y"}},
      {"a path starting with an index", {path(var("v"), {PathStep::index(num(0))})}, {}},
      {"literals", {s("a"), SE{}}, {}},
      {"operands", {fn("lower", {var("p")}), cmp("<", var("q"), num(1)), SE::Not{var("r")}}, {"p", "q", "r"}},
      {"CASE", {SE::Case{var("a"), {SE::WhenThen{var("b"), var("c")}}, var("d")}}, {"a", "b", "c", "d"}},
      {"a search binds its variables",
       {SE::ArraySearch{zql_shared::ArraySearchOp::Any, "i", "v", false, fld("c", {"arr"}),
                        all({eq(var("v"), var("i")), eq(var("w"), num(1))})},
        var("v")},
       {"c", "w", "v"}},
      {"a transform binds its variables",
       {SE::ArrayObjectTransform{std::nullopt, path(var("v"), {PathStep::field("a")}), std::nullopt, "v",
                                 fld("", {"list"}), eq(var("u"), num(1)), false}},
       {"list", "a", "u"}},
  };
  for (const Case& c : cases) {
    // A new extractor per case, because names accumulate and those of an earlier case would leak
    // into the next.
    BindingsExtractor extractor;
    for (const SE& term : c.terms) extractor.extract(term);
    EXPECT_EQ(extractor.names(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zelto::zql::planner
