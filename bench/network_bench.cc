// Two instances over loopback TCP beside the bare library on the same loopback, measured in the
// same run so that the ratios hold on any machine:
//   - ChannelThroughput: one service channel between the two instances (TLS, framing,
//     multiplexing, flow credits, the channel layer) beside one bare TLS 1.3 link carrying the
//     same number of bytes in writes of the payload's size (goal: at least 0.7x the bare bandwidth
//     for 256 KiB payloads, 0.5x for 1 KiB payloads), with the bytes each side copied in user space
//     per payload byte (copies_send, copies_receive: the layers' copies and the TLS session's);
//     each instance runs on a runtime of its own, as on two hosts, and both sides of both
//     measurements send slices of one pre-generated buffer and compare what they receive with it;
//   - ConnectionSetup: from the connect to both ends holding the virtual connection (TCP connect,
//     TLS, mesh hello, physical handshake, peer authentication, attachment) beside a bare mutually
//     authenticated TLS 1.3 handshake with one byte each way (goal: at most 2x its time);
//   - IdleConnectionMemory: the heap each idle physical connection holds, both ends counted
//     (goal: at most 256 KiB).
// Each reports its figure, the bare figure and the ratio as counters; the bare ones also run on
// their own (RawTlsBandwidth, BareTlsHandshake). Run on cores of their own (taskset -c 0-3).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bare_tls.h"
#include "multiplexer/copies.h"
#include "network/peers.h"
#include "runtime/runtime.h"
#include "transports/tls/session.h"

namespace {

using namespace zelto;
using network_testing::IdentityKind;
using network_testing::Peer;
using network_testing::PeerConfig;

constexpr std::size_t kMiB = 1024 * 1024;

runtime::Runtime make_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(o);
  if (!rt) bench::bench_fail("runtime");
  return std::move(*rt);
}

template <class T>
T wait(runtime::Runtime& rt, runtime::Task<T> task) {
  auto h = rt.handle().spawn("network_bench", std::move(task));
  auto r = h.blocking_join();
  if (!r) bench::bench_fail("a task of the benchmark");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Whether `condition` holds within `limit`, asked every 200 µs.
template <class Condition>
bool within(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return condition();
}

// Two fresh instances of one shared-key application, the second listening on loopback, each on a
// runtime of its own as two hosts would have.
struct Instances {
  Instances() {
    std::filesystem::create_directories(root);
    PeerConfig ca;
    ca.kind = IdentityKind::SharedKey;
    ca.shared_key = network_testing::new_shared_key();
    ca.device_name = "a";
    ca.dir = root / "a";
    PeerConfig cb = ca;
    cb.device_name = "b";
    cb.dir = root / "b";
    std::filesystem::create_directories(ca.dir);
    std::filesystem::create_directories(cb.dir);
    a = wait(rt_a, Peer::open(rt_a.handle(), ca));
    b = wait(rt_b, Peer::open(rt_b.handle(), cb));
    b_at = wait(rt_b, b->listen());
  }
  ~Instances() {
    wait(rt_a, a->shutdown());
    wait(rt_b, b->shutdown());
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  bool attached() { return wait(rt_a, a->virtual_conn(b->key())) && wait(rt_b, b->virtual_conn(a->key())); }
  // Connects once and waits for both ends' virtual connection.
  void connect() {
    a->add_peer(b_at, b->discovery_announce());
    if (!within([&] { return wait(rt_a, a->connect_all()) > 0; })) bench::bench_fail("no peer to connect to");
    if (!within([&] { return attached(); })) bench::bench_fail("the instances never connected");
  }

  runtime::Runtime rt_a = make_runtime();
  runtime::Runtime rt_b = make_runtime();
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("zelto-network-bench-" + std::to_string(::getpid()) + "-" +
                                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::unique_ptr<Peer> a;
  std::unique_ptr<Peer> b;
  boost::asio::ip::tcp::endpoint b_at;
};

// What both sides of a throughput measurement send: payload `i` of the stream is the slice at
// `offset(i)` of one buffer generated once, so that the sender spends nothing making bytes and the
// receiver checks each payload with one compare against the same slice. The buffer is larger than
// a cache and the offsets step through it, so a reordered, lost or repeated payload fails the
// compare.
struct PayloadSource {
  explicit PayloadSource(std::size_t payload) : payload(payload) {
    std::vector<std::uint8_t> bytes(kSpan + payload);
    std::uint64_t x = 0x243f6a8885a308d3ull;
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, std::min<std::size_t>(8, bytes.size() - i));
    }
    buffer = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  }
  // Odd steps of 8 bytes modulo the span visit different offsets for many payloads in a row.
  std::size_t offset(std::uint64_t i) const { return static_cast<std::size_t>((i * (payload + 8)) % kSpan); }
  channels::SharedBytes at(std::uint64_t i) const { return channels::SharedBytes(buffer, offset(i), payload); }
  bool matches(std::uint64_t i, std::span<const std::uint8_t> got) const {
    return got.size() == payload && std::memcmp(got.data(), buffer->data() + offset(i), payload) == 0;
  }

  static constexpr std::size_t kSpan = 16 * kMiB;
  std::size_t payload;
  std::shared_ptr<const std::vector<std::uint8_t>> buffer;
};

runtime::Task<bool> send_payloads(channels::Channel& channel, const PayloadSource& source, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!co_await channel.ready()) co_return false;
    if (!channel.start_send(source.at(i))) co_return false;
  }
  co_return co_await channel.flush();
}

