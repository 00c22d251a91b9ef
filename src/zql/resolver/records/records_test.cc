/*
 * Covers the resolved records from outside: node labels from URLs, independence of copies, cached
 * hashes, equality, debug texts and statement names. Most record tests build small values by hand,
 * and several share sample_collection as a starting point. Debug texts double as snapshots, so a
 * comparison before and after a change reveals state that leaked between copies.
 */
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "zql/resolver/records/node_from_url.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/records/statement.h"
#include "zql/resolver/records/sync_context.h"

namespace zelto::zql::resolver {
namespace {

namespace ast = zql_shared::ast;
using zql_shared::ScalarExpr;

// The table pairs schemes with and without a default port. An explicit port wins over the default,
// the scheme matches in any letter case, and an unlisted scheme falls back to 0.
TEST(NodeFromUrl, HostAndExplicitOrDefaultPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"wss://example.com/path", "example.com:443"},
      {"ws://example.com", "example.com:80"},
      {"http://10.0.0.7:8080/x", "10.0.0.7:8080"},
      {"https://h", "h:443"},
      {"ftp://h", "h:21"},
      {"HTTP://h", "h:80"},
      {"custom://h", "h:0"},
      {"custom://h:9", "h:9"},
      {"mailto:someone", "unknown:0"},
      {"https:relative", "unknown:443"},
  };
  // URLs without a host still get a port from their scheme: https:relative gives unknown:443,
  // while mailto:someone gives unknown:0.
  for (const auto& [text, label] : cases) {
    auto url = boost::urls::parse_uri(text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(url.has_value()) << text;
    EXPECT_EQ(node_from_url(*url), label) << text;
  }
}

// Fills every field of the record, with a nested type, a written alias and one id, so equality and
// debug tests have something to see in each.
collection::Collection sample_collection() {
  collection::Collection c;
  c.datasource = "default";
  c.name = "cars";
  c.alias = "c";
  c.def.emplace("engine", ast::CrdtType(ast::CrdtType::Map{{{"hp", ast::CrdtType(ast::CrdtType::Counter{})}}}));
  // The term repeats the name, alias and types of the record but has no ids, so it can be changed
  // apart from the outer fields.
  c.ast = ast::Collection{ast::Ident::from("cars"), ast::Ident::from("c"), std::nullopt, c.def, std::nullopt};
  c.ids = std::vector<ScalarExpr>{ScalarExpr::literal(types::Value("a"))};
  return c;
}

// Copies a Select, edits the copy at several depths and expects the source's text to stay as it
// was.
TEST(Records, SelectCopiesShareNothingWithTheirSource) {
  select::Select s;
  s.projection.push_back({ScalarExpr::field({"a"}), "a", std::nullopt});
  s.from.push_back({select::Source{sample_collection()}, std::nullopt, false});
  s.raw_projection = zql_shared::Box<ScalarExpr>(ScalarExpr::field({"r"}));
  s.raw = ZqlStmt{"SELECT a FROM cars AS c", {{"p", types::Value(1)}}};
  s.order_by.emplace_back(zql_shared::CompiledExpr(ScalarExpr::field({"a"})), select::OrderDirection::Descending);
  // Taken before the copy exists, so any later change to the source shows as a difference.
  const std::string before = s.debug();

  select::Select copy = s;
  EXPECT_EQ(copy.debug(), before);
  // The edits go through a map, a vector, a variant and two boxes; a box that shared its content
  // on copy would change the source as well.
  copy.raw.parameters["p"] = types::Value(2);
  copy.projection[0].alias = "b";
  std::get<collection::Collection>(copy.from[0].from.node).name = "trucks";
  std::get<collection::Collection>(copy.from[0].from.node).ast->name = ast::Ident::from("trucks");
  **copy.raw_projection = ScalarExpr::field({"other"});
  EXPECT_EQ(s.debug(), before);
  // Guards against an empty success: if debug left out all the edited fields, the previous check
  // would pass without proving anything.
  EXPECT_NE(copy.debug(), before);
}

TEST(Records, CompiledExpressionCopiesKeepAComputedHash) {
  zql_shared::CompiledExpr e(ScalarExpr::field({"a"}));
  // Has to run before hash() is called: a copy of an expression not yet hashed carries no hash,
  // and copying does not compute one.
  EXPECT_FALSE(zql_shared::CompiledExpr(e).cached_hash().get().has_value());
  std::uint64_t h = e.hash();
  RawAndCompiledPredicate p{ParsedPred{}, e};
  RawAndCompiledPredicate copy = p;
  // Copied twice, first into the predicate and then with it, and the hash is there without another
  // call to hash().
  EXPECT_EQ(copy.compiled.cached_hash().get(), h);
  EXPECT_EQ(copy, p);
}

TEST(Records, CollectionEqualityAndDebugFollowTheFields) {
  collection::Collection a = sample_collection();
  collection::Collection b = a;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.full_name(), "default:cars");
  // Only the alias inside the term changes while the outer alias stays c, so the inequality shows
  // that comparison looks into the box.
  b.ast->alias = ast::Ident::from("d");
  EXPECT_NE(a, b);
  const std::string d = a.debug();
  const char* const fields[] = {"Collection { datasource: \"default\"", "name: \"cars\"", "alias: \"c\"", "def: {",
                                "on_unknown_field_type: Register", "ast: ", "ids: Some(["};
  // Each search starts where the last label was found, so the labels must appear in this order,
  // not merely somewhere in the text.
  std::size_t at = 0;
  for (const char* f : fields) {
    std::size_t found = d.find(f, at);
    ASSERT_NE(found, std::string::npos) << f << " in " << d;
    at = found;
  }
}

