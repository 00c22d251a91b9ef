/*
 * Pins down extraction, field listing, structural searches and direct evaluation on small
 * hand-built expressions. Short builders assemble the trees, and expect_extract compares the
 * rebuilt expression and its flag with a Want. Most extraction cases use c as the target and d as
 * the other source. The remaining tests call the analysis functions directly, with and without a
 * document.
 */
#include "zql/expression/analysis.h"

#include <gtest/gtest.h>

#include <functional>

#include "zql/value/item.h"
#include "zql_shared/scalar_expr/functions/func_name.h"

namespace zelto::zql::expression {
namespace {

using extract_for_collection::extract;
using types::Value;
using SE = ScalarExpr;

SE lit(Value v) { return SE::literal(std::move(v)); }
// An empty collection string builds an unqualified reference, the form in which extraction returns
// the target's fields when no outer names are given.
SE ref(std::string coll, std::string field) {
  return SE::MaterializeCrdt{std::move(coll), {zql_shared::CrdtPathSegment{std::move(field), std::nullopt}}, {},
                             zql_shared::OnUnknownType::Register};
}
// An empty document path stands for the whole document, which is what has_whole_doc_ref looks for.
SE whole(std::string coll) { return SE::MaterializeCrdt{std::move(coll), {}, {}, zql_shared::OnUnknownType::Register}; }
SE eq(SE a, SE b) { return SE::comparison("=", std::move(a), std::move(b)); }
SE doc_id(std::string q) { return SE::GetDocumentId{std::move(q)}; }
SE and_(std::vector<SE> l) { return SE::And{std::move(l)}; }
SE or_(std::vector<SE> l) { return SE::Or{std::move(l)}; }
// The lookup result is dereferenced unchecked, so name must be a function that the registry knows.
SE call(std::string_view name, std::vector<SE> args) {
  return SE::Function{*zql_shared::functions::FuncName::lookup(name, false), std::move(args)};
}
// Builds the node directly, without a lookup. The tests inspect such calls structurally and do not
// evaluate them.
SE async_call(std::vector<SE> args) {
  return SE::AsyncFunction{zql_shared::functions::FuncName{"system_trace_sync_propagation", 1, 2, false, false, false},
                           std::move(args)};
}

const std::vector<std::string> kOuterD{"d"};
// An empty list is not the same as no list: it keeps qualifiers in the result while admitting no
// other source.
const std::vector<std::string> kNoOuter{};

// A Want written as empty braces has no expr and so expects extraction to return nothing.
struct Want {
  std::optional<SE> expr;  // nothing: extraction fails
  bool flag = false;
};

void expect_extract(const SE& in, std::optional<std::string_view> coll, std::optional<std::span<const std::string>> outer,
                    bool restricting, const Want& want) {
  auto got = extract(in, coll, outer, restricting);
  if (!want.expr) {
    // The message dereferences got, which is fine because it is evaluated only when the
    // expectation fails, that is, when got holds a value.
    EXPECT_FALSE(got) << in.to_string() << " gave " << got->expr.to_string();
    return;
  }
  // Must be an ASSERT, since the lines below dereference got. It leaves this helper only, and the
  // calling test goes on with its next case.
  ASSERT_TRUE(got) << in.to_string();
  EXPECT_EQ(got->expr, *want.expr) << got->expr.to_string() << " vs " << want.expr->to_string();
  EXPECT_EQ(got->references_collection, want.flag) << in.to_string();
}

TEST(ExtractForCollection, AndTermsAndQualifiers) {
  const SE ca1 = eq(ref("c", "a"), lit(1));
  const SE db2 = eq(ref("d", "b"), lit(2));
  // The target's qualifier is dropped without outer names; other sources' terms are dropped.
  expect_extract(and_({ca1, db2}), "c", std::nullopt, true, {eq(ref("", "a"), lit(1)), true});
  // The d term disappears without restricting too, because it cannot be extracted at all, not
  // because it is unflagged.
  expect_extract(and_({ca1, db2}), "c", std::nullopt, false, {eq(ref("", "a"), lit(1)), true});
  // An OR cannot give up its d term without losing rows, so the result is nothing.
  expect_extract(or_({ca1, db2}), "c", std::nullopt, false, {});
  // No term survives, and an AND with nothing kept counts as a failure rather than as TRUE.
  expect_extract(and_({db2, db2}), "c", std::nullopt, true, {});

  // Constant terms: copied unflagged; dropped from an AND only when restricting.
  const SE one = eq(lit(1), lit(1));
  // Outside an AND a constant is returned even when restricting; just the flag tells the caller
  // that it does not constrain c.
  expect_extract(one, "c", std::nullopt, true, {one, false});
  expect_extract(and_({ca1, one}), "c", std::nullopt, true, {eq(ref("", "a"), lit(1)), true});
  expect_extract(and_({ca1, one}), "c", std::nullopt, false, {and_({eq(ref("", "a"), lit(1)), one}), true});

  // An unqualified id never matches a named collection; an unqualified reference is copied.
  expect_extract(and_({eq(doc_id(""), lit("k")), eq(ref("", "x"), lit(1))}), "c", std::nullopt, false,
                 {eq(ref("", "x"), lit(1)), false});
  expect_extract(eq(doc_id("c"), lit("k")), "c", std::nullopt, false, {eq(doc_id(""), lit("k")), true});
  // The empty outer list is enough to keep the qualifier c on the id, in contrast to the case
  // above.
  expect_extract(eq(doc_id("c"), lit("k")), "c", kNoOuter, false, {eq(doc_id("c"), lit("k")), true});
  // With no collection name there is nothing for the alias to match, so the id reference fails.
  expect_extract(eq(doc_id("c"), lit("k")), std::nullopt, std::nullopt, false, {});
}

TEST(ExtractForCollection, OuterSourcesInComparisons) {
  const SE cd = eq(ref("c", "a"), ref("d", "b"));
  const SE dc = eq(ref("d", "b"), ref("c", "a"));
  // The left side is flagged at once, which admits d on the right. The mirrored form below fails
  // on its first try and succeeds when the left side is retried with d allowed.
  expect_extract(cd, "c", kOuterD, true, {cd, true});
  expect_extract(dc, "c", kOuterD, true, {dc, true});
  // The literal 5 does not read c, so the reference to d has no target opposite it and is refused.
  expect_extract(eq(ref("d", "b"), lit(5)), "c", kOuterD, true, {});
  // An outer reference does not survive outside a comparison with the target.
  expect_extract(call("abs", {ref("d", "b")}), "c", kOuterD, true, {call("abs", {ref("d", "b")}), false});
  // The same comparison fails once d is no longer listed as an outer source.
  expect_extract(cd, "c", std::nullopt, true, {});
}

TEST(ExtractForCollection, RestrictingOr) {
  const SE ca1 = eq(ref("c", "a"), lit(1));
  const SE ca1x = eq(ref("", "a"), lit(1));
  // The false literal drops out, and the single remaining term is still wrapped in an OR.
  expect_extract(or_({ca1, lit(false)}), "c", std::nullopt, true, {or_({ca1x}), true});
  // One term known to be true lets all rows of c through, so there is no restriction to return.
  expect_extract(or_({ca1, lit(true)}), "c", std::nullopt, true, {});
  // Both terms drop out as known false, leaving an empty list. The test for all-true terms holds
  // on an empty list, hence the literal true with the flag at its starting value.
  expect_extract(or_({lit(false), lit(false)}), "c", std::nullopt, true, {lit(true), true});
  // A term that cannot be told without a document leaves the collection unrestricted.
  expect_extract(or_({ca1, eq(ref("", "z"), lit(1))}), "c", std::nullopt, true, {});
  expect_extract(or_({}), "c", std::nullopt, true, {lit(true), false});
  // Not restricting: every term kept, flagged only when all are.
  expect_extract(or_({ca1, lit(false)}), "c", std::nullopt, false, {or_({ca1x, lit(false)}), false});
  // Without restricting both literals are kept and fold into one TRUE; neither reads c, so the
  // flag is false.
  expect_extract(or_({lit(true), lit(true)}), "c", std::nullopt, false, {lit(true), false});
}

// Beneath NOT (or any operator but AND and OR from the top) a part is taken whole or not at all:
// NOT (c.a = 1 AND d.b = 2) does not imply NOT (c.a = 1), and NOT (c.a = 1 OR true) is false.
TEST(ExtractForCollection, NothingDroppedBeneathNot) {
  const SE ca1 = eq(ref("c", "a"), lit(1));
  const SE ca1x = eq(ref("", "a"), lit(1));
  const SE db2 = eq(ref("d", "b"), lit(2));
  const auto not_ = [](SE e) { return SE(SE::Not{std::move(e)}); };
  // Both settings must give the same results, because beneath NOT the exact rule takes precedence
  // over restricting.
  for (bool restricting : {false, true}) {
    expect_extract(not_(and_({ca1, db2})), "c", std::nullopt, restricting, {});
    // The constant comparison would be dropped from a restricting AND at the top, but here it has
    // to stay.
    expect_extract(not_(and_({ca1, eq(lit(1), lit(2))})), "c", std::nullopt, restricting,
                   {not_(and_({ca1x, eq(lit(1), lit(2))})), true});
    // The literal true reads nothing, yet the result is flagged: beneath NOT one term that reads c
    // is enough.
    expect_extract(not_(or_({ca1, lit(true)})), "c", std::nullopt, restricting, {not_(or_({ca1x, lit(true)})), true});
    // The operands of a comparison are under the same rule as the operand of NOT, so the AND fails
    // as a whole.
    expect_extract(eq(and_({ca1, db2}), lit(false)), "c", std::nullopt, restricting, {});
  }
  // At the top the AND still gives up what it cannot hold.
  expect_extract(and_({not_(ca1), db2}), "c", std::nullopt, false, {not_(ca1x), true});
}

TEST(ExtractForCollection, PathsAsyncAndBoundNames) {
  // A ValuePath without steps unwraps; c.a on the whole document folds into a field reference.
  expect_extract(SE::ValuePath{whole("c"), {}}, "c", std::nullopt, false, {whole(""), true});
  // The first step matches the collection name and is skipped as a qualifier, then a is folded.
  // The flag stays false because the base reference was unqualified.
  expect_extract(SE::ValuePath{whole(""), {zql_shared::PathStep::field("c"), zql_shared::PathStep::field("a")}}, "c",
                 std::nullopt, false, {ref("", "a"), false});
  // Here x is not the collection name, so it is folded as a field and y remains as a path step.
  expect_extract(SE::ValuePath{whole(""), {zql_shared::PathStep::field("x"), zql_shared::PathStep::field("y")}}, "c",
                 std::nullopt, false,
                 {SE::ValuePath{ref("", "x"), {zql_shared::PathStep::field("y")}}, false});

  const SE a = async_call({lit("c")});
  const SE ca1 = eq(ref("c", "a"), lit(1));
  // The store-backed call fails its term, which fails the OR; in the AND further down the same
  // term is simply dropped.
  expect_extract(or_({ca1, eq(a, lit(1))}), "c", std::nullopt, false, {});
  expect_extract(eq(a, lit(1)), "c", std::nullopt, false, {});
  expect_extract(call("abs", {a}), "c", std::nullopt, false, {});
  expect_extract(and_({ca1, eq(a, lit(1))}), "c", std::nullopt, false, {eq(ref("", "a"), lit(1)), true});

  // A search variable that shadows the collection name is not the collection (bound names reach
  // the condition itself, not deeper).
  const SE search = SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "c", false, ref("c", "tags"),
                                    ref("c", "x")};
  // The condition is itself a reference to c, and c is also the search variable, so the condition
  // is refused and the search with it.
  expect_extract(search, "c", std::nullopt, false, {});
  // The condition is now a comparison. Its sides are extracted without the bound names, so c.x is
  // taken as the collection's field and loses its qualifier.
  const SE deeper = SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "c", false, ref("c", "tags"),
                                    eq(ref("c", "x"), lit(1))};
  expect_extract(deeper, "c", std::nullopt, false,
                 {SE::ArraySearch{zql_shared::ArraySearchOp::Any, std::nullopt, "c", false, ref("", "tags"),
                                  eq(ref("", "x"), lit(1))},
                  true});
}

