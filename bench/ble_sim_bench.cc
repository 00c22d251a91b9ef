// A Bluetooth LE connection between a central and a peripheral role over the simulated radio at
// MTU 20, 185 and 512 (GATT, no loss, 5 ms latency, four packets in flight each way), on the
// virtual clock: the simulated time to carry 64 KiB one way and the stream's throughput over it,
// the round trip of a one-byte message, and beside them the radio model's own byte rate (a full
// window of packets of the MTU per latency), which no stream over it can pass.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ble_sim_radio/role_bed.h"

namespace {

using namespace zelto;
using ble_sim_radio::testing::RolesBed;

constexpr std::size_t kBulk = 64 * 1024;
constexpr int kRoundTrips = 20;

void BM_SimulatedBleStream(benchmark::State& state) {
  const auto mtu = static_cast<std::uint32_t>(state.range(0));
  double bulk_s = -1;
  double round_trip_ms = -1;
  bool ok = true;
  ble_sim_radio::AirSettings settings;
  for (auto _ : state) {
    RolesBed bed(settings);
    auto& central = bed.add(1, {.max_mtu = mtu}, {.central = true}, ble_sim_radio::testing::announce_of("central"));
    auto& peripheral =
        bed.add(2, {.max_mtu = 512}, {.peripheral = true}, ble_sim_radio::testing::announce_of("peripheral"));
    auto client = bed.connect(central);
    if (!client || !client->has_value() ||
        !bed.run_until([&] { return peripheral.recorded->connection_count() == 1; })) {
      ok = false;
      break;
    }
    auto& a = ble_sim_radio::testing::stream_of(**client);
    auto& b = ble_sim_radio::testing::stream_of(peripheral.recorded->connections.front());

    const auto bulk = transport_ble::testing::random_bytes(kBulk, 7);
    const auto start = time::Instant::now();
    auto writer = bed.vt.spawn("bench_write", ble_sim_radio::testing::write_all(a, bulk));
    auto got = bed.run(ble_sim_radio::testing::read_exactly(b, kBulk), std::chrono::hours(1));
    ok = ok && got && *got == bulk;
    bulk_s = std::chrono::duration<double>(time::Instant::now() - start).count();
    (void)bed.run_until([&] { return writer.is_finished(); });

    const ble_sim_radio::testing::Bytes one{0x5a};
    const auto pings = time::Instant::now();
    for (int i = 0; i < kRoundTrips && ok; ++i) {
      auto ping = bed.vt.spawn("bench_ping", ble_sim_radio::testing::write_all(a, one));
      auto at_b = bed.run(ble_sim_radio::testing::read_exactly(b, 1));
      auto pong = bed.vt.spawn("bench_pong", ble_sim_radio::testing::write_all(b, one));
      auto at_a = bed.run(ble_sim_radio::testing::read_exactly(a, 1));
      ok = ok && at_b && at_b->size() == 1 && at_a && at_a->size() == 1;
      (void)bed.run_until([&] { return ping.is_finished() && pong.is_finished(); });
    }
    round_trip_ms = std::chrono::duration<double, std::milli>(time::Instant::now() - pings).count() / kRoundTrips;
  }
  const double latency_s = std::chrono::duration<double>(settings.latency).count();
  state.counters["mtu"] = mtu;
  state.counters["bulk_simulated_s"] = bulk_s;
  state.counters["stream_bytes_per_s"] = bulk_s > 0 ? static_cast<double>(kBulk) / bulk_s : 0;
  state.counters["radio_bytes_per_s"] = static_cast<double>(settings.gatt_capacity) * mtu / latency_s;
  state.counters["round_trip_simulated_ms"] = round_trip_ms;
  if (!ok) state.SkipWithError("the connection did not carry the bytes");
}

BENCHMARK(BM_SimulatedBleStream)->Arg(20)->Arg(185)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
