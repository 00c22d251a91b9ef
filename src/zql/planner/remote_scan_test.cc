/*
 * Checks the rebuilding of remote statements from the smallest piece up: the columns of one
 * expression, the node filter, the column list, the full text, and finally the planned operators.
 * The first tests are tables of expressions and expected results over a collection with alias p.
 * The text is also parsed again, to prove that awkward names come back unchanged. The
 * BuildRemoteScan fixture runs the asynchronous step against a fake store and inspects the state
 * it borrows: the node list, the operators and the id counter.
 */
#include "zql/planner/remote_scan.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/test_util.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/resolver/binding/converter.h"
#include "zql/planner/expr_builders_test_util.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"

namespace zelto::zql::planner {
namespace {

using types::Value;
using namespace test_exprs;

TEST(RemoteScan, ColumnsAnExpressionReads) {
  using R = SimpleRef;
  // The cases come in near pairs that differ in one point. A field of the whole document is
  // narrowed to `a`, but an index into it, or a path on top of an extracted field, is not. A
  // function adds up its operands' columns, while NOT is no combining kind and asks for everything
  // even though it reads only `a`. The concat case pins down that order and duplicates are kept.
  const std::pair<SE, R> cases[] = {
      {id("p"), R::of({"`_id`"})},
      {path(id("p"), {PathStep::field("x")}), R::of({"`_id`"})},
      {fld("p", {"a", "b", "c"}), R::of({"`a`"})},
      {fld("p", {"_node"}), R::none()},
      {fld("q", {"a"}), R::all()},
      {doc("p"), R::all()},
      {path(doc("p"), {PathStep::field("a"), PathStep::field("b")}), R::of({"`a`"})},
      {path(doc("p"), {PathStep::field("_node")}), R::none()},
      {path(doc("p"), {PathStep::index(num(0))}), R::all()},
      {path(fld("p", {"a"}), {PathStep::field("b")}), R::all()},
      {s("x"), R::none()},
      {fn("lower", {s("A")}), R::none()},
      {fn("concat", {fld("p", {"b"}), fld("p", {"a"}), fld("p", {"b"})}), R::of({"`b`", "`a`", "`b`"})},
      {gt(fld("p", {"a"}), fld("q", {"z"})), R::all()},
      {SE::Not{fld("p", {"a"})}, R::all()},
      {SE::Between{fld("p", {"a"}), num(1), fld("p", {"c"})}, R::of({"`a`", "`c`"})},
      {SE::BindingRef{"$$(projection)$$", "a"}, R::all()},
      {fld("p", {"we`ird name"}), R::of({"`we``ird name`"})},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(get_simple_ref("p", expr), expected) << expr;
}

TEST(RemoteScan, NodeFilterIsThePartOfThePredicateThatNamesNode) {
  // The building blocks: a condition on the node and one on an ordinary field. The cases below
  // combine them to show which parts survive.
  const SE node = fld("p", {"_node"});
  const SE on_node = eq(node, s("n1"));
  const SE other = gt(fld("p", {"a"}), num(1));
  const SE node_of_whole_doc = eq(path(doc("x"), {PathStep::field("_node")}), s("n2"));
  struct Case {
    const char* what;
    SE predicate;
    std::optional<SE> expected;
  };
  // A conjunction loses its ordinary part and, with one part left, its AND as well; with two left
  // the AND stays. A disjunction is kept only if each branch names the node. NOT and a function
  // call come back whole, since only AND, OR and attachment paths are taken apart.
  const Case cases[] = {
      {"a comparison", on_node, on_node},
      {"another field", other, std::nullopt},
      {"another collection's _node", eq(fld("q", {"_node"}), s("n1")), std::nullopt},
      {"below _node", eq(fld("p", {"_node", "x"}), s("n1")), std::nullopt},
      {"a path over the whole document", node_of_whole_doc, node_of_whole_doc},
      {"a conjunction keeps its node parts", all({on_node, other}), on_node},
      {"several node parts", all({on_node, other, node_of_whole_doc}), all({on_node, node_of_whole_doc})},
      {"a disjunction needs every part", any({on_node, other}), std::nullopt},
      {"a disjunction of node parts", any({on_node, node_of_whole_doc}), any({on_node, node_of_whole_doc})},
      {"NOT", SE::Not{on_node}, SE::Not{on_node}},
      {"IN tests its operand only", SE::In{s("n1"), {node}}, std::nullopt},
      {"a function of _node", eq(fn("lower", {node}), s("n1")), eq(fn("lower", {node}), s("n1"))},
      {"TRUE", SE::literal(Value(true)), std::nullopt},
  };
  // An absent optional means no node filter. Comparing whole optionals thus checks both that a
  // filter exists and that its expression is the right one.
  for (const Case& c : cases) EXPECT_EQ(extract_node_filter("p", c.predicate), c.expected) << c.what;
}

using resolver::select::Binding;

// Only the expression matters to the column list, so the other members of the binding stay empty.
Binding bind(SE e) { return Binding{std::move(e), "", std::nullopt}; }

// The three strings have one type, so a swapped pair compiles; the order is datasource, name,
// alias.
resolver::Collection collection(std::string datasource, std::string name, std::string alias) {
  resolver::Collection c;
  c.datasource = std::move(datasource);
  c.name = std::move(name);
  c.alias = std::move(alias);
  return c;
}

TEST(RemoteScan, ColumnList) {
  const SE a = fld("p", {"a"});
  const SE b = fld("p", {"b"});
  const SE node = fld("p", {"_node"});
  const SE other = fld("q", {"z"});
  // Wraps each argument in the same kind of aggregate. The kind has no influence here, because
  // remote_columns looks only at the argument.
  const auto aggregates = [](std::vector<SE> args) {
    zql_shared::AggregateSet set;
    for (SE& arg : args) set.insert(zql_shared::Aggregate{zql_shared::Aggregate::Kind::Sum, std::move(arg), false});
    return set;
  };
  struct Case {
    std::vector<Binding> projection;
    std::vector<Binding> group_by;
    zql_shared::AggregateSet aggregates;
    const char* expected;
  };
  // An empty list of everything gives "*", while a projection of `_node` alone gives "1": nothing
  // consulted is not the same as nothing read. The unreadable q.z shows who decides: in the
  // projection it is ignored once a group key or an aggregate exists, but as an aggregate argument
  // it forces "*" despite the key `b`.
  const Case cases[] = {
      {{}, {}, {}, "*"},
      {{bind(b), bind(a)}, {}, {}, "`a`,`b`"},
      {{bind(num(1)), bind(a)}, {}, {}, "1,`a`"},
      {{bind(node)}, {}, {}, "1"},
      {{bind(a), bind(other)}, {}, {}, "*"},
      {{bind(other)}, {bind(b)}, {}, "`b`"},
      {{bind(other)}, {}, aggregates({a}), "`a`"},
      {{bind(a)}, {bind(b)}, aggregates({fld("p", {"c"}), num(1)}), "1,`b`,`c`"},
      {{bind(a)}, {bind(b)}, aggregates({other}), "*"},
  };
  for (const Case& c : cases) {
    RemoteSelectParts select;
    // The spans and the pointer borrow from the case, which lives in the table for the whole loop.
    select.projection = c.projection;
    select.group_by = c.group_by;
    // The pointer is set even for an empty set, so these cases also show that an empty aggregate
    // set leaves the decision to the projection.
    select.aggregates = &c.aggregates;
    EXPECT_EQ(remote_columns("p", select), c.expected) << c.expected;
  }
}

namespace ast = zql_shared::ast;

// A predicate over the collection p as WHERE text, compiled as the SELECT of one collection is.
SE predicate(std::string_view where) {
  static const zql_parser::ZeltoQLDialect kDialect;
  static const resolver::Parameters kParams;
  ast::Collection term;
  // The scope holds one collection, c with alias p, so that p.a in the text resolves to the same
  // expression the builders make with fld("p", {"a"}).
  term.name = ast::Ident::from("c");
  term.alias = ast::Ident::from("p");
  term.datasource = ast::Ident::from("system");
  const std::vector<resolver::Collection> scope{
      *resolver::try_from_ast(std::move(term), zql_shared::OnUnknownType::Register, kParams)};
  auto parser = zql_parser::Parser(kDialect).try_with_sql(where);
  // The EXPECT checks only record a failure and the function goes on to use the result, so callers
  // must pass text that parses and compiles.
  EXPECT_TRUE(parser.has_value()) << where;
  auto e = parser->parse_isolated_expr();
  EXPECT_TRUE(e.has_value()) << where;
  auto compiled = resolver::convert_with_formalise(*e, "p", kParams, scope, zql_shared::OnUnknownType::Register,
                                                     false, nullptr);
  EXPECT_TRUE(compiled.has_value()) << where;
  return compiled->expr();
}

TEST(RemoteScan, StatementText) {
  const std::vector<Binding> a_b = {bind(fld("p", {"b"})), bind(fld("p", {"a"}))};
  // `select` changes a default collection and default select parts just before the statement is
  // built. The three flags at the end default to false, so a case names them only when it needs
  // them.
  struct Case {
    const char* what;
    std::function<void(resolver::Collection&, RemoteSelectParts&)> select;
    const char* where;  // nullptr: no predicate
    const char* text;
    bool has_where = false;
    bool has_order_by = false;
    bool grouping = false;
  };
  const auto none = [](auto&, auto&) {};
  // The inner lambda captures by value, as `l` and `o` no longer exist when the case runs.
  const auto limit = [](std::optional<std::uint64_t> l, std::optional<std::uint64_t> o) {
    return [=](resolver::Collection&, RemoteSelectParts& s) { s.limit = l, s.offset = o; };
  };
  // The LIMIT cases follow the arithmetic: 5 with offset 2 gives 7, a sum of 0 writes no clause,
  // and the maximum with offset 2 stays at 18446744073709551615. ORDER BY, grouping, DISTINCT and
  // ids each suppress the clause alone. A disjunction with one node part yields no node filter, so
  // the whole predicate, `_node` included, is sent as WHERE.
  const Case cases[] = {
      {"plain", none, nullptr, "SELECT * FROM system:`c` `p`"},
      {"limit and offset", [&](auto&, auto& s) { s.projection = a_b, s.limit = 5, s.offset = 2; }, nullptr,
       "SELECT `a`,`b` FROM system:`c` `p` LIMIT 7"},
      {"offset alone", limit(std::nullopt, 2), nullptr, "SELECT * FROM system:`c` `p`"},
      {"limit 0", limit(0, 0), nullptr, "SELECT * FROM system:`c` `p`"},
      {"saturating limit", limit(UINT64_MAX, 2), nullptr, "SELECT * FROM system:`c` `p` LIMIT 18446744073709551615"},
      {"order by keeps the limit local", limit(5, 0), nullptr, "SELECT * FROM system:`c` `p`", false, true},
      {"grouping keeps the limit local", limit(5, 0), nullptr, "SELECT * FROM system:`c` `p`", false, false, true},
      {"distinct keeps the limit local", [](auto&, auto& s) { s.limit = 5, s.distinct = true; }, nullptr,
       "SELECT * FROM system:`c` `p`"},
      {"ids", [](auto& c, auto& sel) { c.ids = std::vector{s("d1"), s("d2")}, sel.limit = 5; }, nullptr,
       R"(SELECT * FROM system:`c` `p` USE IDS "d1","d2")"},
      {"where", none, "p.a > 1", "SELECT * FROM system:`c` `p` WHERE (`p`.`a` > 1)", true},
      {"where and limit", limit(3, std::nullopt), "p.a > 1", "SELECT * FROM system:`c` `p` WHERE (`p`.`a` > 1) LIMIT 3",
       true},
      {"a predicate that is TRUE", none, "TRUE", "SELECT * FROM system:`c` `p`"},
      {"a node filter sends no where", none, "p._node = 'n1' AND p.a > 1", "SELECT * FROM system:`c` `p`"},
      {"a disjunction with a node part", none, "p._node = 'n1' OR p.a > 1",
       R"(SELECT * FROM system:`c` `p` WHERE ((`p`.`_node` = "n1") OR (`p`.`a` > 1)))", true},
      {"names with back-quotes", [](auto& c, auto&) { c.name = "c` WHERE 1 --", c.alias = "p`q"; }, nullptr,
       "SELECT * FROM system:`c`` WHERE 1 --` `p``q`"},
      {"a datasource that is not a plain name", [](auto& c, auto&) { c.datasource = "sys tem"; }, nullptr,
       "SELECT * FROM `sys tem`:`c` `p`"},
  };
  for (const Case& c : cases) {
    // Fresh objects for each case, since the callback changes them in place.
    resolver::Collection coll = collection("system", "c", "p");
    RemoteSelectParts select;
    c.select(coll, select);
    // The compiled predicate needs a name of its own, because the planner parts hold only a
    // pointer to it.
    const std::optional<SE> pred = c.where ? std::optional(predicate(c.where)) : std::nullopt;
    const RemoteStatement r =
        build_remote_statement(coll, select, {pred ? &*pred : nullptr, c.has_order_by, c.grouping});
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.has_where, c.has_where) << c.what;
  }
  // The table checks the text alone. This adds the other half for the same predicate: the
  // condition on the node comes back separately, without the conjunct on `a`.
  const SE both = predicate("p._node = 'n1' AND p.a > 1");
  EXPECT_EQ(build_remote_statement(collection("system", "c", "p"), {}, {&both}).node_filter,
            predicate("p._node = 'n1'"));
}

// The text as the remote node reads it: a query with one FROM term.
const ast::Query* parse_query(const std::string& text, ast::Statement& statement) {
  const zql_parser::ZeltoQLDialect dialect;
  auto parser = zql_parser::Parser(dialect).try_with_sql(text);
  if (!parser) return nullptr;
  auto parsed = parser->parse_isolated_statement();
  if (!parsed) return nullptr;
  // The returned pointer points into `statement`, which is why the caller supplies it and must
  // keep it while using the query.
  statement = std::move(*parsed);
  const auto* query = statement.get_if<ast::Query>();
  return query && query->from.size() == 1 ? query : nullptr;
}

// The text is parsed by the remote node: every name must read back as itself.
TEST(RemoteScan, NamesReadBackFromTheText) {
  // Each row tries another way to break the text: a back-quote followed by what looks like a
  // clause and a comment, a datasource with a space, keywords as names, and an alias that is
  // nothing but a back-quote.
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"system", "c", "p"},
      {"system", "c` WHERE 1 --", "p`q"},
      {"sys tem", "select", "from"},
      {"system", "a b", "`"},
  };
  for (const auto& [datasource, name, alias] : names) {
    const std::vector<Binding> projection = {bind(fld(alias, {"a`b"})), bind(fld(alias, {"c d"}))};
    const SE where = gt(fld(alias, {"a`b"}), num(1));
    RemoteSelectParts select;
    select.projection = projection;
    resolver::Collection coll = collection(datasource, name, alias);
    // The second id holds a double quote, a back-quote and a single quote, so the printing of
    // string literals is tested along with that of names.
    coll.ids = std::vector{s("d1"), SE::literal(Value("we\"ird` id'"))};
    const std::string text = build_remote_statement(coll, select, {&where}).text;
    ast::Statement statement;
    const ast::Query* query = parse_query(text, statement);
    // A fatal check, since the lines below read through the pointer.
    ASSERT_NE(query, nullptr) << text;
    const auto* term = std::get_if<ast::Collection>(&query->from[0].from.node);
    ASSERT_NE(term, nullptr) << text;
    EXPECT_EQ(term->datasource->value, datasource) << text;
    EXPECT_EQ(term->name.value, name) << text;
    EXPECT_EQ(term->alias->value, alias) << text;
    // Parsing yields syntax only. Resolving the term turns its ids back into expressions that can
    // be compared with those put in.
    const auto resolved = resolver::try_from_ast(*term, zql_shared::OnUnknownType::Register, {});
    ASSERT_TRUE(resolved.has_value()) << text;
    EXPECT_EQ(resolved->ids, coll.ids) << text;
    // Two bindings must still be two columns: a name that broke out of its quotes could change the
    // count.
    EXPECT_EQ(query->projection.size(), 2u) << text;
    ASSERT_TRUE(query->selection.has_value()) << text;
    // The WHERE part prints back as it was compiled.
    const std::string printed_where = where.to_string();
    EXPECT_NE(text.find(" WHERE " + printed_where), std::string::npos) << text;
  }
}

