#include "zql_shared/eval_context.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <thread>

namespace zelto::zql_shared {
namespace {

using types::Value;

EvalContext::CompiledRegex compile(const std::string& pattern) { return std::make_shared<const re2::RE2>(pattern); }

TEST(EvalContextTest, KeepsTheRequestTexts) {
  const EvalContext ctx("6f1c2a7e-0000-4000-8000-000000000001", "app", "2026-12-17T17:00:00Z");
  EXPECT_EQ(ctx.request_id(), "6f1c2a7e-0000-4000-8000-000000000001");
  EXPECT_EQ(ctx.app_id(), "app");
  EXPECT_EQ(ctx.start_time(), "2026-12-17T17:00:00Z");
}

// The regexp_like protocol: look up, compile on a miss, add, use.
bool regexp_like(EvalContext& ctx, const std::string& text, const std::string& pattern, int& compilations) {
  auto re = ctx.get_regex(pattern, std::nullopt);
  if (!re) {
    ++compilations;
    re = compile(pattern);
    ctx.add_regex(pattern, std::nullopt, re);
  }
  return re2::RE2::PartialMatch(text, *re);
}

TEST(EvalContextTest, RegexCacheHoldsTenPatternsAndStillAnswersBeyondThem) {
  EvalContext ctx("r", "a", "t");
  int compilations = 0;
  for (int row = 0; row < 3; ++row) {
    for (int p = 0; p < 11; ++p) {
      const std::string pattern = "^x" + std::to_string(p) + "$";
      EXPECT_TRUE(regexp_like(ctx, "x" + std::to_string(p), pattern, compilations));
      EXPECT_FALSE(regexp_like(ctx, "y", pattern, compilations));
    }
  }
  // Ten compiled once; the eleventh on each of its six uses.
  EXPECT_EQ(compilations, 10 + 6);
  EXPECT_NE(ctx.get_regex("^x9$", std::nullopt), nullptr);
  EXPECT_EQ(ctx.get_regex("^x10$", std::nullopt), nullptr);
}

TEST(EvalContextTest, RegexEntriesAreToldApartByFlags) {
  EvalContext ctx("r", "a", "t");
  auto none = compile("a");
  auto empty = compile("b");
  auto i = compile("c");
  ctx.add_regex("p", std::nullopt, none);
  ctx.add_regex("p", "", empty);
  ctx.add_regex("p", "i", i);
  EXPECT_EQ(ctx.get_regex("p", std::nullopt), none);
  EXPECT_EQ(ctx.get_regex("p", ""), empty);
  EXPECT_EQ(ctx.get_regex("p", "i"), i);
  EXPECT_EQ(ctx.get_regex("p", "c"), nullptr);
  EXPECT_EQ(ctx.get_regex("P", std::nullopt), nullptr);
  // The first of two equal entries answers.
  ctx.add_regex("q", std::nullopt, none);
  ctx.add_regex("q", std::nullopt, i);
  EXPECT_EQ(ctx.get_regex("q", std::nullopt), none);
}

TEST(EvalContextTest, SimilarEntriesAreToldApartByEscapeAndCase) {
  EvalContext ctx("r", "a", "t");
  struct Entry {
    std::optional<char32_t> escape;
    bool ci;
    EvalContext::CompiledRegex re;
  };
  const Entry entries[] = {
      {std::nullopt, false, compile("1")}, {std::nullopt, true, compile("2")}, {U'\\', false, compile("3")},
      {U'#', false, compile("4")},          {U'#', true, compile("5")},        {U'é', false, compile("6")},
  };
  for (const auto& e : entries) ctx.add_similar_regex("a%", e.escape, e.ci, e.re);
  for (const auto& e : entries) EXPECT_EQ(ctx.get_similar_regex("a%", e.escape, e.ci), e.re);
  EXPECT_EQ(ctx.get_similar_regex("a%", U'!', false), nullptr);
  EXPECT_EQ(ctx.get_similar_regex("b%", std::nullopt, false), nullptr);
  for (int p = 0; p < 10; ++p) ctx.add_similar_regex(std::to_string(p), std::nullopt, false, compile("x"));
  EXPECT_NE(ctx.get_similar_regex("3", std::nullopt, false), nullptr);  // six old + four new
  EXPECT_EQ(ctx.get_similar_regex("4", std::nullopt, false), nullptr);
}

TEST(EvalContextTest, InListsAreKeptPerKey) {
  EvalContext ctx("r", "a", "t");
  EXPECT_EQ(ctx.match_in_list(1, Value(1)), std::nullopt);  // no map yet
  const std::vector<Value> first{Value(1), Value(2), Value("x"), Value(2), Value::null(), Value(-3)};
  ctx.add_in_list(1, first);
  EXPECT_EQ(ctx.match_in_list(2, Value(1)), std::nullopt);  // the map exists, the key does not
  // Membership is ValueOrd equality: numbers by numeric value whatever their kind.
  const std::pair<Value, bool> probes[] = {
      {Value(1), true},  {Value(2.0), true},         {Value::i64(-3), true}, {Value(-3.0), true},
      {Value("x"), true}, {Value::null(), true},     {Value(3), false},      {Value("X"), false},
      {Value(true), false}, {Value::array({Value(1)}), false},
  };
  for (const auto& [v, in] : probes) EXPECT_EQ(ctx.match_in_list(1, v), in) << v;

  // A second list of the same request is built on its first use and kept apart.
  ctx.add_in_list(2, std::vector<Value>{Value("y")});
  EXPECT_EQ(ctx.match_in_list(2, Value("y")), true);
  EXPECT_EQ(ctx.match_in_list(2, Value(1)), false);
  EXPECT_EQ(ctx.match_in_list(1, Value(1)), true);

  // Storing again under a key replaces the set.
  ctx.add_in_list(1, std::vector<Value>{Value(7)});
  EXPECT_EQ(ctx.match_in_list(1, Value(1)), false);
  EXPECT_EQ(ctx.match_in_list(1, Value(7)), true);
  ctx.add_in_list(1, {});
  EXPECT_EQ(ctx.match_in_list(1, Value(7)), false);
}

// Each set hashes under a random seed of its own: membership must hold whatever the seed, so the
// seeded hash keeps agreeing with ValueOrd equality, and the seed really moves values.
TEST(EvalContextTest, InListSetsHashUnderSeedsOfTheirOwn) {
  const std::pair<Value, Value> equal[] = {
      {Value(1), Value(1.0)},
      {Value::i64(-3), Value(-3.0)},
      {Value(0), Value(-0.0)},
      {Value::array({Value(2), Value("s")}), Value::array({Value(2.0), Value("s")})},
      {Value(Value::Object{{"k", Value::u64(5)}}), Value(Value::Object{{"k", Value::i64(5)}})},
  };
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x9E3779B97F4A7C15}}) {
    for (const auto& [a, b] : equal) EXPECT_EQ(types::value_ord_hash(a, seed), types::value_ord_hash(b, seed)) << a;
  }
  EXPECT_EQ(types::value_ord_hash(Value("x"), 0), types::value_ord_hash(Value("x")));
  int moved = 0;
  for (int i = 0; i < 64; ++i) moved += types::value_ord_hash(Value(i), 1) != types::value_ord_hash(Value(i), 2);
  EXPECT_EQ(moved, 64);

  // Two requests answer alike whatever seeds they drew.
  const std::vector<Value> list{Value(1), Value("a"), Value::array({Value(2)}), Value::null(), Value(4.5), Value(6)};
  EvalContext one("r1", "a", "t"), two("r2", "a", "t");
  one.add_in_list(7, list);
  two.add_in_list(7, list);
  for (const Value& probe : {Value(1.0), Value("a"), Value::array({Value(2.0)}), Value::null(), Value(4.5), Value(5)}) {
    EXPECT_EQ(one.match_in_list(7, probe), two.match_in_list(7, probe)) << probe;
  }
  EXPECT_EQ(one.match_in_list(7, Value(5)), false);
  EXPECT_EQ(one.match_in_list(7, Value::array({Value(2.0)})), true);
}

// Several evaluators of one request share the context: lookups, misses and insertions from many
// threads at once never lose an answer.
TEST(EvalContextTest, SharedBetweenThreads) {
  auto ctx = std::make_shared<EvalContext>("r", "a", "t");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([ctx, t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t key = 1 + (i % 4);
        auto m = ctx->match_in_list(key, Value(key));
        if (!m) {
          std::vector<Value> list;
          for (std::uint64_t k = 0; k <= key; ++k) list.emplace_back(k);
          ctx->add_in_list(key, list);
          m = ctx->match_in_list(key, Value(key));
        }
        if (m != true || ctx->match_in_list(key, Value(key + 1)) != false) ++wrong;
        const std::string pattern = "^p" + std::to_string((i + t) % 12) + "$";
        auto re = ctx->get_regex(pattern, std::nullopt);
        if (!re) {
          re = compile(pattern);
          ctx->add_regex(pattern, std::nullopt, re);
        }
        if (!re2::RE2::FullMatch(pattern.substr(1, pattern.size() - 2), *re)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zelto::zql_shared
