// Doc-sync sessions of two peers in one process (src/sync_docs/session/session_test_support.h),
// each figure beside the plain operation it should be compared with:
//   SessionSync/<n>     - n documents written on A reach B through a session pair over the
//                         in-memory carrier, from connecting until both sessions are idle again
//                         (the quiet horizon that proves it is not counted)
//   DirectCopy/<n>      - the same n documents read from A's store and written into B's in one
//                         batched write
//   PerMessage/<limit>  - the real time per inner Update chunk (neither a file's first, whose
//                         call creates the file, nor its last, whose call integrates it) of
//                         the stream from A to B at that size limit, beside the bare copy of a
//                         chunk of the same size from one file of the blob store into another
//                         (read at the offset, written at the offset); the times of the
//                         sender's and receiver's calls are counters (they overlap)
//   ProtocolSync/<v>/<n> - SessionSync of n documents with the sessions at protocol version v:
//                         17 (record version 9, legacy epoch resets, no session syncs) beside
//                         27 (record version 14), the ratio in the table
//   IdleSessions/<n>    - bytes allocated (and resident) per idle session pair: n pairs whose
//                         stores are open, before and after their sessions connect and settle,
//                         beside the bytes the pair's open stores and engines hold already
// The sessions run on the virtual clock of the test fixture: timers fire as soon as nothing else
// is left to run, so the figures are work, not waiting. Run in Release (-DZELTO_BENCH=ON
// -DZELTO_TESTS=OFF) with TMPDIR=/dev/shm pinned with `taskset -c 2-5`; the table at the end
// gives the ratios.
#define ZELTO_UPDATE_SUPPORT_BENCH 1

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/write/batched_write.h"
#include "store/document.h"
#include "sync_docs/session/session_test_support.h"

namespace {

namespace mt = zelto::sync_docs::machine::testing;
namespace ut = zelto::sync_docs::update::testing;
using zelto::runtime::Task;
using Clock = std::chrono::steady_clock;
using Pair = mt::SessionPair<>;

void check(bool ok, const std::string& what) {
  if (!ok) zelto::panic("sync session benchmark: " + what);
}

std::map<std::string, double>& figures() {
  static std::map<std::string, double> m;
  return m;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every document of `collection` on `from` written into `to` in one batched write.
void direct_copy(ut::Side& from, ut::Side& to, const std::string& collection) {
  auto docs = from.run([&]() -> Task<std::vector<zelto::store::document::Document>> {
    auto txn = co_await from.store->read_transaction();
    check(txn.has_value(), "read transaction");
    auto c = zelto::lume_peer_store::traits::collection(*from.store, collection);
    check(c.has_value(), "collection");
    auto stream = co_await c->documents(*txn);
    check(stream.has_value(), "documents");
    auto all = co_await stream->collect();
    check(all.has_value(), "collect");
    co_return std::move(*all);
  }());
  to.run([&]() -> Task<void> {
    auto txn = co_await to.store->write_transaction(zelto::store_write_transaction_context::WriteTransactionContext(
        zelto::store_write_transaction_context::TxnOriginator::user()));
    check(txn.has_value(), "write transaction");
    auto c = zelto::lume_peer_store::traits::collection(*to.store, collection);
    check(c.has_value(), "collection");
    auto actor = co_await to.store->actor_id(*txn);
    check(actor.has_value(), "actor");
    auto prepared = co_await c->prepare_batched_write(*txn);
    check(prepared.has_value(), "prepare");
    zelto::lume_peer_store::collection::BatchedWriteState state;
    for (auto& d : docs) {
      auto w = co_await c->accumulate_write(*actor, std::move(d), nullptr, *txn, *prepared, state);
      check(w.has_value(), "accumulate");
    }
    auto f = co_await c->finish_batched_write(*prepared, state, *txn, true);
    check(f.has_value(), "finish");
    auto committed = co_await std::move(*txn).commit();
    check(committed.has_value(), "commit");
  }());
}

// Writes n documents on A in batches of at most 10,000.
void write_docs(ut::Side& a, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; k += 10'000) a.put_many("cars", "d", k, std::min<std::uint64_t>(10'000, n - k));
}