// Holds the planner state that RemoteScanState refers to, so a test can look at what a call to
// plan() changed and what it left alone.
class BuildRemoteScan : public ::testing::Test {
 protected:
  // Plans the scan of system:c as p for a descriptor that gathers remote results or not.
  std::optional<RemoteScanOutcome> plan(std::string_view auth, bool coalesce, const SE* predicate = nullptr) {
    auto settings = std::make_shared<access::testing::FakeCollection>();
    settings->coalesce_remote = coalesce;
    const access::testing::FakeCollectionDescriptor descriptor("system", "c", settings);
    const resolver::Collection coll = collection("system", "c", "p");
    // The state refers to the fixture's members, so changes last beyond the call. The local
    // descriptor and collection are borrowed too, which works because block_on finishes the task
    // before they go out of scope.
    RemoteScanState state{store_, auth, {predicate}, remote_nodes_, ops_, next_op_id_};
    // The empty select parts give the column list "*" and no LIMIT, so the expected texts differ
    // only by the predicate.
    return rt_.block_on(build_remote_scan(state, descriptor, coll, {}));
  }

  runtime::Runtime rt_ = runtime::testing::make_runtime(1, runtime::Flavor::current_thread);
  access::testing::FakeStoreAccess store_;
  // An entry from an imagined earlier statement, which shows whether a call replaced the list or
  // did not touch it.
  std::vector<std::string> remote_nodes_ = {"ws://earlier:1"};
  std::vector<plan::PlanOperator> ops_;
  // A start other than 0 shows that ids come from the shared counter and not from a position in
  // the list.
  std::atomic<std::uint64_t> next_op_id_ = 5;
};

