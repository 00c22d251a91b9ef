// The runtime layer against bare Asio doing the same work, side by side.
// Name pairs: BM_<op>_Zelto / BM_<op>_Asio (or _Direct: the same await with
// nothing around it). After the runs a table gives each pair's ratio of CPU
// time per iteration, with the goal where there is one.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/notify.h"
#include "time/alarm.h"
#include "time/generic.h"
#include "time/instant.h"

namespace asio = boost::asio;
using zelto::runtime::Task;
namespace zr = zelto::runtime;

namespace {

zr::Runtime make_runtime(std::size_t workers) {
  zr::RuntimeOptions o;
  o.worker_threads = workers;
  return std::move(*zr::Runtime::create(o));
}

// Runs `body` as a coroutine on an io_context served by `threads` threads.
template <class F>
void run_bare(std::size_t threads, F body) {
  asio::io_context io(static_cast<int>(threads));
  auto fut = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
  std::vector<std::thread> pool;
  for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  fut.get();
  for (auto& t : pool) t.join();
}

Task<void> empty_task() { co_return; }

// ---- spawn and join of an empty task
void BM_SpawnJoin_Zelto(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state, zr::Handle h) -> Task<void> {
    for (auto _ : state) (void)co_await h.spawn("empty", empty_task()).join();
  }(state, rt.handle()));
}
void BM_SpawnJoin_Asio(benchmark::State& state) {
  run_bare(1, [&](asio::io_context::executor_type ex) -> Task<void> {
    for (auto _ : state) co_await asio::co_spawn(ex, empty_task(), asio::use_awaitable);
  });
}

// ---- await under a time-out when the awaited task is ready at once
Task<int> ready_int() { co_return 1; }

void BM_TimeoutReady_Zelto(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await zelto::time::timeout(std::chrono::seconds(5), ready_int()));
  }(state));
}
void BM_TimeoutReady_Direct(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await ready_int());
  }(state));
}

// ---- an alarm armed for a far instant, then re-armed for an earlier one that is already due, and
// waited on: the pattern of a loop whose next deadline moves earlier. The baseline arms the due
// instant alone.
void BM_AlarmRearmEarlier_Zelto(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    zr::Notify wake;
    zelto::time::Alarm alarm(wake);
    for (auto _ : state) {
      const auto now = zelto::time::Instant::now();
      alarm.arm(now + std::chrono::hours(1));
      alarm.arm(now);
      co_await wake.wait();
    }
  }(state));
}
void BM_AlarmRearmEarlier_Direct(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    zr::Notify wake;
    zelto::time::Alarm alarm(wake);
    for (auto _ : state) {
      alarm.arm(zelto::time::Instant::now());
      co_await wake.wait();
    }
  }(state));
}

// ---- multi-producer send/receive: 4 producers, one consumer
constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;

void BM_MpscSendRecv_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  rt.block_on([](benchmark::State& state, zr::Handle h) -> Task<void> {
    for (auto _ : state) {
      auto [tx, rx] = zr::mpsc::channel<int>(1024);
      for (int p = 0; p < kProducers; ++p) {
        h.spawn("producer", [](zr::mpsc::Sender<int> tx) -> Task<void> {
          for (int i = 0; i < kPerProducer; ++i) (void)co_await tx.send(i);
        }(tx));
      }
      { auto drop = std::move(tx); }
      while (co_await rx.recv()) {
      }
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
  }(state, rt.handle()));
}
void BM_MpscSendRecv_Asio(benchmark::State& state) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  run_bare(4, [&](asio::io_context::executor_type ex) -> Task<void> {
    for (auto _ : state) {
      Channel ch(ex, 1024);
      for (int p = 0; p < kProducers; ++p) {
        asio::co_spawn(ex, [](Channel& ch) -> Task<void> {
          for (int i = 0; i < kPerProducer; ++i) co_await ch.async_send(boost::system::error_code{}, i, asio::use_awaitable);
        }(ch), asio::detached);
      }
      for (int n = 0; n < kProducers * kPerProducer; ++n) (void)co_await ch.async_receive(asio::use_awaitable);
    }
    state.SetItemsProcessed(state.iterations() * kProducers * kPerProducer);
  });
}