// Settles the pair as SessionPair::settle does, and gives the real time at which both loops were
// last found idle with nothing sent after: the quiet horizon that follows (ten virtual minutes of
// the stores' maintenance timers) proves that the sessions are done, it is not their work.
Clock::time_point settle_timed(Pair& p) {
  auto idle = [&] { return p.carrier->idle(); };
  auto sent = [&] { return p.carrier->counts(0).sent + p.carrier->counts(1).sent; };
  for (int round = 0; round < 1000; ++round) {
    check(p.pump.until(idle, std::chrono::hours(24), std::chrono::seconds(5), std::chrono::minutes(20)),
          "the sessions become idle");
    const auto idle_at = Clock::now();
    const auto before = sent();
    p.pump.pass(std::chrono::minutes(10));
    if (idle() && sent() == before) return idle_at;
  }
  check(false, "the sessions settle");
  return Clock::now();
}

// With ZELTO_BENCH_TRACE set, every message as a side sends or handles it, on stderr: real seconds
// since the connect and on the monotonic clock (to line up with `perf record -k CLOCK_MONOTONIC`),
// so that the phases of a sync (summaries, diffs, their acknowledgements) can be told apart.
void trace_messages(Pair& p, Clock::time_point t0) {
  p.carrier->on_step([t0](const Pair::Carrier::Step& s) {
    const auto now = Clock::now();
    std::fprintf(stderr, "trace %9.3f s (monotonic %.6f) side %d %s %s\n", seconds(now - t0),
                 seconds(now.time_since_epoch()), s.side, s.sent ? "sent" : "handled",
                 s.message.debug().substr(0, 160).c_str());
  });
}

// n documents written on A, then a session pair connected with `options` until both are idle:
// the real seconds, stored under `figure`.
void sync_documents(benchmark::State& state, std::uint64_t n, const mt::ConnectOptions& options,
                    const std::string& figure) {
  for (auto _ : state) {
    mt::VirtualPump pump;
    Pair p(pump);
    p.a.subscribe("cars");
    p.b.subscribe("cars");
    write_docs(p.a.side, n);
    const auto t0 = Clock::now();
    check(p.connect(options), "connect: " + p.connect_error);
    if (std::getenv("ZELTO_BENCH_TRACE") != nullptr) trace_messages(p, t0);
    const double secs = seconds(settle_timed(p) - t0);
    state.SetIterationTime(secs);
    figures()[figure] = secs;
    check(p.b.side.dump({"cars"})["cars"].size() == n, "every document reached B");
    state.counters["messages"] = static_cast<double>(p.carrier->counts(0).sent + p.carrier->counts(1).sent);
  }
}

void BM_SessionSync(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  sync_documents(state, n, {}, "session/" + std::to_string(n));
}

void BM_ProtocolSync(benchmark::State& state) {
  const auto version = zelto::sync_docs::protocol::protocol_version_from_number(static_cast<std::uint64_t>(state.range(0)));
  check(version.has_value(), "a protocol version");
  const auto n = static_cast<std::uint64_t>(state.range(1));
  mt::ConnectOptions o;
  o.version = *version;
  sync_documents(state, n, o, "protocol/" + std::to_string(state.range(0)) + "/" + std::to_string(n));
}

void BM_DirectCopy(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    ut::TwoSides s;
    write_docs(s.a, n);
    const auto t0 = Clock::now();
    direct_copy(s.a, s.b, "cars");
    const double secs = seconds(Clock::now() - t0);
    state.SetIterationTime(secs);
    figures()["copy/" + std::to_string(n)] = secs;
    check(s.b.dump({"cars"})["cars"].size() == n, "every document reached B");
  }
}

