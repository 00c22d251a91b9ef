// The overlay router's packet path beside a plain copy of the same packet (the baseline: what any
// hand-off of a packet costs), route lookups at three table sizes, and the pending buffer under a
// flood of packets to destinations that have no route.
//   Copy/N         - copy one N-byte packet into a new shared buffer
//   Forward/N      - parse, check, lower the hop limit, rebuild and hand on one N-byte UDP packet
//   Sink/N         - parse, check and deliver one N-byte UDP packet to the local sink
//   Lookup/R       - one lookup in a table of R /128 routes (hits and misses alternate)
//   PendingFlood   - 2 million 1400-byte packets to 20,000 destinations without a route (100 each);
//                    counters give what the buffer holds and the resident size before and at its
//                    highest (the bound: 1024 destinations of 32 packets, about 46 MB of packets)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <random>

#include "ip_router/router.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace {

namespace ir = zelto::ip_router;
namespace zr = zelto::runtime;

class CountingLink final : public ir::Interface {
 public:
  explicit CountingLink(ir::Ipv6Addr a) : address_(a) {}
  ir::Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return 1500; }
  zr::Task<void> enqueue_traffic(ir::Packet packet, std::optional<ir::Ipv6Addr>) override {
    benchmark::DoNotOptimize(packet->data());
    count.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  void register_inbound_traffic_sink(ir::DataSink) override {}
  std::atomic<std::uint64_t> count{0};

 private:
  ir::Ipv6Addr address_;
};

struct NullSink final : ir::UdpSink {
  void sink(const ir::Ipv6Header&, const ir::UdpHeader&, ir::Bytes payload) override {
    benchmark::DoNotOptimize(payload.data());
  }
};

ir::Ipv6Addr addr(const char* t) { return *ir::parse_ipv6(t); }

struct Env {
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 1;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  ir::IpRouter router = ir::IpRouter::build(addr("b4c9::1"))
                            .with_udp_sink(46281, std::make_shared<NullSink>())
                            .build(executor);
  std::shared_ptr<CountingLink> out = std::make_shared<CountingLink>(addr("fe80::2"));

  Env() {
    rt.block_on(router.insert_interface(router.prepare_interface(out)));
    ir::IpRoute r{addr("fe80::3"), ir::InterfaceId::from_interface_address(out->address()), 100,
                  ir::Ipv6Prefix(addr("b4c9::"), 24)};
    rt.block_on(router.with_route_table_mut([r](ir::RouteTable& t) { t.add_route(r); }));
  }
};

ir::Packet udp_packet(std::size_t total, const char* destination) {
  ir::Ipv6Header h;
  h.source = addr("b4c9::9");
  h.destination = addr(destination);
  h.hop_limit = 64;
  std::vector<std::uint8_t> payload(total - 48, 0x5a);
  return ir::make_packet(ir::build_udp_packet(h, 5000, 46281, payload));
}

void Copy(benchmark::State& state) {
  auto p = udp_packet(static_cast<std::size_t>(state.range(0)), "b4c9::40");
  for (auto _ : state) {
    auto c = ir::make_packet(std::vector<std::uint8_t>(p->begin(), p->end()));
    benchmark::DoNotOptimize(c->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void run_inbound(benchmark::State& state, const char* destination) {
  Env env;
  auto p = udp_packet(static_cast<std::size_t>(state.range(0)), destination);
  auto inner = env.router.inner();
  env.rt.block_on([](benchmark::State& s, std::shared_ptr<ir::IpRouterInner> in, ir::Packet pkt) -> zr::Task<void> {
    for (auto _ : s) co_await in->handle_inbound(pkt);
  }(state, inner, p));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["forwarded"] = static_cast<double>(env.out->count.load());
}

void Forward(benchmark::State& state) { run_inbound(state, "b4c9::40"); }
void Sink(benchmark::State& state) { run_inbound(state, "b4c9::1"); }

void Lookup(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::mt19937_64 rng(7);
  ir::RouteTable table;
  std::vector<ir::Ipv6Addr> probes;
  for (std::size_t i = 0; i < n; ++i) {
    ir::Ipv6Addr a = addr("b4c9::");
    for (int b = 6; b < 16; ++b) a[b] = static_cast<std::uint8_t>(rng());
    table.add_route(ir::IpRoute{addr("fe80::1"), ir::InterfaceId{1}, 100, ir::Ipv6Prefix(a, 128)});
    if (probes.size() < 4096) {
      probes.push_back(a);
      a[15] ^= 0x55;
      probes.push_back(a);  // most likely a miss
    }
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = table.get_route(probes[i++ % probes.size()]);
    hits += r.has_value();
    benchmark::DoNotOptimize(r);
  }
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

double rss_mb() {
  long pages = 0, resident = 0;
  if (auto* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void PendingFlood(benchmark::State& state) {
  Env env;
  auto inner = env.router.inner();
  std::vector<std::uint8_t> payload(1400 - 48, 0x11);
  double before = rss_mb();
  double highest = before;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 2'000'000; ++i) {
      ir::Ipv6Addr d = addr("2001:db8::");
      std::uint32_t dest = i % 20'000;
      d[12] = static_cast<std::uint8_t>(dest >> 24);
      d[13] = static_cast<std::uint8_t>(dest >> 16);
      d[14] = static_cast<std::uint8_t>(dest >> 8);
      d[15] = static_cast<std::uint8_t>(dest);
      auto b = inner->create_outbound_packet(d);
      b.udp(1, 2).with_payload(payload);
      inner->buffer_packet(d, b.packet());
      if (i % 100'000 == 0) highest = std::max(highest, rss_mb());
    }
  }
  state.counters["pending_destinations"] = static_cast<double>(inner->pending_destinations());
  state.counters["pending_packets"] = static_cast<double>(inner->pending_packets());
  state.counters["rss_before_mb"] = before;
  state.counters["rss_highest_mb"] = std::max(highest, rss_mb());
}

}  // namespace

// First, so that the resident size it starts from is the program's own.
BENCHMARK(PendingFlood)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Copy)->Arg(100)->Arg(1400);
BENCHMARK(Forward)->Arg(100)->Arg(1400);
BENCHMARK(Sink)->Arg(100)->Arg(1400);
BENCHMARK(Lookup)->Arg(10)->Arg(1000)->Arg(100000);

BENCHMARK_MAIN();
