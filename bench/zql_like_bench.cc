// The pattern operators LIKE and SIMILAR TO, called per row as the evaluator calls them (operands
// borrowed, the request's evaluation context passed), beside RE2 matching an equivalent,
// precompiled expression against the same texts, in the same run.
//
// Each benchmark times both sides in the same iterations, one after the other, and reports rows
// per second of each and ratio = operator time / RE2 time. Both sides must select the same rows.
// SIMILAR TO compiles its pattern on the first row and takes it from the context's cache after;
// SimilarTo_Uncached runs it without a context (compiled on every row) over fewer rows, to show
// what the cache saves. regexp_like searches unanchored, so its RE2 side does too; its _Uncached
// form runs without a context like SIMILAR TO's.
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/scalar_expr/functions/like.h"
#include "zql_shared/scalar_expr/functions/text/string_regex.h"

namespace {

using zelto::types::Value;
using zelto::zql_shared::EvalContext;
using zelto::zql_shared::EvalValue;
using zelto::zql_shared::functions::Like;
using zelto::zql_shared::functions::RegexpLike;
using zelto::zql_shared::functions::ScalarFunction;
using zelto::zql_shared::functions::SimilarTo;

constexpr std::size_t kRows = 1000000;
constexpr std::size_t kUncachedRows = 20000;

// Texts like "Row 123456 amber falcon": mixed case, digits and words, 20 to 30 bytes.
const std::vector<Value>& texts() {
  static const std::vector<Value> r = [] {
    const char* words[] = {"amber", "falcon", "Delta", "river", "stone", "Ember", "north", "quartz"};
    std::mt19937_64 rng(11);
    std::vector<Value> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      std::string t = (rng() % 2 ? "Row " : "row ") + std::to_string(rng() % 1000000);
      t += ' ';
      t += words[rng() % 8];
      t += ' ';
      t += words[rng() % 8];
      out.emplace_back(std::move(t));
    }
    return out;
  }();
  return r;
}

enum class Op { Like, Similar, Regexp };

struct Case {
  Op op;
  const char* pattern;
  bool case_insensitive;
  std::optional<char> escape;
  const char* re2;  // the same question for RE2: matched against the whole text, or searched for regexp_like
  const char* flags = nullptr;  // regexp_like's third argument
};

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void run(benchmark::State& state, const Case& c, std::size_t rows, bool with_context) {
  const auto& data = texts();
  const Value pattern(c.pattern);
  const Value ci(c.case_insensitive);
  const Value kind(c.op == Op::Similar);
  const Value escape(c.escape ? std::string(1, *c.escape) : std::string());
  const Value flags(c.flags ? c.flags : "");
  const Like like;
  const SimilarTo similar;
  const RegexpLike regexp;
  const ScalarFunction& op = c.op == Op::Similar  ? static_cast<const ScalarFunction&>(similar)
                             : c.op == Op::Regexp ? static_cast<const ScalarFunction&>(regexp)
                                                  : static_cast<const ScalarFunction&>(like);
  const RE2::Anchor anchor = c.op == Op::Regexp ? RE2::UNANCHORED : RE2::ANCHOR_BOTH;
  RE2::Options options;
  options.set_case_sensitive(!c.case_insensitive);
  options.set_dot_nl(true);
  const RE2 re(c.re2, options);
  if (!re.ok()) {
    state.SkipWithError(re.error().c_str());
    return;
  }
  double t_op = 0, t_re2 = 0;
  std::size_t op_hits = 0, re2_hits = 0;
  bool failed = false;
  for (auto _ : state) {
    // A new request each iteration, so SIMILAR TO compiles once per iteration like a query.
    const EvalContext ctx("00000000-0000-0000-0000-000000000000", "bench", "0");
    const EvalContext* ctx_ptr = with_context ? &ctx : nullptr;
    op_hits = re2_hits = 0;
    const double t0 = cpu_ms();
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<EvalValue> args{EvalValue::borrowed(data[i]), EvalValue::borrowed(pattern)};
      if (c.op == Op::Regexp) {
        if (c.flags) args.push_back(EvalValue::borrowed(flags));
      } else {
        args.push_back(EvalValue::borrowed(ci));
        args.push_back(EvalValue::borrowed(kind));
        if (c.escape) args.push_back(EvalValue::borrowed(escape));
      }
      const auto r = op.eval(std::move(args), ctx_ptr);
      if (!r) {
        failed = true;
        continue;
      }
      const Value* v = r->get();
      if (v && v->if_bool() && *v->if_bool()) ++op_hits;
    }
    const double t1 = cpu_ms();
    for (std::size_t i = 0; i < rows; ++i) {
      const std::string& t = *data[i].if_string();
      re2_hits += re.Match(t, 0, t.size(), anchor, nullptr, 0) ? 1 : 0;
    }
    const double t2 = cpu_ms();
    t_op += t1 - t0;
    t_re2 += t2 - t1;
  }
  if (failed) state.SkipWithError("the operator failed");
  if (op_hits != re2_hits) state.SkipWithError("the operator and RE2 selected different rows");
  const auto n = static_cast<double>(state.iterations());
  t_op /= n;
  t_re2 /= n;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["selected"] = static_cast<double>(op_hits);
  state.counters["op_rows_per_s"] = static_cast<double>(rows) / (t_op / 1e3);
  state.counters["re2_rows_per_s"] = static_cast<double>(rows) / (t_re2 / 1e3);
  state.counters["ratio"] = t_op / t_re2;
}