// ---- one-shot round trip: a value handed to another task and one back
void BM_OneshotRoundTrip_Zelto(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state, zr::Handle h) -> Task<void> {
    // One echo task; each round trip sends a request with a fresh reply slot.
    auto [tx, rx] = zr::mpsc::unbounded_channel<zr::oneshot::Sender<int>>();
    h.spawn("echo", [](zr::mpsc::Receiver<zr::oneshot::Sender<int>> rx) -> Task<void> {
      while (auto reply = co_await rx.recv()) (void)std::move(*reply).send(1);
    }(std::move(rx)));
    for (auto _ : state) {
      auto [reply_tx, reply_rx] = zr::oneshot::channel<int>();
      (void)tx.try_send(std::move(reply_tx));
      benchmark::DoNotOptimize(co_await reply_rx.recv());
    }
  }(state, rt.handle()));
}
void BM_OneshotRoundTrip_Asio(benchmark::State& state) {
  using Reply = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  using Requests = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Reply>)>;
  run_bare(1, [&](asio::io_context::executor_type ex) -> Task<void> {
    Requests requests(ex, 1024);
    asio::co_spawn(ex, [](Requests& rq) -> Task<void> {
      for (;;) {
        auto [ec, reply] = co_await rq.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        (void)reply->try_send(boost::system::error_code{}, 1);
      }
    }(requests), asio::detached);
    for (auto _ : state) {
      auto reply = std::make_shared<Reply>(ex, 1);
      (void)requests.try_send(boost::system::error_code{}, reply);
      benchmark::DoNotOptimize(co_await reply->async_receive(asio::use_awaitable));
    }
    requests.close();
  });
}

// ---- semaphore acquire/release, uncontended and from 8 tasks on 8 threads.
// Bare Asio has no semaphore; its usual stand-in is a channel whose buffer
// holds the permits: send to acquire, receive to release.
using AsioSem = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void BM_SemaphoreUncontended_Zelto(benchmark::State& state) {
  auto rt = make_runtime(1);
  rt.block_on([](benchmark::State& state) -> Task<void> {
    zr::Semaphore sem(1);
    for (auto _ : state) {
      auto p = co_await sem.acquire(1);
      benchmark::DoNotOptimize(p);
    }
  }(state));
}
void BM_SemaphoreUncontended_Asio(benchmark::State& state) {
  run_bare(1, [&](asio::io_context::executor_type ex) -> Task<void> {
    AsioSem sem(ex, 1);
    for (auto _ : state) {
      co_await sem.async_send(boost::system::error_code{}, asio::use_awaitable);
      sem.try_receive([](boost::system::error_code) {});
    }
  });
}

constexpr int kContenders = 8;
constexpr int kRounds = 500;

void BM_SemaphoreContended_Zelto(benchmark::State& state) {
  auto rt = make_runtime(8);
  zr::Semaphore sem(2);
  for (auto _ : state) {
    std::vector<zr::JoinHandle<void>> hs;
    for (int i = 0; i < kContenders; ++i) {
      hs.push_back(rt.handle().spawn("contender", [](zr::Semaphore sem) -> Task<void> {
        for (int k = 0; k < kRounds; ++k) (void)co_await sem.acquire(1);
      }(sem)));
    }
    for (auto& h : hs) (void)h.blocking_join();
  }
  state.SetItemsProcessed(state.iterations() * kContenders * kRounds);
}
void BM_SemaphoreContended_Asio(benchmark::State& state) {
  asio::io_context io(8);
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 8; ++i) pool.emplace_back([&] { io.run(); });
  AsioSem sem(io, 2);
  for (auto _ : state) {
    std::vector<std::future<void>> fs;
    for (int i = 0; i < kContenders; ++i) {
      fs.push_back(asio::co_spawn(asio::make_strand(io), [](AsioSem& sem) -> Task<void> {
        for (int k = 0; k < kRounds; ++k) {
          co_await sem.async_send(boost::system::error_code{}, asio::use_awaitable);
          sem.try_receive([](boost::system::error_code) {});
        }
      }(sem), asio::use_future));
    }
    for (auto& f : fs) f.get();
  }
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  state.SetItemsProcessed(state.iterations() * kContenders * kRounds);
}

