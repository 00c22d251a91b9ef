// The query set a session builds from the local subscriptions: to_sync_queries over 1,000
// subscriptions (ZQL statements with one argument each, 100 on each of 10 collections), beside
// a baseline that copies the same 1,000 queries into a vector, which is the least any
// derivation of the set must do. Both run in one loop, alternating, so they see the same
// machine; the counter "ratio" is ours over the baseline.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/subscription/query_set.h"

namespace {

namespace ls = zelto::sync_docs::local_subscriptions;
using zelto::sync_docs::subscription::Query;

constexpr int kCollections = 10;
constexpr int kPerCollection = 100;

Query statement(int collection, int i) {
  zelto::zql::dto::v1::Statement s;
  s.e = "SELECT * FROM c" + std::to_string(collection) + " WHERE n = :n AND k >= " + std::to_string(i);
  s.a.values.emplace("n", zelto::types::Value(static_cast<std::int64_t>(i)));
  return Query(std::move(s));
}

void BM_ToSyncQueries_1000(benchmark::State& state) {
  ls::LocalSubscriptions set;
  std::vector<Query> baseline_source;
  for (int c = 0; c < kCollections; ++c) {
    auto name = std::make_shared<const std::string>("c" + std::to_string(c));
    for (int i = 0; i < kPerCollection; ++i) {
      (void)set.add_subscription_impl(name, statement(c, i), true, zelto::types::Priority{600});
      baseline_source.push_back(statement(c, i));
    }
  }
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto sync = set.to_sync_queries();
    benchmark::DoNotOptimize(sync);
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<Query> copy(baseline_source);
    benchmark::DoNotOptimize(copy);
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    baseline += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours / n * 1e6;
  state.counters["baseline_us"] = baseline / n * 1e6;
  state.counters["ratio"] = ours / baseline;
}
BENCHMARK(BM_ToSyncQueries_1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