TEST(TopPathsAndIdGuard, AndTermsWithoutFieldsGuard) {
  const SE ca1 = eq(ref("c", "a"), lit(1));
  const SE idk = eq(doc_id(""), lit("k"));
  const SE one = eq(lit(1), lit(1));
  // Of the three terms only the first reads a field. The other two form the guard in their
  // original order, which the comparison below depends on.
  auto [paths, guard] = extract_top_paths_and_id_guard(and_({ca1, idk, one}));
  EXPECT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths.contains("a"));
  ASSERT_TRUE(guard);
  EXPECT_EQ(*guard, and_({idk, one}));

  // A predicate that is not an AND is treated as one unit: a field read leaves no guard, and no
  // field read makes the whole predicate the guard.
  auto [p2, g2] = extract_top_paths_and_id_guard(ca1);
  EXPECT_EQ(p2.size(), 1u);
  EXPECT_FALSE(g2);
  auto [p3, g3] = extract_top_paths_and_id_guard(one);
  EXPECT_TRUE(p3.empty());
  EXPECT_EQ(*g3, one);

  // A field read only as an array position is read all the same: that term is no id guard.
  const SE picked = eq(SE::ValuePath{lit(Value::array({Value(1), Value(2)})), {zql_shared::PathStep::index(ref("", "k"))}},
                       lit(2));
  auto [p5, g5] = extract_top_paths_and_id_guard(and_({idk, picked}));
  EXPECT_TRUE(p5.contains("k"));
  ASSERT_TRUE(g5);
  EXPECT_EQ(*g5, idk);

  // The typed reference sits in an IN's list, which process() does search, unlike has_or_terms.
  // Its path is n then m, and n is recorded with its Counter annotation.
  SE typed = SE::MaterializeCrdt{"", {{"n", types::CrdtType::Counter}, {"m", std::nullopt}}, {}, {}};
  auto [p4, g4] = extract_top_paths_and_id_guard(SE::In{eq(lit(1), lit(2)), {typed}});
  ASSERT_TRUE(p4.contains("n"));
  EXPECT_EQ(p4.at("n"), types::CrdtType::Counter);
}

