#include "zql/planner/remote_scan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zql_parser/dialect.h"
#include "zql_parser/parser.h"

#include "zql/planner/expr_builders_test_util.h"

namespace zelto::zql::planner {
namespace {

using types::Value;
using namespace test_exprs;

TEST(RemoteScan, ColumnsAnExpressionReads) {
  using R = SimpleRef;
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
  const SE node = fld("p", {"_node"});
  const SE on_node = eq(node, s("n1"));
  const SE other = gt(fld("p", {"a"}), num(1));
  const SE node_of_whole_doc = eq(path(doc("x"), {PathStep::field("_node")}), s("n2"));
  struct Case {
    const char* what;
    SE predicate;
    std::optional<SE> expected;
  };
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
  for (const Case& c : cases) EXPECT_EQ(extract_node_filter("p", c.predicate), c.expected) << c.what;
}

TEST(RemoteScan, ColumnList) {
  const SE a = fld("p", {"a"});
  const SE b = fld("p", {"b"});
  const SE one = num(1);
  const SE node = fld("p", {"_node"});
  const SE other = fld("q", {"z"});
  struct Case {
    std::vector<const SE*> projection;
    std::vector<const SE*> group_by;
    const char* expected;
  };
  const Case cases[] = {
      {{}, {}, "*"},
      {{&b, &a}, {}, "`a`,`b`"},
      {{&one, &a}, {}, "1,`a`"},
      {{&node}, {}, "1"},
      {{&a, &other}, {}, "*"},
      {{&other}, {&b}, "`b`"},
      {{&a}, {&b, &other}, "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_columns("p", c.projection, c.group_by), c.expected) << c.expected;
}

TEST(RemoteScan, StatementText) {
  const SE a = fld("p", {"a"});
  const SE b = fld("p", {"b"});
  const SE where = gt(a, num(1));
  const SE on_node = eq(fld("p", {"_node"}), s("n1"));
  const SE both = all({on_node, where});
  const SE truth = SE::literal(Value(true));
  const std::vector<SE> ids = {s("d1"), s("d2")};
  const auto base = [&] {
    RemoteStatementParts p;
    p.datasource = "system";
    p.name = "c";
    p.alias = "p";
    return p;
  };
  struct Case {
    const char* what;
    RemoteStatementParts parts;
    const char* text;
    bool has_where;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* what, auto change, const char* text, bool has_where = false) {
    RemoteStatementParts p = base();
    change(p);
    cases.push_back({what, std::move(p), text, has_where});
  };
  add("plain", [](auto&) {}, "SELECT * FROM system:`c` `p`");
  add("limit and offset", [&](auto& p) { p.projection = {&b, &a}, p.limit = 5, p.offset = 2; },
      "SELECT `a`,`b` FROM system:`c` `p` LIMIT 7");
  add("offset alone", [](auto& p) { p.offset = 2; }, "SELECT * FROM system:`c` `p`");
  add("limit 0", [](auto& p) { p.limit = 0, p.offset = 0; }, "SELECT * FROM system:`c` `p`");
  add("saturating limit", [](auto& p) { p.limit = UINT64_MAX, p.offset = 2; },
      "SELECT * FROM system:`c` `p` LIMIT 18446744073709551615");
  add("order by keeps the limit local", [](auto& p) { p.limit = 5, p.has_order_by = true; },
      "SELECT * FROM system:`c` `p`");
  add("distinct keeps the limit local", [](auto& p) { p.limit = 5, p.distinct = true; },
      "SELECT * FROM system:`c` `p`");
  add("grouping keeps the limit local", [](auto& p) { p.limit = 5, p.grouping = true; },
      "SELECT * FROM system:`c` `p`");
  add("ids", [&](auto& p) { p.ids = &ids, p.limit = 5; }, R"(SELECT * FROM system:`c` `p` USE IDS "d1","d2")");
  add("where", [&](auto& p) { p.predicate = &where, p.where = std::pair{where, true}; },
      "SELECT * FROM system:`c` `p` WHERE (`p`.`a` > 1)", true);
  add("a where that names no collection", [&](auto& p) { p.predicate = &truth, p.where = std::pair{truth, false}; },
      "SELECT * FROM system:`c` `p`");
  add("a where that is TRUE", [&](auto& p) { p.predicate = &truth, p.where = std::pair{truth, true}; },
      "SELECT * FROM system:`c` `p`");
  add("a node filter sends no where", [&](auto& p) { p.predicate = &both, p.where = std::pair{both, true}; },
      "SELECT * FROM system:`c` `p`");
  add("names with back-quotes", [](auto& p) { p.name = "c` WHERE 1 --", p.alias = "p`q"; },
      "SELECT * FROM system:`c`` WHERE 1 --` `p``q`");
  add("a datasource that is not a plain name", [](auto& p) { p.datasource = "sys tem"; },
      "SELECT * FROM `sys tem`:`c` `p`");

  for (const Case& c : cases) {
    const RemoteStatement r = build_remote_statement(c.parts);
    EXPECT_EQ(r.text, c.text) << c.what;
    EXPECT_EQ(r.has_where, c.has_where) << c.what;
  }
  RemoteStatementParts p = base();
  p.predicate = &both;
  EXPECT_EQ(build_remote_statement(p).node_filter, on_node);
}

// The text as the remote node reads it: a query with one FROM term.
const zql_shared::ast::Query* parse_query(const std::string& text, zql_shared::ast::Statement& statement) {
  const zql_parser::ZeltoQLDialect dialect;
  auto parser = zql_parser::Parser(dialect).try_with_sql(text);
  if (!parser) return nullptr;
  auto parsed = parser->parse_isolated_statement();
  if (!parsed) return nullptr;
  statement = std::move(*parsed);
  const auto* query = statement.get_if<zql_shared::ast::Query>();
  return query && query->from.size() == 1 ? query : nullptr;
}

// The text is parsed by the remote node: every name must read back as itself.
TEST(RemoteScan, NamesReadBackFromTheText) {
  const SE weird = fld("p`q", {"a`b"});
  const SE where = gt(weird, num(1));
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"system", "c", "p"},
      {"system", "c` WHERE 1 --", "p`q"},
      {"sys tem", "select", "from"},
      {"system", "a b", "`"},
  };
  for (const auto& [datasource, name, alias] : names) {
    RemoteStatementParts parts;
    parts.datasource = datasource;
    parts.name = name;
    parts.alias = alias;
    parts.projection = {&weird};
    const std::string text = build_remote_statement(parts).text;
    zql_shared::ast::Statement statement;
    const auto* query = parse_query(text, statement);
    ASSERT_NE(query, nullptr) << text;
    ASSERT_EQ(query->selection, std::nullopt) << text;
    const auto* collection = std::get_if<zql_shared::ast::Collection>(&query->from[0].from.node);
    ASSERT_NE(collection, nullptr) << text;
    EXPECT_EQ(collection->datasource->value, datasource) << text;
    EXPECT_EQ(collection->name.value, name) << text;
    EXPECT_EQ(collection->alias->value, alias) << text;
  }
  // A field and collection with back-quotes in the WHERE text.
  RemoteStatementParts parts;
  parts.datasource = "system";
  parts.name = "c";
  parts.alias = "p`q";
  parts.predicate = &where;
  parts.where = std::pair{where, true};
  const std::string text = build_remote_statement(parts).text;
  zql_shared::ast::Statement statement;
  const auto* query = parse_query(text, statement);
  ASSERT_NE(query, nullptr) << text;
  ASSERT_TRUE(query->selection.has_value()) << text;
  EXPECT_NE(text.find("WHERE (`p``q`.`a``b` > 1)"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelto::zql::planner
