// The query-result differ on results of 10,000 rows beside a plain hash-map diff written here.
//
// Rows are shared maps {"_id": n, "name": ..., "score": ...}. Each iteration diffs the previous
// result against the next one, which differs in about 1% of rows: 50 contents changed, 25 rows
// removed, 25 new rows, and 10 rows moved elsewhere. The two results alternate, so every
// iteration does the same work.
//   Differ10k    - Differ<Item>::diff with the identity key path `_id`: identity values read
//                  through the accessor, SipHash-1-3 content hashes, the Heckel diff, the
//                  snapshot kept, the four lists sorted
//   HashMap10k   - the baseline: the same identity values and content hashes, then one
//                  unordered_map from _id to its previous position and hash; insertions,
//                  deletions and updates, but no moves
//   Serialise    - the CBOR form of one such diff
// After the runs a table gives the ratio of the differ to the baseline.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lume_peer_differ/differ.h"
#include "types/value/value.h"
#include "types/value/value_hash.h"

namespace {

using zelto::types::Value;
namespace ld = zelto::lume_peer_differ;

struct Row {
  Value::Object object;
  template <class H>
  void hash(H& h) const {
    zelto::types::stable_hash_generic(Value::object(object), h);
  }
};
using Item = std::shared_ptr<const Row>;

constexpr int kRows = 10'000;

Item make_row(std::uint64_t id, std::uint64_t version) {
  Value::Object o;
  o.insert_or_assign("_id", Value::u64(id));
  o.insert_or_assign("name", Value::string("user-" + std::to_string(id)));
  o.insert_or_assign("score", Value::u64(id * 7 + version));
  return std::make_shared<const Row>(Row{std::move(o)});
}

struct Results {
  std::vector<Item> a, b;
  Results() {
    for (int i = 0; i < kRows; ++i) a.push_back(make_row(static_cast<std::uint64_t>(i), 0));
    b = a;
    std::mt19937 rng(42);
    for (int i = 0; i < 50; ++i) {
      auto& r = b[rng() % b.size()];
      r = make_row(r->object.at("_id").if_u64() ? *r->object.at("_id").if_u64() : 0, 1);
    }
    for (int i = 0; i < 25; ++i) b.erase(b.begin() + static_cast<long>(rng() % b.size()));
    for (int i = 0; i < 25; ++i)
      b.insert(b.begin() + static_cast<long>(rng() % b.size()), make_row(static_cast<std::uint64_t>(kRows + i), 0));
    for (int i = 0; i < 10; ++i) {
      auto from = rng() % b.size();
      auto moved = b[from];
      b.erase(b.begin() + static_cast<long>(from));
      b.insert(b.begin() + static_cast<long>(rng() % b.size()), moved);
    }
  }
};
const Results& results() {
  static const Results* r = new Results;
  return *r;
}

Value::Object access(const Item& item) { return item->object; }

void Differ10k(benchmark::State& state) {
  const auto& r = results();
  auto differ = std::move(*ld::Differ<Item>::make({"_id"}, access));
  (void)differ.diff(r.a);
  bool flip = false;
  std::size_t changes = 0;
  for (auto _ : state) {
    auto d = differ.diff(flip ? r.a : r.b);
    changes = d.insertions.size() + d.deletions.size() + d.updates.size() + d.moves.size();
    benchmark::DoNotOptimize(d);
    flip = !flip;
  }
  state.counters["changes"] = static_cast<double>(changes);
}

// The baseline keeps what the compact differ keeps: identity values and content hashes.
struct PlainDiff {
  std::vector<std::uint64_t> insertions, deletions, updates;
};
struct Kept {
  std::vector<Value> ids;
  std::vector<std::uint64_t> hashes;
};

PlainDiff plain_diff(Kept& previous, const std::vector<Item>& items) {
  Kept next;
  next.ids.reserve(items.size());
  next.hashes.reserve(items.size());
  for (const auto& item : items) {
    auto object = access(item);
    auto it = object.find("_id");
    next.ids.push_back(it == object.end() ? Value::null() : it->second);
    next.hashes.push_back(ld::item_content_hash(item));
  }
  std::unordered_map<std::uint64_t, std::size_t> old_pos(previous.ids.size());
  for (std::size_t j = 0; j < previous.ids.size(); ++j) old_pos.emplace(*previous.ids[j].if_u64(), j);
  std::vector<bool> kept(previous.ids.size());
  PlainDiff d;
  for (std::size_t i = 0; i < next.ids.size(); ++i) {
    auto it = old_pos.find(*next.ids[i].if_u64());
    if (it == old_pos.end()) {
      d.insertions.push_back(i);
      continue;
    }
    kept[it->second] = true;
    if (previous.hashes[it->second] != next.hashes[i]) d.updates.push_back(i);
  }
  for (std::size_t j = previous.ids.size(); j-- > 0;)
    if (!kept[j]) d.deletions.push_back(j);
  previous = std::move(next);
  return d;
}

void HashMap10k(benchmark::State& state) {
  const auto& r = results();
  Kept kept;
  (void)plain_diff(kept, r.a);
  bool flip = false;
  for (auto _ : state) {
    auto d = plain_diff(kept, flip ? r.a : r.b);
    benchmark::DoNotOptimize(d);
    flip = !flip;
  }
}

void Serialise(benchmark::State& state) {
  const auto& r = results();
  auto differ = std::move(*ld::Differ<Item>::make({"_id"}, access));
  (void)differ.diff(r.a);
  const auto d = differ.diff(r.b);
  for (auto _ : state) benchmark::DoNotOptimize(d.to_cbor());
}

BENCHMARK(Differ10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(HashMap10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(Serialise)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (times_.contains("Differ10k") && times_.contains("HashMap10k"))
      std::printf("\nDiffer10k / HashMap10k: %.2f\n", times_["Differ10k"] / times_["HashMap10k"]);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