TEST(StructuralTests, FindNodesAnywhere) {
  const SE or_in_list = SE::In{lit(1), {or_({lit(true)})}};
  // The OR lies two levels down, under NOT and AND, so the search has to recurse to find it.
  EXPECT_TRUE(has_or_terms(SE::Not{and_({lit(true), or_({lit(false)})})}));
  EXPECT_FALSE(has_or_terms(or_in_list));  // IN lists are not searched
  EXPECT_FALSE(has_or_terms(eq(ref("c", "a"), lit(1))));
  EXPECT_TRUE(has_whole_doc_ref(call("abs", {whole("c")})));
  EXPECT_FALSE(has_whole_doc_ref(ref("c", "a")));
  EXPECT_TRUE(contains_async_function(and_({lit(true), eq(async_call({}), lit(1))})));
  EXPECT_FALSE(contains_async_function(ref("c", "a")));
}

// The parts the evaluator does not reach first (CASE arms, a search's condition, a transform's
// bodies, array positions, an aggregate's argument) are searched like operands: a store-backed
// call in a CASE arm, or an OR in an array position, is there all the same.
TEST(StructuralTests, FindNodesInEveryPart) {
  // This reference has a step, so the wrappers contain no whole-document reference of their own,
  // and that check can succeed only through the wrapped part.
  const SE arr = ref("c", "arr");
  const auto case_arm = [](SE x) {
    SE::Case c;
    c.when_then.push_back({zql_shared::Box<SE>(lit(true)), zql_shared::Box<SE>(std::move(x))});
    return SE(std::move(c));
  };
  // The condition is false, but that has no bearing here: the searches look at structure and
  // evaluate nothing.
  const auto case_else = [](SE x) {
    SE::Case c;
    c.when_then.push_back({zql_shared::Box<SE>(lit(false)), zql_shared::Box<SE>(lit(1))});
    c.case_else = zql_shared::Box<SE>(std::move(x));
    return SE(std::move(c));
  };
  const auto search = [&](SE x) { return SE(SE::ArraySearch{zql_shared::ArraySearchOp::Any, {}, "v", false, arr, x}); };
  const auto transform_value = [&](SE x) {
    return SE(SE::ArrayObjectTransform{std::nullopt, std::move(x), std::nullopt, "v", arr, std::nullopt, false});
  };
  const auto transform_when = [&](SE x) {
    return SE(SE::ArrayObjectTransform{std::nullopt, lit(1), std::nullopt, "v", arr, zql_shared::Box<SE>(x), false});
  };
  const auto position = [&](SE x) { return SE(SE::ValuePath{arr, {zql_shared::PathStep::index(std::move(x))}}); };
  const auto sum_of = [](SE x) { return SE(SE::Aggregate{zql_shared::Aggregate{zql_shared::Aggregate::Kind::Sum, x, false}}); };
  // The builders are lambdas of different types; std::function lets one table hold them, and the
  // name identifies the wrapper in a failure message.
  struct Wrap {
    const char* name;
    std::function<SE(SE)> wrap;
  };
  const Wrap wraps[] = {{"CASE arm", case_arm},           {"CASE else", case_else},
                        {"search condition", search},     {"transform value", transform_value},
                        {"transform condition", transform_when}, {"array position", position},
                        {"aggregate argument", sum_of}};
  const SE or_term = or_({eq(ref("c", "a"), lit(1)), eq(ref("c", "b"), lit(2))});
  for (const Wrap& w : wraps) {
    // Each wrapper is placed inside a comparison, so the search must pass through an ordinary
    // operator before it reaches the part under test.
    EXPECT_TRUE(contains_async_function(eq(w.wrap(async_call({})), lit(1)))) << w.name;
    EXPECT_TRUE(has_or_terms(eq(w.wrap(or_term), lit(1)))) << w.name;
    EXPECT_TRUE(has_whole_doc_ref(eq(w.wrap(whole("c")), lit(1)))) << w.name;
    // Wrapping a plain literal is the control: it shows that the wrapper alone does not trigger a
    // hit.
    EXPECT_FALSE(contains_async_function(eq(w.wrap(lit(2)), lit(1)))) << w.name;
    EXPECT_FALSE(has_or_terms(eq(w.wrap(lit(2)), lit(1)))) << w.name;
  }
}

