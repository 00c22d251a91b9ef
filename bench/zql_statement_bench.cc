// A short SELECT through the whole statement parser (load, tokenize, parse, end check) beside the
// tokenizer alone over the same text, timed in the same iterations.
//
//   Statement_vs_Tokenizer   statements_per_s = whole parses per CPU second
//                            ratio = whole parse / tokenizer alone  (the grammar's share on top)
#include <benchmark/benchmark.h>

#include <ctime>
#include <string_view>
#include <utility>

#include "zql_parser/parser.h"
#include "zql_parser/tokenizer.h"

namespace {

using namespace zelto::zql_parser;

constexpr std::string_view kStatement = "SELECT a, b FROM coll WHERE x > 1 AND y = 'z' ORDER BY a LIMIT 10";
// Statements per timed block: one statement is too short for the clock.
constexpr int kBatch = 1000;

double cpu_s() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Statement_vs_Tokenizer(benchmark::State& state) {
  const ZeltoQLDialect dialect;
  double t_parse = 0, t_tokenize = 0;
  for (auto _ : state) {
    const double t0 = cpu_s();
    for (int i = 0; i < kBatch; ++i) {
      auto parser = Parser(dialect).try_with_sql(kStatement);
      auto statement = parser->parse_isolated_statement();
      if (!statement) state.SkipWithError("the statement did not parse");
      benchmark::DoNotOptimize(statement);
    }
    const double t1 = cpu_s();
    for (int i = 0; i < kBatch; ++i) {
      auto tokens = Tokenizer(dialect, kStatement).tokenize_with_location();
      benchmark::DoNotOptimize(tokens);
    }
    const double t2 = cpu_s();
    t_parse += t1 - t0;
    t_tokenize += t2 - t1;
  }
  const double statements = static_cast<double>(state.iterations()) * kBatch;
  state.counters["statements_per_s"] = statements / t_parse;
  state.counters["tokenizations_per_s"] = statements / t_tokenize;
  state.counters["ratio"] = t_parse / t_tokenize;
}
BENCHMARK(Statement_vs_Tokenizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