// ---- hand-overs between tasks on a four-worker runtime, counted in the waits they cost: a wait
// is a voluntary context switch of any thread of the process (a futex or poll that blocked), so
// every needless wake-up of a parked worker shows as one. CPU is that of every thread.
struct Usage {
  long waits;
  double cpu_s;
  static Usage now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {u.ru_nvcsw, sec(u.ru_utime) + sec(u.ru_stime)};
  }
};

// A bulk row's counters: `bytes` moved per iteration, with the waits and CPU seconds of all of them.
void report_bytes(benchmark::State& state, std::size_t bytes, long waits, double cpu) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
  state.counters["waits_per_MiB"] = static_cast<double>(waits) / mib;
  state.counters["cpu_ms_per_GiB"] = cpu * 1e3 / (mib / 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(mib * 1024 * 1024));
}

// The tasks are spawned from the bench's own thread and joined by it blocking, so that they run on
// the workers (a block_on caller would run them itself).
void BM_HandOver_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  constexpr int kRounds = 10'000;
  long waits = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto [ping_tx, ping_rx] = zr::mpsc::channel<int>(1);
    auto [pong_tx, pong_rx] = zr::mpsc::channel<int>(1);
    const Usage before = Usage::now();
    auto echo = h.spawn("echo", [](zr::mpsc::Receiver<int> rx, zr::mpsc::Sender<int> tx) -> Task<void> {
      while (auto v = co_await rx.recv()) (void)co_await tx.send(*v);
    }(std::move(ping_rx), std::move(pong_tx)));
    auto driver = h.spawn("driver", [](zr::mpsc::Sender<int> tx, zr::mpsc::Receiver<int> rx) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        (void)co_await tx.send(i);
        (void)co_await rx.recv();
      }
    }(std::move(ping_tx), std::move(pong_rx)));
    (void)driver.blocking_join();
    (void)echo.blocking_join();
    const Usage after = Usage::now();
    waits += after.waits - before.waits;
    cpu += after.cpu_s - before.cpu_s;
  }
  const double handovers = 2.0 * kRounds * static_cast<double>(state.iterations());
  state.counters["waits_per_handover"] = static_cast<double>(waits) / handovers;
  state.counters["cpu_us_per_handover"] = cpu * 1e6 / handovers;
  state.SetItemsProcessed(static_cast<std::int64_t>(handovers));
}

// 64 MiB in 64 KiB chunks from one task to another through a bounded channel.
void BM_ChannelBulk_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kChunks = 1024;
  long waits = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto [tx, rx] = zr::mpsc::channel<std::vector<std::uint8_t>>(8);
    const Usage before = Usage::now();
    auto sink = h.spawn("sink", [](zr::mpsc::Receiver<std::vector<std::uint8_t>> rx) -> Task<std::size_t> {
      std::size_t sum = 0;
      while (auto chunk = co_await rx.recv()) sum += chunk->size() + (*chunk)[chunk->size() / 2];
      co_return sum;
    }(std::move(rx)));
    auto source = h.spawn("source", [](zr::mpsc::Sender<std::vector<std::uint8_t>> tx) -> Task<void> {
      for (std::size_t i = 0; i < kChunks; ++i) {
        (void)co_await tx.send(std::vector<std::uint8_t>(kChunk, static_cast<std::uint8_t>(i)));
      }
    }(std::move(tx)));
    (void)source.blocking_join();
    benchmark::DoNotOptimize(sink.blocking_join());
    const Usage after = Usage::now();
    waits += after.waits - before.waits;
    cpu += after.cpu_s - before.cpu_s;
  }
  report_bytes(state, kChunk * kChunks, waits, cpu);
}