TEST(Records, PeersCollection) {
  collection::Collection p = sync_context::Peers::collection();
  EXPECT_EQ(p.datasource, "");
  EXPECT_EQ(p.name, "peers");
  EXPECT_EQ(p.alias, "peers");
  EXPECT_TRUE(p.def.empty());
  EXPECT_EQ(p.on_unknown_field_type, zql_shared::OnUnknownType::Register);
  EXPECT_FALSE(p.ids.has_value());
  // The written term has no alias even though the record's alias is peers.
  EXPECT_EQ(*p.ast, (ast::Collection{ast::Ident::from("peers"), std::nullopt, std::nullopt, {}, std::nullopt}));
}

TEST(ParsedSelect, FromPredicateIsSelectStarFromTheCollectionTerm) {
  collection::Collection c = sample_collection();
  ast::Expr where = ast::Expr::binary(ast::Expr::identifier("a"), ast::BinaryOperator::Eq, ast::Expr::string("x"));
  ParsedSelect s = ParsedSelect::new_from_predicate(c, ParsedPred{where, {{"k", types::Value(true)}}});
  ASSERT_EQ(s.query.projection.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ast::SelectItem::Wildcard>(s.query.projection[0].node));
  ASSERT_EQ(s.query.from.size(), 1u);
  EXPECT_EQ(s.query.from[0].from.node, ast::Source::Node(*c.ast));
  EXPECT_FALSE(s.query.from[0].on.has_value());
  EXPECT_EQ(s.query.from[0].op, ast::JoinOp::Inner);
  EXPECT_EQ(s.query.selection, where);
  EXPECT_EQ(s.parameters.at("k"), types::Value(true));
  // Each of these clauses must be unset; a single one that is set makes the whole condition true
  // and fails the check.
  EXPECT_FALSE(s.query.distinct || s.query.limit || s.query.offset || s.query.having || s.query.directives);
  EXPECT_TRUE(s.query.group_by.empty() && s.query.order_by.empty());

  // A default ParsedPred holds no expression, and the query must then have no WHERE at all.
  ParsedSelect none = ParsedSelect::new_from_predicate(c, ParsedPred{});
  EXPECT_FALSE(none.query.selection.has_value());
}

TEST(Records, DebugFormsOfVariants) {
  EXPECT_EQ(modification::conflict_strategy_name(modification::ConflictStrategy::InsertInitialIfAbsent),
            "InsertInitialIfAbsent");
  using system_parameter::AlterSystem;
  EXPECT_EQ(AlterSystem{AlterSystem::ResetAll{}}.debug(), "ResetAll");
  EXPECT_EQ(AlterSystem{AlterSystem::Reset{"p"}}.debug(), "Reset(\"p\")");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((AlterSystem{AlterSystem::Set{"p", types::Value(true)}}.debug()), "Set(\"p\", " + types::Value(true).debug_string() + ")");
  EXPECT_EQ(Show{Show::All{}}.debug(), "All");
  EXPECT_EQ(Show{Show::Parameter{"zql_x"}}.debug(), "Parameter(\"zql_x\")");
  // The escape character is a single backslash, shown quoted and escaped, hence two in the raw
  // string.
  EXPECT_EQ((Show{Show::Pattern{"zql%", true, U'\\'}}.debug()),
            R"(Pattern { pattern: "zql%", case_insensitive: true, escape_char: Some("\\") })");
  EXPECT_EQ((Show{Show::Pattern{"z", false, std::nullopt}}.debug()),
            R"(Pattern { pattern: "z", case_insensitive: false, escape_char: None })");

  modification::InsertPayload mutators{zql_shared::MapMutators{}};
  EXPECT_TRUE(mutators.debug().starts_with("Mutators(MapMutators(")) << mutators.debug();
  EXPECT_TRUE(Statement(Show{Show::All{}}).debug() == "Show(All)");
}

TEST(Records, StatementKindNames) {
  // Initialised by position, so the order must follow the members of Update; the predicate gets an
  // always-true compiled expression.
  modification::Update u{{}, {}, {{}, zql_shared::CompiledExpr::true_expr()}, {}, {}, {}, {}, {}, {}};
  // Update and Insert share the kind mutation, so the kind alone cannot tell them apart.
  const std::pair<Statement, std::string_view> cases[] = {
      {Statement(Statement::Explain{Statement()}), "explain"},
      {Statement(select::Select{}), "select"},
      {Statement(u), "mutation"},
      {Statement(modification::Insert{}), "mutation"},
      {Statement(system_parameter::AlterSystem{system_parameter::AlterSystem::ResetAll{}}), "system"},
      {Statement(Show{Show::All{}}), "show"},
      {Statement(index::CreateIndex{}), "create_index"},
      {Statement(index::DropIndex{}), "drop_index"},
      {Statement(Statement::Advise{Statement(), "", false}), "advise"},
      {Statement(ExecuteFunction{}), "execute_function"},
  };
  for (const auto& [s, name] : cases) EXPECT_EQ(statement_kind_name(s), name);
  // The type word separates what the kind name merges: UPDATE and INSERT here, both mutation
  // above.
  EXPECT_EQ(statement_type_word(Statement(u)), "UPDATE");
  EXPECT_EQ(statement_type_word(Statement(modification::Insert{})), "INSERT");
  EXPECT_EQ(statement_type_word(Statement(index::CreateIndex{})), "CREATE_INDEX");
  EXPECT_EQ(statement_type_word(Statement(Statement::Advise{Statement(), "", false})), "ADVISE");
}

}  // namespace
}  // namespace zelto::zql::resolver
