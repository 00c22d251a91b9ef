#include "sync_docs/subscription/query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "sync_docs/subscription/query_test_support.h"

namespace zelto::sync_docs::subscription {
namespace {

using test_support::hex;
using subscription::test_queries::zql;

LegacyBuilderQuery legacy(std::string expr, std::vector<OrderingTerm> order = {},
                          std::optional<std::uint64_t> limit = std::nullopt, std::uint64_t offset = 0) {
  LegacyBuilderQuery q(std::move(expr));
  q.order_by = std::move(order);
  q.limit = limit;
  q.offset = offset;
  return q;
}


// base64 of a CBOR map, made by an outside tool, as zql(...) wrappers carry their arguments.
std::string base64_cbor(const std::string& python_dict) {
  return test_support::run_python("import base64, cbor2\nprint(base64.b64encode(cbor2.dumps(" + python_dict +
                                  ")).decode(), end='')");
}

// Listed in ascending order: shuffled and sorted they must come back in this order, and no two
// compare equal. Sessions store, hash and send a collection's queries in this order.
TEST(QueryOrder, AscendingTable) {
  Query::Zql preview;
  preview.e = "SELECT * FROM a";
  preview.i = 0x8006;
  Query::Zql latest;
  latest.e = "SELECT * FROM a";
  latest.mt = zql_shared::OnUnknownType::LatestVariant;
  const std::vector<Query> ascending = {
      legacy("a"),
      legacy("a", {}, std::nullopt, 5),
      legacy("a", {}, 0),
      legacy("a", {}, 10),
      legacy("a", {}, 10, 1),
      legacy("a", {{"x", 1}}),
      legacy("a", {{"x", 1}}, 1),
      legacy("a", {{"x", 1}, {"y", 1}}),
      legacy("a", {{"x", 2}}),
      legacy("a", {{"y", 0}}),
      legacy("b"),
      zql("SELECT * FROM a"),
      Query(latest),
      zql("SELECT * FROM a", {{"p", types::Value(std::uint64_t{1})}}),
      zql("SELECT * FROM a", {{"p", types::Value(std::uint64_t{2})}}),
      zql("SELECT * FROM b"),
      Query(preview),
  };
  std::vector<Query> shuffled = ascending;
  std::mt19937 rng(7);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, ascending);
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(ascending[i], ascending[i + 1]);
  }
}

// Older-interface subscriptions pass through normalisation, so a zql(...) wrapper is the ZQL
// query it carries, and two equal wrappers are one query.
TEST(QueryNormalisation, UnwrapsOnlyBareZqlCalls) {
  const std::string args = base64_cbor("{'n': 5}");
  struct Case {
    LegacyBuilderQuery in;
    std::optional<std::string> zql_text;  // none: stays an older-language query
    std::size_t argument_count = 0;
  };
  const Case cases[] = {
      {legacy("zql('SELECT * FROM cars')"), "SELECT * FROM cars"},
      {legacy("zql(\"SELECT * FROM cars WHERE n = :n\", '" + args + "')"), "SELECT * FROM cars WHERE n = :n", 1},
      {legacy("zql('SELECT * FROM cars')", {}, 10), std::nullopt},
      {legacy("zql('SELECT * FROM cars')", {{"a", 1}}), std::nullopt},
      {legacy("zql('SELECT * FROM cars')", {}, std::nullopt, 3), std::nullopt},
      {legacy("name == 'x'"), std::nullopt},
      {legacy("other('SELECT 1')"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.debug());
    Query q = Query::from_legacy_with_normalization(c.in);
    if (!c.zql_text) {
      ASSERT_NE(q.legacy(), nullptr);
      EXPECT_EQ(*q.legacy(), c.in);
      continue;
    }
    ASSERT_NE(q.statement(), nullptr);
    EXPECT_EQ(q.statement()->e, *c.zql_text);
    EXPECT_EQ(q.statement()->v, 1);
    EXPECT_EQ(q.statement()->i, 6);
    EXPECT_TRUE(q.statement()->c.empty());
    EXPECT_EQ(q.statement()->mt, zql_shared::OnUnknownType::Register);
    EXPECT_EQ(q.statement()->a.values.size(), c.argument_count);
    EXPECT_EQ(q, Query::from_legacy_with_normalization(c.in));
  }
}

// The text and arguments the C interface and system information show, checked against cbor2.
TEST(QueryZqlForm, TextArgumentsAndJson) {
  const std::string args = base64_cbor("{'n': 5, 's': 'x'}");
  Query bare = zql("SELECT * FROM cars");
  EXPECT_EQ(bare.zql_query_string(), "SELECT * FROM cars");
  EXPECT_EQ(bare.zql_query_arguments(), std::nullopt);
  EXPECT_EQ(bare.zql_query_parameters_as_json(), std::nullopt);

  Query with_args = zql("SELECT * FROM cars WHERE n = :n",
                        {{"n", types::Value(std::uint64_t{5})}, {"s", types::Value(std::string("x"))}});
  auto cbor_args = with_args.zql_query_arguments();
  ASSERT_TRUE(cbor_args.has_value());
  ASSERT_TRUE(cbor_args->has_value());
  EXPECT_EQ(test_support::run_python("import cbor2, sys, json\nprint(json.dumps(cbor2.loads(bytes.fromhex(sys.argv[1])),"
                                     " sort_keys=True), end='')",
                                     hex(**cbor_args)),
            R"({"n": 5, "s": "x"})");
  auto json = with_args.zql_query_parameters_as_json();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(test_support::run_python("import json, sys\nprint(json.dumps(json.loads(sys.argv[1]), sort_keys=True), end='')",
                                     test_support::shell_quote(*json)),
            R"({"n": 5, "s": "x"})");

  // An older query that wraps a statement shows that statement; one that does not has no ZQL form.
  Query wrapper(legacy("zql(\"SELECT * FROM cars WHERE n = :n\", '" + args + "')"));
  EXPECT_EQ(wrapper.zql_query_string(), "SELECT * FROM cars WHERE n = :n");
  auto wrapper_args = wrapper.zql_query_arguments();
  ASSERT_TRUE(wrapper_args.has_value());
  EXPECT_EQ(*wrapper_args, *cbor_args);
  EXPECT_EQ(wrapper.zql_query_parameters_as_json(), std::nullopt);

  Query plain(legacy("name == 'x'"));
  auto text = plain.zql_query_string();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().kind(), ql::errors::Error::Kind::CorruptZQLError);
  EXPECT_FALSE(plain.zql_query_arguments().has_value());
}

