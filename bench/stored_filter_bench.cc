// A five-predicate filter of the older query language over 100,000 stored documents:
//
//   a > 10 && b == 'x' && c < 5.5 && d != null && e >= 1
//
// evaluated where the stored form lies (the slim record's bytes, the archive read in place)
// beside decoding each document in full and evaluating on the decoded body. Each side reads
// its rows from the stored container bytes, so the container walk is in all three. One
// benchmark times the three sides in the same iterations and reports rows per second of each
// and the ratios slim / decoded and archived / decoded (below 1: faster than decoding). The
// three sides must select the same rows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "crdt/document/document.h"
#include "crdt/read/doc_read.h"
#include "ql/parser.h"
#include "tlv/envelope.h"
#include "types/value/value.h"
#include "zql_shared/query_expr.h"

namespace {

using namespace zelto::crdt;
using zelto::types::Value;
namespace tlv = zelto::tlv;

constexpr int kDocs = 100000;

// About two rows in three hold each predicate, so that most rows test several of them; the
// documents also carry fields the filter never reads, as stored documents do.
Value row(std::mt19937_64& rng, int i) {
  Value::Object o;
  o.emplace("a", Value::u64(rng() % 30));
  o.emplace("b", Value(rng() % 3 == 0 ? "y" : "x"));
  o.emplace("c", Value(static_cast<double>(rng() % 80) / 10.0));
  o.emplace("d", rng() % 3 != 0 ? Value("set") : Value());
  o.emplace("e", Value::u64(rng() % 4));
  o.emplace("name", Value("row " + std::to_string(i)));
  o.emplace("address", Value(Value::Object{{"city", Value("Lyon")}, {"zip", Value::u64(69000 + rng() % 100)}}));
  return Value(std::move(o));
}

struct Corpus {
  std::vector<std::vector<std::uint8_t>> slim, arkv;
  std::vector<Value> overlays;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    std::mt19937_64 rng(7);
    Corpus out;
    for (int i = 0; i < kDocs; ++i) {
      auto d = document::Document::from_actor_and_value(ActorId::from_siteid64_epoch64(1 + i % 8, 1), row(rng, i));
      if (!d) std::abort();
      for (bool arkv : {false, true}) {
        auto t = d->to_tlv(arkv);
        if (!t) std::abort();
        (arkv ? out.arkv : out.slim).push_back(tlv::encode_to_vec(*t));
      }
      out.overlays.push_back(Value(Value::Object{{"_id", Value("doc-" + std::to_string(i))}}));
    }
    return out;
  }();
  return c;
}

document::Document read(const std::vector<std::uint8_t>& bytes) {
  auto t = tlv::decode_lenient(bytes);
  if (!t) std::abort();
  auto d = document::Document::from_tlv(std::move(*t));
  if (!d) std::abort();
  return std::move(*d);
}

zelto::zql_shared::QueryExprPair filter() {
  auto tree = zelto::ql::single_complete_value_expr("a > 10 && b == 'x' && c < 5.5 && d != null && e >= 1");
  if (!tree) std::abort();
  return {std::nullopt, zelto::zql_shared::QueryExpr::old_builder_query(std::move(*tree))};
}

double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

enum class Side { Slim, Arkv, Decoded };

// Rows that hold the filter; the time spent is added to `ms`.
std::size_t run(Side side, const zelto::zql_shared::QueryExprPair& pair, double& ms) {
  const Corpus& c = corpus();
  const auto& bytes = side == Side::Arkv ? c.arkv : c.slim;
  std::size_t hits = 0;
  const double t0 = cpu_ms();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto doc = read(bytes[i]);
    const auto r = side == Side::Decoded
                       ? document::fallback_eval_with_overlay_to_value(doc, c.overlays[i], pair)
                       : document::eval_with_overlay_to_value(doc, c.overlays[i], pair);
    if (!r) std::abort();
    if (const bool* b = r->if_bool(); b && *b) ++hits;
    if ((side == Side::Decoded) != doc.is_decoded()) std::abort();
  }
  ms += cpu_ms() - t0;
  return hits;
}

void Filter_Slim_Arkv_Decoded(benchmark::State& state) {
  const auto pair = filter();
  (void)corpus();
  double t_slim = 0, t_arkv = 0, t_decoded = 0;
  std::size_t slim = 0, arkv = 0, decoded = 0;
  for (auto _ : state) {
    slim = run(Side::Slim, pair, t_slim);
    arkv = run(Side::Arkv, pair, t_arkv);
    decoded = run(Side::Decoded, pair, t_decoded);
  }
  if (slim != decoded || arkv != decoded) state.SkipWithError("the three forms selected different rows");
  const auto n = static_cast<double>(state.iterations());
  t_slim /= n;
  t_arkv /= n;
  t_decoded /= n;
  state.counters["rows"] = kDocs;
  state.counters["selected"] = static_cast<double>(decoded);
  state.counters["slim_rows_per_s"] = kDocs / (t_slim / 1e3);
  state.counters["arkv_rows_per_s"] = kDocs / (t_arkv / 1e3);
  state.counters["decoded_rows_per_s"] = kDocs / (t_decoded / 1e3);
  state.counters["slim_ratio"] = t_slim / t_decoded;
  state.counters["arkv_ratio"] = t_arkv / t_decoded;
}

BENCHMARK(Filter_Slim_Arkv_Decoded)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
