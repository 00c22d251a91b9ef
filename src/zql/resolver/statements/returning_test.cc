/*
 * Checks what a RETURNING list resolves to by parsing a DELETE on the collection c, taking its
 * list and resolving that on its own. The result is a pair: first holds the column bindings and
 * second the aggregate set, and either may be absent. Lists written as text go through resolve,
 * which gets its items from returning_list. The RAW case calls returning_list itself, because it
 * has to add an item to the parsed list before resolving.
 */
#include "zql/resolver/statements/returning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/parse_test_util.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver::modification {
namespace {

namespace ast = zql_shared::ast;
using zql_shared::ScalarExpr;

// The RETURNING list of DELETE FROM c RETURNING `list`, and the collection c.
std::optional<std::vector<ast::SelectItem>> returning_list(std::string_view list) {
  // An empty list drops the RETURNING keyword as well, so the statement parses without a list and
  // the resolver is given nullopt.
  const std::string text = "DELETE FROM c" + (list.empty() ? std::string() : " RETURNING " + std::string(list));
  return zql::testing::parse_node<ast::Remove>(text).returning;
}

std::expected<Returning, errors::ResolverError> resolve(std::string_view list) {
  auto c = collection::try_simple("default", "c");
  EXPECT_TRUE(c);
  return resolve_returning(returning_list(list), {}, *c, true);
}

TEST(Returning, AbsentListAndTheWholeDocument) {
  auto none = resolve("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
  EXPECT_FALSE(none->second);

  auto star = resolve("*");
  ASSERT_TRUE(star);
  // Presence and emptiness are different answers here: no list leaves first unset, while * sets it
  // to an empty vector, so presence has to be tested first.
  ASSERT_TRUE(star->first);
  EXPECT_TRUE(star->first->empty());
  EXPECT_FALSE(star->second);
}

TEST(Returning, ColumnsAreNamedAndUnqualified) {
  auto r = resolve("a, b.c, d[0], e + 1, f AS g");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> aliases;
  for (const auto& b : *r->first) {
    aliases.push_back(b.alias);
    // Columns of a SELECT carry the $$(projection)$$ qualification; these must carry none.
    EXPECT_EQ(b.qualification, std::nullopt);
  }
  // Positions count every item from 1, so d[0] in third place becomes ($3) although it is the
  // first column without a name of its own.
  EXPECT_EQ(aliases, (std::vector<std::string>{"a", "c", "($3)", "($4)", "g"}));
  EXPECT_FALSE(r->second);

  auto wildcards = resolve("c.*, c.*");
  ASSERT_TRUE(wildcards) << wildcards.error().message();
  ASSERT_EQ(wildcards->first->size(), 2u);
  EXPECT_EQ((*wildcards->first)[0].alias, "");
}

TEST(Returning, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"*, a", "unqualified * with other projection elements is not supported"},
      {"a, *", "unqualified * with other projection elements is not supported"},
      {"(a).*", "qualified * is not supported"},
      {"a, a", "Duplicate term \"a\" in projection list"},
      {"x AS a, b.a", "Duplicate term \"a\" in projection list"},
      {"COUNT(*), a", "Returning projection \"a\" is not permitted with aggregates"},
      {"a + 1, SUM(b)", "Returning projection \"($1)\" is not permitted with aggregates"},
  };
  for (const auto& [list, message] : cases) {
    auto r = resolve(list);
    ASSERT_FALSE(r) << list;
    EXPECT_EQ(r.error().message(), message) << list;
  }
}

TEST(Returning, RawIsRefused) {
  // The parser writes no RAW item into a RETURNING list; a tree built elsewhere may hold one.
  auto items = returning_list("a");
  ASSERT_TRUE(items);
  items->push_back(ast::SelectItem(ast::SelectItem::RawExpr{ast::Expr::identifier("c")}));
  auto c = collection::try_simple("default", "c");
  ASSERT_TRUE(c);
  auto r = resolve_returning(std::move(items), {}, *c, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "raw projection in returning clause is not supported");
}

TEST(Returning, AggregatesAreCollected) {
  auto r = resolve("COUNT(*)");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->first->size(), 1u);
  EXPECT_NE((*r->first)[0].expr.get_if<ScalarExpr::Aggregate>(), nullptr);
  ASSERT_TRUE(r->second);
  EXPECT_EQ(r->second->size(), 1u);

  // Constants and expressions over aggregates need no document.
  r = resolve("COUNT(*) AS n, SUM(a) + 1 AS s, 'x' AS k, COUNT(*) AS m");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first->size(), 4u);
  // COUNT(*) stands twice among the four columns but is gathered once; with SUM(a) that makes two.
  EXPECT_EQ(r->second->size(), 2u);
}

}  // namespace
}  // namespace zelto::zql::resolver::modification
