// The ZQL evaluator on a five-predicate WHERE over a million in-memory plain objects, beside a
// hand-written lambda making the same comparisons on the same Value objects, in the same run:
//
//   a > 10 AND b = 'x' AND c < 5.5 AND d IS NOT NULL AND e IN (1, 2, 3)
//
// Where_vs_Lambda times both sides in the same iterations, one after the other, and reports
// rows per second of each and ratio = evaluator time / lambda time. The two sides must select
// the same rows.
#include <benchmark/benchmark.h>

#include <ctime>
#include <random>
#include <vector>

#include "types/value/value.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/eval_visitor.h"

namespace {

using zelto::types::Value;
using zelto::zql_shared::EvalContext;
using zelto::zql_shared::EvalError;
using zelto::zql_shared::EvalVisitor;
using zelto::zql_shared::ObjectEvalDocument;
using SE = zelto::zql_shared::ScalarExpr;

constexpr std::size_t kRows = 1000000;

// Every predicate holds for about two rows in three, so that most rows test several of them.
const std::vector<Value::Object>& rows() {
  static const std::vector<Value::Object> r = [] {
    std::mt19937_64 rng(7);
    std::vector<Value::Object> out;
    out.reserve(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      Value::Object o;
      o.emplace("_id", Value::u64(i));
      o.emplace("a", Value::u64(rng() % 30));
      o.emplace("b", Value(rng() % 3 == 0 ? "y" : "x"));
      o.emplace("c", Value(static_cast<double>(rng() % 80) / 10.0));
      if (rng() % 3 != 0) o.emplace("d", rng() % 2 ? Value("set") : Value::u64(1));
      o.emplace("e", Value::u64(rng() % 4));
      o.emplace("name", Value("row " + std::to_string(i)));
      out.push_back(std::move(o));
    }
    return out;
  }();
  return r;
}

SE where() {
  std::vector<SE> preds;
  preds.push_back(SE::comparison(">", SE::field({"a"}), SE::literal(Value::u64(10))));
  preds.push_back(SE::comparison("=", SE::field({"b"}), SE::literal(Value("x"))));
  preds.push_back(SE::comparison("<", SE::field({"c"}), SE::literal(Value(5.5))));
  preds.push_back(SE(SE::IsNotNull{SE::field({"d"})}));
  preds.push_back(SE(SE::In{SE::field({"e"}), {SE::literal(Value::u64(1)), SE::literal(Value::u64(2)),
                                                SE::literal(Value::u64(3))}}));
  return SE(SE::And{std::move(preds)});
}

bool lambda_where(const Value::Object& o) {
  const auto num = [](const Value* v) -> std::optional<double> {
    if (!v) return std::nullopt;
    if (const auto* u = v->if_u64()) return static_cast<double>(*u);
    if (const auto* i = v->if_i64()) return static_cast<double>(*i);
    if (const auto* f = v->if_f64()) return *f;
    return std::nullopt;
  };
  const auto get = [&](std::string_view k) -> const Value* {
    auto it = o.find(k);
    return it == o.end() ? nullptr : &it->second;
  };
  const auto a = num(get("a"));
  if (!a || !(*a > 10)) return false;
  const Value* b = get("b");
  if (!b || !b->if_string() || *b->if_string() != "x") return false;
  const auto c = num(get("c"));
  if (!c || !(*c < 5.5)) return false;
  const Value* d = get("d");
  if (d && d->is_null()) return false;
  const auto e = num(get("e"));
  return e && (*e == 1 || *e == 2 || *e == 3);
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void Where_vs_Lambda(benchmark::State& state) {
  const auto& data = rows();
  const SE expr = where();
  const EvalContext ctx("00000000-0000-0000-0000-000000000000", "bench", "0");
  double t_eval = 0, t_lambda = 0;
  std::size_t eval_hits = 0, lambda_hits = 0;
  for (auto _ : state) {
    eval_hits = lambda_hits = 0;
    const double t0 = cpu_ms();
    for (const Value::Object& o : data) {
      const ObjectEvalDocument doc(o);
      EvalVisitor<EvalError, ObjectEvalDocument> v(doc, &ctx);
      if (!v.visit(expr)) continue;
      const auto r = v.consume();
      const Value* x = r.get();
      if (x && x->if_bool() && *x->if_bool()) ++eval_hits;
    }
    const double t1 = cpu_ms();
    for (const Value::Object& o : data) lambda_hits += lambda_where(o) ? 1 : 0;
    const double t2 = cpu_ms();
    t_eval += t1 - t0;
    t_lambda += t2 - t1;
  }
  if (eval_hits != lambda_hits) state.SkipWithError("the evaluator and the lambda selected different rows");
  const auto n = static_cast<double>(state.iterations());
  t_eval /= n;
  t_lambda /= n;
  state.counters["rows"] = static_cast<double>(data.size());
  state.counters["selected"] = static_cast<double>(eval_hits);
  state.counters["eval_rows_per_s"] = static_cast<double>(data.size()) / (t_eval / 1e3);
  state.counters["lambda_rows_per_s"] = static_cast<double>(data.size()) / (t_lambda / 1e3);
  state.counters["ratio"] = t_eval / t_lambda;
}

BENCHMARK(Where_vs_Lambda)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
