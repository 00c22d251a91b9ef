/*
 * Checks the resolution of ALTER SYSTEM, CREATE INDEX and DROP INDEX starting from statement text.
 * Each case parses text into its syntax node, hands that node to the resolver and compares the
 * record or the exact error message. The ALTER SYSTEM tests go through a small helper and tables
 * of cases, while the index tests call the resolvers directly with explicit feature flags.
 */
#include "zql/resolver/statements/ddl_resolve.h"

#include <gtest/gtest.h>

#include "zql/resolver/statements/parse_test_util.h"

namespace zelto::zql::resolver {
namespace {

namespace ast = zql_shared::ast;
using flags::FeatureFlags;
using types::Value;
using zql_shared::IndexPath;
using QSD = types::QuerySortDirection;

using zql::testing::parse_node;

// Parses the text and resolves the node in one step. Parameters default to an empty map, so a test
// that uses none can leave them out.
std::expected<system_parameter::AlterSystem, errors::ResolverError> alter(std::string_view text,
                                                                          const Parameters& params = {}) {
  return system_parameter::resolve_alter_system(parse_node<ast::Statement::AlterSystem>(text), params);
}

using AS = system_parameter::AlterSystem;

TEST(AlterSystemResolve, SetResetAndResetAll) {
  // One scalar and one object, so that the cases show a parameter's value arriving whole, whatever
  // its shape.
  const Parameters params{{"v", Value(std::uint64_t{42})}, {"obj", Value::object({{"k", Value("x")}})}};
  struct Case {
    const char* text;
    AS::Node want;
  };
  // The wanted names are in lower case even where the text is not, and SET with DEFAULT must give
  // the same record as RESET. The sum 1 + 2 expects the value 3, which shows that the result is
  // stored and not the expression.
  const std::vector<Case> cases{
      {"ALTER SYSTEM SET Zql_Strict_Mode = true", AS::Set{"zql_strict_mode", Value(true)}},
      {"ALTER SYSTEM SET a TO 'text'", AS::Set{"a", Value("text")}},
      {"ALTER SYSTEM SET a = :v", AS::Set{"a", Value(std::uint64_t{42})}},
      {"ALTER SYSTEM SET a = :obj", AS::Set{"a", Value::object({{"k", Value("x")}})}},
      {"ALTER SYSTEM SET a = [1, 2]", AS::Set{"a", Value::array({Value(std::uint64_t{1}), Value(std::uint64_t{2})})}},
      {"ALTER SYSTEM SET a = 1 + 2", AS::Set{"a", Value(std::uint64_t{3})}},
      {"ALTER SYSTEM SET Mixed_Case = DEFAULT", AS::Reset{"mixed_case"}},
      {"ALTER SYSTEM RESET Mixed_Case", AS::Reset{"mixed_case"}},
      {"ALTER SYSTEM RESET ALL", AS::ResetAll{}},
      // Parameter names are lower-cased with the full Unicode mappings.
      {"ALTER SYSTEM RESET `ÄBC`", AS::Reset{"äbc"}},
  };
  for (const auto& c : cases) {
    auto r = alter(c.text, params);
    // The fatal form is needed because the next line reads the record, which does not exist when
    // resolution failed.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->node, c.want) << c.text;
  }
}

TEST(AlterSystemResolve, ValuesThatCannotBeParametersAreRefused) {
  const Parameters params{{"bin", Value(types::ValueBinary{1, 2})}};
  struct Case {
    const char* text;
    const char* message;
  };
  // Each message quotes the expression as the formatter prints it, not as it was typed: 1 / 0
  // comes back as (1 / 0). The parameter case quotes :bin, the reference, and not the bytes bound
  // to it.
  const std::vector<Case> cases{
      {"ALTER SYSTEM SET a = NULL", "Expected NULL to be a valid value for a system parameter"},
      {"ALTER SYSTEM SET a = :bin", "Expected :bin to be a valid value for a system parameter"},
      {"ALTER SYSTEM SET a = MISSING", "Expected MISSING to be a valid value for a system parameter"},
      {"ALTER SYSTEM SET a = b", "Expected b to be a valid value for a system parameter"},
      {"ALTER SYSTEM SET a = 1 / 0", "Expected (1 / 0) to be a valid value for a system parameter"},
  };
  for (const auto& c : cases) {
    auto r = alter(c.text, params);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // A conversion error comes back unchanged rather than as the parameter error.
  auto unknown = alter("ALTER SYSTEM SET a = :absent", params);
  // The name has no entry in params, so conversion fails before anything is evaluated. The test
  // looks only for the absence of "Expected", which leaves the wording of the conversion error
  // free to change.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message().find("Expected"), std::string::npos) << unknown.error().message();
}

// The value is evaluated once when the statement resolves, whatever function gives it: a
// function whose result changes from call to call sets the value it gives then.
TEST(AlterSystemResolve, ValuesOfFunctionsThatAreNotDeterministicAreSet) {
  auto r = alter("ALTER SYSTEM SET a = clock()");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const auto* set = std::get_if<AS::Set>(&r->node);
  // Stops the test if the record is a reset, since the checks below read through this pointer.
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->name, "a");
  const auto kind = set->value.kind();
  // The clock's reading differs on each run, so the test checks that it is a number of some kind
  // and not which one.
  EXPECT_TRUE(kind == types::ValueKind::U64 || kind == types::ValueKind::I64 || kind == types::ValueKind::F64)
      << set->value.debug_string();
}

TEST(IndexDdlResolve, CreateIndexKeysAndFlags) {
  // The three keys cover a plain field, a nested path with DESC and a key with its own MISSING
  // clause. With flags of 0 the default is to leave MISSING out, so only the third key includes
  // it.
  auto r = index::resolve_create_index(
      parse_node<ast::CreateIndex>("CREATE INDEX IF NOT EXISTS by_make ON cars (make, engine.size DESC, year ASC INCLUDE MISSING)"),
      FeatureFlags(0));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->collection.datasource, "default");
  EXPECT_EQ(r->collection.name, "cars");
  EXPECT_EQ(r->name, "by_make");
  // IF NOT EXISTS turns the failure off; the statement further down lacks the clause and expects
  // true.
  EXPECT_FALSE(r->fail_if_exists);
  ASSERT_EQ(r->keys.size(), 3u);
  EXPECT_EQ(r->keys[0].key, IndexPath::top_level("make"));
  EXPECT_EQ(r->keys[0].direction, QSD::Ascending);
  EXPECT_FALSE(r->keys[0].include_missing);
  // The dotted name must become a path of two components, engine and then size, and not one field
  // whose name contains a dot.
  EXPECT_EQ(r->keys[1].key, IndexPath::path({"engine", "size"}));
  EXPECT_EQ(r->keys[1].direction, QSD::Descending);
  EXPECT_EQ(r->keys[2].direction, QSD::Ascending);
  EXPECT_TRUE(r->keys[2].include_missing);