// One file of `total` bytes in A's blob store copied chunk by chunk into a file of B's with the
// reads and writes the two streams use, without the sessions around them; seconds per chunk.
double bare_chunk_copy(Pair& p, std::size_t chunk, std::size_t total) {
  std::vector<std::uint8_t> bytes(total);
  for (std::size_t i = 0; i < total; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);
  // Blob-store paths are relative to the store's working directory (the side's replication root).
  zelto::sync_docs::storage::UpdateFile from(*p.a.side.blob, "bench-from");
  zelto::sync_docs::storage::UpdateFile to(*p.b.side.blob, "bench-to");
  return p.pump.run([&]() -> Task<double> {
    auto w = co_await from.write_at(bytes, 0, false);
    check(w.has_value(), "source file");
    auto created = co_await to.create();
    check(created.has_value(), "target file");
    const auto t0 = Clock::now();
    std::size_t chunks = 0;
    for (std::size_t offset = 0; offset < total; offset += chunk, ++chunks) {
      const std::size_t len = std::min(chunk, total - offset);
      auto read = co_await p.a.side.blob->read_exact_at_vec(from.path(), offset, len);
      check(read.has_value(), "read");
      auto written = co_await to.write_at(*read, offset, false);
      check(written.has_value(), "append");
    }
    co_return seconds(Clock::now() - t0) / static_cast<double>(chunks);
  }());
}

void BM_PerMessage(benchmark::State& state) {
  const auto limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    mt::VirtualPump pump;
    Pair p(pump);
    p.a.subscribe("cars");
    p.b.subscribe("cars");
    mt::ConnectOptions o;
    o.size_limit = limit;
    check(p.connect(o), "connect: " + p.connect_error);
    check(p.settle(), "first settle");
    // Both loops run on the one test thread, so the sender's call for chunk k+1 overlaps the
    // receiver's for chunk k: the per-call times below overlap, and the figure compared with the
    // bare copy is the real time per chunk of each file's stream, from its first inner chunk sent
    // to its last inner chunk taken by B.
    struct Window {
      Clock::time_point first{};
      Clock::time_point last{};
      std::uint64_t chunks = 0;
    };
    std::map<std::uint64_t, Window> windows;
    p.carrier->on_step([&](const Pair::Carrier::Step& s) {
      const auto* u = s.message.get_if<zelto::sync_docs::message::UpdatePayload>();
      if (u == nullptr || u->offset() == 0 || u->offset() + u->data().size() >= u->total_size()) return;
      Window& w = windows[u->index().value()];
      if (s.sent && s.side == 0 && w.first == Clock::time_point{}) w.first = Clock::now();
      if (!s.sent && s.side == 1) {
        w.last = Clock::now();
        ++w.chunks;
      }
    });
    write_docs(p.a.side, 20'000);
    check(p.settle(std::chrono::hours(24)), "the sessions settle");
    const auto& a = p.carrier->counts(0);
    const auto& b = p.carrier->counts(1);
    check(a.mid_file_sends > 0 && b.mid_file_receives > 0, "files of more than one chunk");
    const double send = seconds(a.mid_file_send) / static_cast<double>(a.mid_file_sends);
    const double receive = seconds(b.mid_file_receive) / static_cast<double>(b.mid_file_receives);
    double streamed = 0;
    std::uint64_t chunks = 0;
    for (const auto& [index, w] : windows) {
      if (w.chunks == 0) continue;
      streamed += seconds(w.last - w.first);
      chunks += w.chunks;
    }
    check(chunks > 0, "inner chunks streamed");
    const double per_chunk = streamed / static_cast<double>(chunks);
    const double bare = bare_chunk_copy(p, zelto::sync_docs::session::message_budget(limit), 4 << 20);
    state.SetIterationTime(per_chunk);
    state.counters["stream_us"] = per_chunk * 1e6;
    state.counters["send_call_us"] = send * 1e6;
    state.counters["receive_call_us"] = receive * 1e6;
    state.counters["bare_copy_us"] = bare * 1e6;
    state.counters["chunks"] = static_cast<double>(chunks);
    figures()["message/" + std::to_string(limit)] = per_chunk;
    figures()["bare/" + std::to_string(limit)] = bare;
  }
}