void Like_vs_RE2(benchmark::State& state, Case c) { run(state, c, kRows, true); }
void SimilarTo_vs_RE2(benchmark::State& state, Case c) { run(state, c, kRows, true); }
void SimilarTo_Uncached_vs_RE2(benchmark::State& state, Case c) { run(state, c, kUncachedRows, false); }
void RegexpLike_vs_RE2(benchmark::State& state, Case c) { run(state, c, kRows, true); }
void RegexpLike_Uncached_vs_RE2(benchmark::State& state, Case c) { run(state, c, kUncachedRows, false); }

const Case kPrefix{Op::Like, "row 12%", false, {}, "row 12.*"};
const Case kContains{Op::Like, "%falcon%", false, {}, ".*falcon.*"};
const Case kShape{Op::Like, "row ___7% %r", false, {}, "row ...7.* .*r"};
const Case kFolded{Op::Like, "ROW 12%DELTA%", true, {}, "row 12.*delta.*"};
const Case kEscaped{Op::Like, "%!_%", false, '!', ".*_.*"};
const Case kSimilarAlt{Op::Similar, "(row|Row) 1[0-9]*7 (amber|delta)%", false, {}, "(?:row|Row) 1[0-9]*7 (?:amber|delta).*"};
const Case kSimilarFolded{Op::Similar, "row [0-9]+ _+ quartz", true, {}, "row [0-9]+ .+ quartz"};
const Case kRegexpDigits{Op::Regexp, "[0-9]{3}7 (amber|delta)", false, {}, "[0-9]{3}7 (amber|delta)"};
const Case kRegexpFolded{Op::Regexp, "ROW 1[0-9]+ DELTA", true, {}, "ROW 1[0-9]+ DELTA", "i"};

BENCHMARK_CAPTURE(Like_vs_RE2, prefix, kPrefix)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Like_vs_RE2, contains, kContains)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Like_vs_RE2, wildcards, kShape)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Like_vs_RE2, case_insensitive, kFolded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(Like_vs_RE2, escaped_no_match, kEscaped)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(SimilarTo_vs_RE2, alternatives, kSimilarAlt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(SimilarTo_vs_RE2, case_insensitive, kSimilarFolded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(SimilarTo_Uncached_vs_RE2, alternatives, kSimilarAlt)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RegexpLike_vs_RE2, digits, kRegexpDigits)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RegexpLike_vs_RE2, case_insensitive_flag, kRegexpFolded)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(RegexpLike_Uncached_vs_RE2, digits, kRegexpDigits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
