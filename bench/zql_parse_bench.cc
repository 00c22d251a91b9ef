// Parsing of large filter expressions through parse_isolated_expr (tokenizing included), beside
// the tokenizer alone over the same text in the same run. Each iteration times both; the
// counters give tokens per second for each and `parse_per_lex`: the grammar's cost per token
// (whole parse minus lexing) over the lexing cost per token.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>

#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/tokenizer.h"

namespace {

using zelto::zql_parser::Parser;
using zelto::zql_parser::Tokenizer;
using zelto::zql_parser::ZeltoQLDialect;

const ZeltoQLDialect kDialect;

// x IN (0, 'v1', 2, ..., 999): constants alternate between numbers and strings.
std::string in_list(int n) {
  std::string s = "doc.x IN (";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += (i % 2 == 0) ? std::to_string(i) : "'v" + std::to_string(i) + "'";
  }
  return s + ")";
}

// c0 = 0 AND c1 >= 1 AND ... : one comparison per term.
std::string and_chain(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += " AND ";
    s += "c" + std::to_string(i) + (i % 2 == 0 ? " = " : " >= ") + std::to_string(i);
  }
  return s;
}

void ParseVsTokenize(benchmark::State& state, const std::string& text) {
  using Clock = std::chrono::steady_clock;
  const auto tokens = Tokenizer(kDialect, text).tokenize_with_location();
  if (!tokens) {
    state.SkipWithError("the text does not tokenize");
    return;
  }
  const auto token_count = static_cast<double>(tokens->size());
  double lex_s = 0;
  double total_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto lexed = Tokenizer(kDialect, text).tokenize_with_location();
    benchmark::DoNotOptimize(lexed);
    const auto t1 = Clock::now();
    auto parser = Parser(kDialect).try_with_sql(text);
    auto expr = parser->parse_isolated_expr();
    if (!expr) state.SkipWithError("the text does not parse");
    benchmark::DoNotOptimize(expr);
    const auto t2 = Clock::now();
    lex_s += std::chrono::duration<double>(t1 - t0).count();
    total_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * token_count;
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["tokens"] = token_count;
  state.counters["lex_tokens_per_s"] = n / lex_s;
  state.counters["parse_tokens_per_s"] = n / total_s;
  state.counters["parse_per_lex"] = (total_s - lex_s) / lex_s;
}

void BM_InList1000(benchmark::State& state) { ParseVsTokenize(state, in_list(1'000)); }
void BM_And10000(benchmark::State& state) { ParseVsTokenize(state, and_chain(10'000)); }

BENCHMARK(BM_InList1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_And10000)->Unit(benchmark::kMillisecond);

// A short SELECT through parse_isolated_statement (loading and tokenizing included), beside the
// tokenizer alone over the same text. One statement is too short for the clock, so each timed
// block holds a batch of them. `statements_per_s` is whole parses per second; `ratio` is the
// whole parse's time over the tokenizer's.
void BM_ShortSelect(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr std::string_view kStatement = "SELECT a, b FROM coll WHERE x > 1 AND y = 'z' ORDER BY a LIMIT 10";
  constexpr int kBatch = 1'000;
  double lex_s = 0;
  double total_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto lexed = Tokenizer(kDialect, kStatement).tokenize_with_location();
      benchmark::DoNotOptimize(lexed);
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto parser = Parser(kDialect).try_with_sql(kStatement);
      auto statement = parser->parse_isolated_statement();
      if (!statement) state.SkipWithError("the statement does not parse");
      benchmark::DoNotOptimize(statement);
    }
    const auto t2 = Clock::now();
    lex_s += std::chrono::duration<double>(t1 - t0).count();
    total_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["statements_per_s"] = n / total_s;
  state.counters["lex_per_s"] = n / lex_s;
  state.counters["ratio"] = total_s / lex_s;
}

BENCHMARK(BM_ShortSelect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