using BulkSocket = asio::local::stream_protocol::socket;
constexpr std::size_t kBulkChunk = 64 * 1024;
constexpr std::size_t kBulkTotal = 64 * 1024 * 1024;

// The two ends of a socket row: one reads kBulkTotal bytes, the other writes them in chunks.
Task<std::size_t> read_bulk(BulkSocket& s) {
  std::vector<std::uint8_t> buf(kBulkChunk);
  std::size_t got = 0;
  while (got < kBulkTotal) got += co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  co_return got;
}
Task<void> write_bulk(BulkSocket& s) {
  std::vector<std::uint8_t> buf(kBulkChunk, 7);
  for (std::size_t sent = 0; sent < kBulkTotal; sent += kBulkChunk) {
    co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
  }
}

// 64 MiB in 64 KiB writes from one task to another over a connected pair of local stream sockets:
// each read completes from the reactor, the road of every network byte.
void BM_SocketBulk_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  long waits = 0;
  double cpu = 0;
  for (auto _ : state) {
    BulkSocket a(h.core().io()), b(h.core().io());
    asio::local::connect_pair(a, b);
    const Usage before = Usage::now();
    // Both are joined before the sockets go.
    auto reader = h.spawn("reader", read_bulk(b));
    auto writer = h.spawn("writer", write_bulk(a));
    (void)writer.blocking_join();
    benchmark::DoNotOptimize(reader.blocking_join());
    const Usage after = Usage::now();
    waits += after.waits - before.waits;
    cpu += after.cpu_s - before.cpu_s;
  }
  report_bytes(state, kBulkTotal, waits, cpu);
}

// The same bytes on a bare io_context run by one thread: the waits that blocking on the sockets
// costs by itself, with no second thread to hand anything to.
void BM_SocketBulk_Asio(benchmark::State& state) {
  long waits = 0;
  double cpu = 0;
  for (auto _ : state) {
    asio::io_context io(1);
    BulkSocket a(io), b(io);
    asio::local::connect_pair(a, b);
    const Usage before = Usage::now();
    asio::co_spawn(io, read_bulk(b), asio::detached);
    asio::co_spawn(io, write_bulk(a), asio::detached);
    io.run();
    const Usage after = Usage::now();
    waits += after.waits - before.waits;
    cpu += after.cpu_s - before.cpu_s;
  }
  report_bytes(state, kBulkTotal, waits, cpu);
}

// Many tasks woken at once by one notification.
void BM_WakeStorm_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  auto h = rt.handle();
  constexpr int kTasks = 1000;
  long waits = 0;
  double cpu = 0;
  for (auto _ : state) {
    auto [tx, rx] = zr::watch::channel<int>(0);
    std::vector<zr::JoinHandle<void>> hs;
    hs.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      hs.push_back(h.spawn("waiter", [](zr::watch::Receiver<int> rx) -> Task<void> {
        (void)co_await rx.changed();
      }(rx)));
    }
    const Usage before = Usage::now();
    (void)tx.send(1);
    for (auto& j : hs) (void)j.blocking_join();
    const Usage after = Usage::now();
    waits += after.waits - before.waits;
    cpu += after.cpu_s - before.cpu_s;
  }
  const double tasks = kTasks * static_cast<double>(state.iterations());
  state.counters["waits_per_task"] = static_cast<double>(waits) / tasks;
  state.counters["cpu_us_per_task"] = cpu * 1e6 / tasks;
  state.SetItemsProcessed(static_cast<std::int64_t>(tasks));
}