TEST(DirectEvaluation, TruthAndDeterminism) {
  // NULL evaluates without error, so the answer is false rather than nothing.
  EXPECT_EQ(is_expr_true_or_false(lit(Value::null()), nullptr), false);
  EXPECT_EQ(is_expr_true_or_false(lit(true), nullptr), true);
  // Reading a field without a document fails, which gives nothing here, while is_true_expr reports
  // false for the same expression.
  EXPECT_EQ(is_expr_true_or_false(eq(ref("c", "a"), lit(1)), nullptr), std::nullopt);
  EXPECT_FALSE(is_true_expr(eq(ref("c", "a"), lit(1))));
  // The integer 1 and the float 1.0 compare equal, so the comparison yields the Bool true.
  EXPECT_TRUE(is_true_expr(eq(lit(1), lit(1.0))));
  // The value 1 is a number, not a Bool, and is therefore not truthy.
  EXPECT_FALSE(is_expr_truthy(lit(1), nullptr));

  const SE clock = call("clock", {});
  // The clock function is refused by both deterministic entry points, yet runs through plain
  // evaluate_expr even with a null context.
  auto isolated = evaluate_isolated_expr(clock);
  ASSERT_FALSE(isolated);
  EXPECT_EQ(isolated.error().kind(), zql_shared::EvalErrorKind::InconsistentFunctionNotPermitted);
  EXPECT_FALSE(evaluate_expr_with_deterministic_functions_only(clock, nullptr));
  EXPECT_TRUE(evaluate_expr(clock, nullptr));

  auto no_doc = evaluate_expr(ref("c", "a"), nullptr);
  ASSERT_FALSE(no_doc);
  EXPECT_EQ(no_doc.error().kind(), zql_shared::EvalErrorKind::InternalNoDocument);
}