TEST_F(BuildRemoteScan, NotRemoteWithoutAuthOrCoalescingAndTheNodesAreNotAsked) {
  store_.set_remote_nodes({"ws://a:1"});
  EXPECT_EQ(plan("", true), std::nullopt);
  EXPECT_EQ(plan("token", false), std::nullopt);
  // The store has a different node to offer, so the old entry proves that the list was not
  // refreshed. No operator was added and no id used either.
  EXPECT_EQ(remote_nodes_, std::vector<std::string>{"ws://earlier:1"});
  EXPECT_TRUE(ops_.empty());
  EXPECT_EQ(next_op_id_, 5u);
}

// With auth and coalescing in place the store is asked and reports no nodes. The scan is not
// remote, yet the earlier entry is gone: the list reflects the latest answer.
TEST_F(BuildRemoteScan, NoNodesIsNotRemoteAndForgetsTheEarlierNodes) {
  EXPECT_EQ(plan("token", true), std::nullopt);
  EXPECT_TRUE(remote_nodes_.empty());
  EXPECT_TRUE(ops_.empty());
}

TEST_F(BuildRemoteScan, OneScanPerNodeUnderAUnionThatKeepsEveryRow) {
  const SE where = predicate("p.a > 1");
  // Runs once with a single node and once with two, as the shape of the plan differs: a bare scan
  // or a union over both.
  for (const std::vector<std::string>& nodes : {std::vector<std::string>{"ws://a:1"},
                                                 std::vector<std::string>{"ws://a:1", "wss://b"}}) {
    ops_.clear();
    // Both rounds must start from the same id and an empty operator list, or the expected ids of
    // the second would be off.
    next_op_id_ = 5;
    store_.set_remote_nodes(nodes);
    const auto outcome = plan("token", true, &where);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_where);
    EXPECT_EQ(outcome->node_filter, std::nullopt);
    EXPECT_EQ(remote_nodes_, nodes);
    ASSERT_EQ(ops_.size(), 1u);
    // For a single node the one operator is the scan itself. With two it is the union, and the
    // list is replaced by its children, so the loop below serves both shapes.
    std::vector<plan::PlanOperator> scans = {ops_.front()};
    if (nodes.size() > 1) {
      const auto* u = ops_.front().get_if<plan::union_scan::UnionScanOperator>();
      ASSERT_NE(u, nullptr);
      EXPECT_TRUE(u->all);
      // The union takes its id after its children: scans 5 and 6, then union 7.
      EXPECT_EQ(u->id, 5u + nodes.size());
      scans = u->children;
    }
    ASSERT_EQ(scans.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto* r = scans[i].get_if<plan::remote_query_scan::RemoteQueryScanOperator>();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->id, 5u + i);
      EXPECT_EQ(r->datasource, "system");
      EXPECT_EQ(r->alias, "p");
      const access::RemoteQueryScanOperation* op = r->scan.operation.if_remote_query();
      ASSERT_NE(op, nullptr);
      EXPECT_EQ(op->auth, "token");
      EXPECT_EQ(op->stmt, "SELECT * FROM system:`c` `p` WHERE (`p`.`a` > 1)");
      EXPECT_TRUE(op->args.empty());
      // Scans follow the order of the reported nodes, and each carries its own node beside the
      // common statement.
      EXPECT_EQ(op->node, nodes[i]);
      EXPECT_EQ(op->node_filter, std::nullopt);
      EXPECT_EQ(r->scan.limit, std::nullopt);
      EXPECT_EQ(r->scan.diff_scan_condition, access::DiffScanCondition::Never);
    }
    // One node uses only id 5 and leaves the counter at 6; two nodes and their union use 5 to 7
    // and leave it at 8.
    EXPECT_EQ(next_op_id_, 5u + nodes.size() + (nodes.size() > 1 ? 1 : 0));
  }
}

TEST_F(BuildRemoteScan, TheNodeFilterTravelsWithEveryScan) {
  store_.set_remote_nodes({"ws://a:1"});
  const SE pred = predicate("p._node = 'n1' AND p.a > 1");
  const auto outcome = plan("token", true, &pred);
  ASSERT_TRUE(outcome.has_value());
  // The predicate has a second part on `a`, but the node filter keeps WHERE out of the text. False
  // tells the caller that filtering is still to be done locally.
  EXPECT_FALSE(outcome->has_where);
  EXPECT_EQ(outcome->node_filter, predicate("p._node = 'n1'"));
  const auto* r = ops_.at(0).get_if<plan::remote_query_scan::RemoteQueryScanOperator>();
  ASSERT_NE(r, nullptr);
  // The filter goes two ways, into the scan's operation and back to the caller, and both must hold
  // the same expression.
  EXPECT_EQ(r->scan.operation.if_remote_query()->node_filter, outcome->node_filter);
  EXPECT_EQ(r->scan.operation.if_remote_query()->stmt, "SELECT * FROM system:`c` `p`");
}

}  // namespace
}  // namespace zelto::zql::planner