  // A key without its own choice follows the engine's default for MISSING.
  auto with_default = index::resolve_create_index(parse_node<ast::CreateIndex>("CREATE INDEX i ON cars (make, year EXCLUDE MISSING)"),
                                                  FeatureFlags(FeatureFlags::kIndexDefaultIncludeMissing));
  ASSERT_TRUE(with_default.has_value());
  EXPECT_TRUE(with_default->fail_if_exists);
  // The first key says nothing and takes the flag's default, while the second excludes MISSING in
  // its own words and keeps that choice although the flag is set.
  EXPECT_TRUE(with_default->keys[0].include_missing);
  EXPECT_FALSE(with_default->keys[1].include_missing);
}

TEST(IndexDdlResolve, DropIndexAndDatasources) {
  auto r = index::resolve_drop_index(parse_node<ast::DropIndex>("DROP INDEX IF EXISTS by_make ON cars"), FeatureFlags(0));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->name, "by_make");
  // IF EXISTS has the matching effect for a drop: a missing index is then no failure.
  EXPECT_FALSE(r->fail_if_not_exists);
  EXPECT_EQ(r->collection.name, "cars");

  // Both statements are tried with the same collection because each resolver has to make the
  // datasource check on its own path. The message names the datasource, "system", and not the
  // collection.
  auto c = index::resolve_create_index(parse_node<ast::CreateIndex>("CREATE INDEX i ON system:active_requests (a)"),
                                       FeatureFlags(0));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "Datasource \"system\" not allowed in this statement");
  auto d = index::resolve_drop_index(parse_node<ast::DropIndex>("DROP INDEX i ON system:active_requests"), FeatureFlags(0));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "Datasource \"system\" not allowed in this statement");
}

TEST(IndexDdlResolve, KeyWithoutFieldNamesIsAnInvalidDefinition) {
  ast::CreateIndex node = parse_node<ast::CreateIndex>("CREATE INDEX i ON cars (a, b)");
  // The statement is parsed in valid form and the path emptied afterwards, which builds the node
  // directly instead of relying on text to produce it. Key b stays valid, so the test also shows
  // that one bad key is enough to refuse the index.
  node.keys[0].path.clear();
  auto r = index::resolve_create_index(std::move(node), FeatureFlags(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Invalid index definition");
}

}  // namespace
}  // namespace zelto::zql::resolver