// The payloads that arrived in order and equal to what was sent, until the first that did not.
runtime::Task<std::uint64_t> receive_payloads(channels::Channel& channel, const PayloadSource& source,
                                              std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto in = co_await channel.next();
    if (!in || !source.matches(i, in->data.span())) co_return i;
  }
  co_return count;
}

void BM_RawTlsBandwidth(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) * kMiB;
  for (auto _ : state) state.SetIterationTime(static_cast<double>(total) / bench::raw_tls_bandwidth(total, 256 * 1024));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_RawTlsBandwidth)->Arg(256)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareTlsHandshake(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(bench::bare_handshake_seconds(1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTlsHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

// `range(0)` MiB through one channel per iteration, in payloads of `range(1)` KiB; the bare link
// carries the same payloads in writes of the same size right after, every iteration, and its
// reader checks them as the channel's receiver does.
void BM_ChannelThroughput(benchmark::State& state) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * kMiB;
  const std::size_t payload = static_cast<std::size_t>(state.range(1)) * 1024;
  const std::uint64_t count = total / payload;
  const PayloadSource source(payload);
  Instances pair;
  pair.connect();
  auto opened = wait(pair.rt_a, pair.a->channels()->open_channel(network_testing::kTestServiceId, pair.b->key()));
  if (!opened) bench::bench_fail("open: " + opened.error().debug());
  auto theirs = wait(pair.rt_b, pair.b->service()->next());
  if (!theirs) bench::bench_fail("the service got no channel");
  channels::Channel mine = std::move(*opened);
  double ours = 0;
  double bare = 0;
  // The bytes copied on each side (the layers' own copies and the TLS session's), over the
  // payload bytes: the copies of a payload byte on its way to the socket and from it.
  const auto copies = [] {
    const auto tls = transports::tls::session_copies();
    return std::pair{multiplexer::copied_bytes(multiplexer::CopyDirection::Send) + tls.sent,
                     multiplexer::copied_bytes(multiplexer::CopyDirection::Receive) + tls.received};
  };
  const auto copies_before = copies();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = pair.rt_a.handle().spawn("send", send_payloads(mine, source, count));
    const auto got = wait(pair.rt_b, receive_payloads(*theirs, source, count));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (got != count) bench::bench_fail("payload " + std::to_string(got) + " was lost or changed");
    if (auto s = sent.blocking_join(); !s || !*s) bench::bench_fail("the channel closed while sending");
    state.SetIterationTime(took.count());
    ours += took.count();
    state.PauseTiming();
    bare += static_cast<double>(total) / bench::raw_tls_bandwidth_checked(total, payload, [&source](std::uint64_t i) {
              return source.buffer->data() + source.offset(i);
            });
    state.ResumeTiming();
  }
  const auto copies_after = copies();
  const double n = static_cast<double>(state.iterations());
  const double moved = n * static_cast<double>(total);
  state.counters["copies_send"] = static_cast<double>(copies_after.first - copies_before.first) / moved;
  // The encoder writes into the message's buffer and the chunks go to the stream by a vectored
  // write, so a large payload is copied by the compressor, by the cipher into the TLS session's
  // buffer and out of that buffer for the socket, and nowhere else.
  if (payload >= 64 * 1024 && state.counters["copies_send"] > 3.05) {
    bench::bench_fail("a payload is copied more than three times on its way to the socket");
  }
  state.counters["copies_receive"] = static_cast<double>(copies_after.second - copies_before.second) / moved;
  // The link reads into the TLS session's buffer, the cipher decrypts into a shared block the
  // chunks are views of, and the decoder reads across those chunks into the payload: three.
  if (payload >= 64 * 1024 && state.counters["copies_receive"] > 3.05) {
    bench::bench_fail("a payload is copied more than three times on its way from the socket");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["channel_MiBps"] = static_cast<double>(total) / kMiB / (ours / n);
  state.counters["bare_tls_MiBps"] = static_cast<double>(total) / kMiB / (bare / n);
  state.counters["ratio_to_bare"] = bare / ours;
  state.SetLabel(payload >= 64 * 1024 ? "goal: ratio_to_bare >= 0.7" : "goal: ratio_to_bare >= 0.5");
}
BENCHMARK(BM_ChannelThroughput)
    ->Args({256, 256})
    ->Args({256, 64})
    ->Args({32, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

void BM_ConnectionSetup(benchmark::State& state) {
  double ours = 0;
  double bare = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<Instances>();
    pair->a->add_peer(pair->b_at, pair->b->discovery_announce());
    // The transport reports the peer to its manager in its own task.
    if (!within([&] { return wait(pair->rt_a, pair->a->connectable()) > 0; })) {
      bench::bench_fail("the peer never appeared");
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (wait(pair->rt_a, pair->a->connect_all()) != 1) bench::bench_fail("connect");
    if (!within([&] { return pair->attached(); })) bench::bench_fail("the instances never connected");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    ours += took.count();
    state.PauseTiming();
    bare += bench::bare_handshake_seconds(1);
    pair.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["setup_us"] = ours / n * 1e6;
  state.counters["bare_handshake_us"] = bare / n * 1e6;
  state.counters["ratio_to_bare"] = ours / bare;
  state.SetLabel("goal: ratio_to_bare <= 2");
}
BENCHMARK(BM_ConnectionSetup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

// Bytes the allocator has handed out: the heap's chunks and the blocks it mapped on their own (a block
// at or above the mapping threshold, 128 KiB at first, is not in `uordblks`; the threshold rises once
// such a block is freed, so the same allocation lands in either field depending on what ran before).
std::size_t heap_in_use() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// `range(0)` idle physical connections from one instance to the other (each peer entry its own
// connection, all joining the one virtual connection, within the TCP transport's default limit of
// six inbound connections); the heap in use before and after, both ends in this process.
void BM_IdleConnectionMemory(benchmark::State& state) {
  const auto links = static_cast<std::size_t>(state.range(0));
  double per_connection = 0;
  for (auto _ : state) {
    Instances pair;
    pair.connect();
    // A channel, as a live virtual connection has (without one its watchdog ends it).
    auto opened = wait(pair.rt_a, pair.a->channels()->open_channel(network_testing::kTestServiceId, pair.b->key()));
    if (!opened) bench::bench_fail("open: " + opened.error().debug());
    auto theirs = wait(pair.rt_b, pair.b->service()->next());
    // Settle: every task of the first connection has run, its buffers are at their idle size.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = heap_in_use();
    // A few at a time, as links come and go in a mesh rather than all in one burst.
    for (std::size_t i = 0; i < links; ++i) {
      pair.a->add_peer(pair.b_at, "idle-" + std::to_string(i));
      if (!within([&] { return wait(pair.rt_a, pair.a->connectable()) > 0; })) bench::bench_fail("the link never appeared");
      if (wait(pair.rt_a, pair.a->connect_all()) != 1) bench::bench_fail("connect");
      if (!within([&] { return wait(pair.rt_a, pair.a->established()) == i + 2 && wait(pair.rt_b, pair.b->established()) == i + 2; })) {
        bench::bench_fail("a link was not established");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto after = heap_in_use();
    per_connection = (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(links);
  }
  state.counters["bytes_per_connection"] = per_connection;
  state.counters["bytes_per_end"] = per_connection / 2;
  state.counters["ratio_to_goal"] = per_connection / (256.0 * 1024);
  state.SetLabel("goal: bytes_per_connection <= 256 KiB (ratio_to_goal <= 1)");
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