TEST(QueryZqlForm, DisplayText) {
  const std::pair<Query, std::string> cases[] = {
      {zql("SELECT * FROM cars WHERE a = 1"), "SELECT * FROM cars WHERE a = 1"},
      {Query(legacy("zql('SELECT * FROM cars')")), "SELECT * FROM cars"},
      {Query(legacy("name == 'x'")), "SELECT * FROM COLLECTION cars WHERE name == 'x'"},
      {Query(legacy("name == 'x'", {{"name", 1}}, 4, 2)), "SELECT * FROM COLLECTION cars WHERE name == 'x'"},
  };
  for (const auto& [query, shown] : cases) EXPECT_EQ(query_to_string("cars", query), shown);
}

// Peers that speak only the older wire form get every query in its older form; a statement
// that is no SELECT has none, and that error reaches the caller.
TEST(QueryOlderForm, FromEitherKind) {
  LegacyBuilderQuery older = legacy("a == 1", {{"b", 2}}, 3, 4);
  auto same = LegacyBuilderQuery::try_from(Query(older));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, older);

  auto converted = LegacyBuilderQuery::try_from(zql("SELECT * FROM cars WHERE a = 'x'"));
  ASSERT_TRUE(converted.has_value()) << converted.error().message();
  EXPECT_EQ(converted->expr, R"(zql('SELECT * FROM cars WHERE a = \'x\'', ''))");
  EXPECT_TRUE(converted->order_by.empty());
  EXPECT_EQ(converted->limit, std::nullopt);
  EXPECT_EQ(converted->offset, 0u);
  // The older form of a statement unwraps back to the statement.
  EXPECT_EQ(Query::from_legacy_with_normalization(*converted), zql("SELECT * FROM cars WHERE a = 'x'"));

  auto mutation = LegacyBuilderQuery::try_from(zql("INSERT INTO cars DOCUMENTS ({})"));
  ASSERT_FALSE(mutation.has_value());
  EXPECT_EQ(mutation.error().message(), "Expected SELECT statement, found mutation");
}

// The C interface's ordering terms: a null or empty text is the empty string, codes are kept.
TEST(LegacyBuilderQuery, SetOrderingCopiesCTerms) {
  struct CTerm {
    const char* query_c_str;
    std::int32_t direction;
  };
  const CTerm terms[] = {{"name", 1}, {"", 2}, {nullptr, -7}};
  auto q = LegacyBuilderQuery("true").set_ordering(std::span<const CTerm>(terms));
  const std::vector<OrderingTerm> expected = {{"name", 1}, {"", 2}, {"", -7}};
  EXPECT_EQ(q.order_by, expected);
  EXPECT_EQ(q.expr, "true");
  EXPECT_EQ(q.debug(), R"(LegacyBuilderQuery { expr: "true", order_by: [("name", 1), ("", 2), ("", -7)], limit: None, offset: 0 })");
}

}  // namespace
}  // namespace zelto::sync_docs::subscription