TEST(DirectEvaluation, RowsAndObjects) {
  // The row has id r and belongs to collection c, so c.a and the id of c resolve against it in the
  // checks below.
  value::Item row = value::Item::new_from_object_with_id(*types::DocumentId::try_from_value(Value("r")), "c",
                                                         Value::from_json_str(R"({"a":1})")->object_ref());
  EXPECT_TRUE(is_expr_truthy(eq(ref("c", "a"), lit(1)), row, nullptr));
  EXPECT_EQ(*evaluate_expr(doc_id("c"), row, nullptr)->get(), Value("r"));
  // A reference to a collection the row does not hold evaluates to missing; it is not an error,
  // unlike a read with no document at all.
  EXPECT_TRUE(evaluate_expr(ref("d", "a"), row, nullptr)->is_missing());
  const auto object = Value::from_json_str(R"({"_id":"o","a":2})")->object_ref();
  // A plain object is read through an unqualified reference, since it has no collection name to
  // match.
  EXPECT_EQ(*evaluate_expr(ref("", "a"), object, nullptr)->get(), Value(2));
  EXPECT_EQ(to_value(eq(ref("c", "a"), lit(1))), Value(eq(ref("c", "a"), lit(1)).to_string()));
}

}  // namespace
}  // namespace zelto::zql::expression