std::size_t allocated_bytes() { return mallinfo2().uordblks; }
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void BM_IdleSessions(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    mt::VirtualPump pump;
    std::vector<std::unique_ptr<Pair>> pairs;
    malloc_trim(0);
    const std::size_t no_pairs = allocated_bytes();
    for (std::size_t i = 0; i < n; ++i) {
      pairs.push_back(std::make_unique<Pair>(pump));
      pairs.back()->a.subscribe("cars");
      pairs.back()->b.subscribe("cars");
      pairs.back()->a.side.put("cars", "one", R"({"v":1})");
    }
    malloc_trim(0);
    const std::size_t before = allocated_bytes();
    // The plain figure beside it: what the two open stores (and engines) of a pair hold already.
    const double stores_per_pair = static_cast<double>(before - no_pairs) / static_cast<double>(n);
    const std::size_t rss_before = resident_bytes();
    const auto t0 = Clock::now();
    for (auto& p : pairs) check(p->connect(), "connect: " + p->connect_error);
    for (auto& p : pairs) check(p->settle(), "settle");
    state.SetIterationTime(seconds(Clock::now() - t0));
    malloc_trim(0);
    const double per_pair = static_cast<double>(allocated_bytes() - before) / static_cast<double>(n);
    const double rss_per_pair = (static_cast<double>(resident_bytes()) - static_cast<double>(rss_before)) /
                                static_cast<double>(n);
    state.counters["bytes_per_pair"] = per_pair;
    state.counters["rss_per_pair"] = rss_per_pair;
    state.counters["stores_bytes_per_pair"] = stores_per_pair;
    figures()["idle_pair_bytes"] = per_pair;
    figures()["idle_pair_stores"] = stores_per_pair;
    figures()["idle_pair_rss"] = rss_per_pair;
  }
}

BENCHMARK(BM_SessionSync)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProtocolSync)
    ->Args({27, 10'000})
    ->Args({17, 10'000})
    ->Args({27, 100'000})
    ->Args({17, 100'000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectCopy)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerMessage)->Arg(1024)->Arg(4096)->Arg(16384)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_IdleSessions)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = figures();
  std::printf("\nratios (1 = as fast, or as small, as the plain operation)\n");
  for (int n : {1'000, 10'000, 100'000}) {
    const std::string k = std::to_string(n);
    if (f.count("session/" + k) && f.count("copy/" + k)) {
      std::printf("  session sync / direct copy, %6d documents: %.3f s / %.3f s = %.2f\n", n, f["session/" + k],
                  f["copy/" + k], f["session/" + k] / f["copy/" + k]);
    }
  }
  for (int n : {10'000, 100'000}) {
    const std::string old = "protocol/17/" + std::to_string(n);
    const std::string now = "protocol/27/" + std::to_string(n);
    if (f.count(old) && f.count(now)) {
      std::printf("  session sync at protocol 17 / at 27, %6d documents: %.3f s / %.3f s = %.2f\n", n, f[old], f[now],
                  f[old] / f[now]);
    }
  }
  for (int limit : {1024, 4096, 16384, 65536}) {
    const std::string l = std::to_string(limit);
    if (f.count("message/" + l) && f.count("bare/" + l)) {
      std::printf("  per inner chunk at %6d bytes: session stream %.1f us, bare copy %.1f us, ratio %.2f\n", limit,
                  f["message/" + l] * 1e6, f["bare/" + l] * 1e6, f["message/" + l] / f["bare/" + l]);
    }
  }
  if (f.count("idle_pair_bytes")) {
    std::printf("  idle session pair: %.0f bytes allocated (%.0f resident) beside %.0f for its open stores, ratio %.2f\n",
                f["idle_pair_bytes"], f["idle_pair_rss"], f["idle_pair_stores"],
                f["idle_pair_bytes"] / f["idle_pair_stores"]);
  }
  return 0;
}