// An idle runtime: CPU its workers spend in 200 ms with nothing to run (parked workers use none).
void BM_Idle_Zelto(benchmark::State& state) {
  auto rt = make_runtime(4);
  (void)rt.handle().spawn("warm", empty_task()).blocking_join();
  double cpu = 0;
  for (auto _ : state) {
    const Usage before = Usage::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cpu += Usage::now().cpu_s - before.cpu_s;
  }
  state.counters["cpu_ms_per_s"] = cpu * 1e3 / (0.2 * static_cast<double>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_SpawnJoin_Zelto);
BENCHMARK(BM_SpawnJoin_Asio);
BENCHMARK(BM_TimeoutReady_Zelto);
BENCHMARK(BM_TimeoutReady_Direct);
BENCHMARK(BM_AlarmRearmEarlier_Zelto);
BENCHMARK(BM_AlarmRearmEarlier_Direct);
BENCHMARK(BM_MpscSendRecv_Zelto)->UseRealTime();
BENCHMARK(BM_MpscSendRecv_Asio)->UseRealTime();
BENCHMARK(BM_OneshotRoundTrip_Zelto);
BENCHMARK(BM_OneshotRoundTrip_Asio);
BENCHMARK(BM_SemaphoreUncontended_Zelto);
BENCHMARK(BM_SemaphoreUncontended_Asio);
BENCHMARK(BM_SemaphoreContended_Zelto)->UseRealTime();
BENCHMARK(BM_SemaphoreContended_Asio)->UseRealTime();
BENCHMARK(BM_HandOver_Zelto)->UseRealTime();
BENCHMARK(BM_ChannelBulk_Zelto)->UseRealTime();
BENCHMARK(BM_SocketBulk_Zelto)->UseRealTime();
BENCHMARK(BM_SocketBulk_Asio)->UseRealTime();
BENCHMARK(BM_WakeStorm_Zelto)->UseRealTime();
BENCHMARK(BM_Idle_Zelto)->UseRealTime()->Iterations(3);

namespace {

// Keeps what the console shows and remembers each run's CPU time per
// iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  void print_ratios() const {
    struct Row {
      const char* op;
      const char* baseline;
      const char* goal;
      double goal_ratio;
    };
    const Row rows[] = {
        {"SpawnJoin", "Asio", "1.5x", 1.5},
        {"OneshotRoundTrip", "Asio", "1.5x", 1.5},
        {"TimeoutReady", "Direct", "1 us", 0},
        {"AlarmRearmEarlier", "Direct", "-", 0},
        {"MpscSendRecv", "Asio", "-", 0},
        {"SemaphoreUncontended", "Asio", "-", 0},
        {"SemaphoreContended", "Asio", "-", 0},
        {"SocketBulk", "Asio", "-", 0},
    };
    std::printf("\n%-22s %12s %12s %8s %8s %s\n", "operation", "ours (ns)", "base (ns)", "ratio", "goal", "met");
    for (const auto& row : rows) {
      auto ours = find("BM_" + std::string(row.op) + "_Zelto");
      auto base = find("BM_" + std::string(row.op) + "_" + row.baseline);
      if (!ours || !base) continue;
      double ratio = *ours / *base;
      const char* met = "";
      if (row.goal_ratio > 0) met = ratio <= row.goal_ratio ? "yes" : "no";
      if (std::string(row.op) == "TimeoutReady") met = *ours <= 1000 ? "yes" : "no";
      std::printf("%-22s %12.1f %12.1f %7.2fx %8s %s\n", row.op, *ours, *base, ratio, row.goal, met);
    }
  }

 private:
  std::optional<double> find(const std::string& prefix) const {
    // Names may carry suffixes such as /real_time.
    for (const auto& [name, t] : cpu_) {
      if (name == prefix || name.rfind(prefix + "/", 0) == 0) return t;
    }
    return std::nullopt;
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
