// ServiceRegistry::get from 1 and 8 threads, beside the same lookup done with the raw
// standard library (one std::shared_mutex over an unordered_map keyed by std::type_index, the
// shared_ptr copied out) and beside a bare shared_ptr copy, the floor of any lookup that hands
// out shared ownership.
//   service_registry_bench (ratios: compare each Registry* row with RawSharedMutexMap and
//   SharedPtrCopy at the same thread count; the figures are ns per lookup per thread)
#include <benchmark/benchmark.h>

#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "service_registry/service_registry.h"

namespace {

using zelto::runtime::Task;
using zelto::shutdown::Residue;

template <int I>
struct Service {
  static constexpr std::string_view kServiceName = "zelto_bench::Service";
  int value = I;
  Task<Residue> shutdown() const { co_return Residue{}; }
};

// A registry filled like an instance's: two dozen services, the looked-up one among them.
zelto::service_registry::ServiceRegistry& registry() {
  static zelto::service_registry::ServiceRegistry r = [] {
    zelto::service_registry::ServiceRegistry reg;
    [&]<int... I>(std::integer_sequence<int, I...>) {
      (void)(reg.register_service(Service<I>{}).has_value() && ...);
    }(std::make_integer_sequence<int, 24>{});
    return reg;
  }();
  return r;
}

struct RawMap {
  std::shared_mutex mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> map;
};

RawMap& raw() {
  static RawMap m;
  static const bool filled = [] {
    [&]<int... I>(std::integer_sequence<int, I...>) {
      (m.map.emplace(typeid(Service<I>), std::make_shared<Service<I>>()), ...);
    }(std::make_integer_sequence<int, 24>{});
    return true;
  }();
  (void)filled;
  return m;
}

void RegistryGet(benchmark::State& state) {
  auto& reg = registry();
  for (auto _ : state) {
    auto s = reg.get<Service<7>>();
    benchmark::DoNotOptimize(s);
  }
}

void RegistryTryGetMissing(benchmark::State& state) {
  auto& reg = registry();
  for (auto _ : state) {
    auto s = reg.try_get<Service<99>>();
    benchmark::DoNotOptimize(s);
  }
}

void RawSharedMutexMap(benchmark::State& state) {
  auto& m = raw();
  for (auto _ : state) {
    std::shared_ptr<Service<7>> s;
    {
      std::shared_lock lock(m.mutex);
      auto it = m.map.find(typeid(Service<7>));
      s = std::static_pointer_cast<Service<7>>(it->second);
    }
    benchmark::DoNotOptimize(s);
  }
}

void SharedPtrCopy(benchmark::State& state) {
  static auto shared = std::make_shared<Service<7>>();
  for (auto _ : state) {
    auto s = shared;
    benchmark::DoNotOptimize(s);
  }
}

BENCHMARK(RegistryGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RegistryTryGetMissing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(RawSharedMutexMap)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SharedPtrCopy)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
