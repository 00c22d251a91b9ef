// One channel between two instances' virtual-connection protocols joined by an in-memory link:
// messages of 1 KiB, 64 KiB and 1 MiB go from one service to the other through both channel
// layers and multiplexers (credits, compression framing, chunking, statuses and flush reports
// included). Beside it, in the same run, the same bytes through an in-memory pipe on the same
// runtime (one copy per message, as a link that copies would make) and a bare memcpy.
// The counters x_pipe and x_memcpy are the channel's rate divided by each baseline's.
//
// Everything runs on one thread on a frozen virtual clock, so what is measured is the CPU cost of
// the protocol itself, without a socket or a thread hand-over.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "channels/repo.h"
#include "channels/service.h"
#include "channels/shared_bytes.h"
#include "channels/virt_protocol.h"
#include "runtime/channel.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace {

using namespace zelto;
using namespace zelto::channels;
using namespace std::chrono_literals;
using multiplexer::ActivePhyHandle;
using multiplexer::ChunkReceived;
using multiplexer::Flushed;
using multiplexer::LegacyTransport;
using multiplexer::PeerId;
using multiplexer::PhyAction;
using multiplexer::PhyAdded;
using multiplexer::PhyId;
using multiplexer::StatusReceived;
using multiplexer::Unit;
using multiplexer::VirtEvent;
using multiplexer::VirtualConn;

base::PeerPubkey key_of(std::uint8_t b) { return base::PeerPubkey(std::vector<std::uint8_t>(33, b)); }

auth::identity_data::IdentityData identity_of(const base::PeerPubkey& key) {
  auth::identity_data::IdentityDataFields f;
  f.app_name = "app";
  f.site_id = 7;
  f.pk = key;
  return auth::identity_data::IdentityData(std::move(f));
}

struct KeepingService final : Service {
  std::vector<Channel> channels;
  void channel_opened(Channel channel) override { channels.push_back(std::move(channel)); }
};

SharedBytes payload(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 rng(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return SharedBytes(std::move(v));
}

struct End {
  std::shared_ptr<ChannelRepo> repo;
  std::shared_ptr<VirtualConn> conn;
  std::optional<runtime::oneshot::Sender<Unit>> repo_trigger;
  std::unique_ptr<multiplexer::VirtProtocol> protocol;
  runtime::JoinHandle<VirtEnd> task;
};

// Two connected ends with one channel open from `a` to `b`'s service.
class Pair {
 public:
  Pair() {
    start(a_, key_of(2));
    start(b_, key_of(1));
    link(a_, attach(a_), b_);
    link(b_, attach(b_), a_);
    auto opening = vt_.spawn("open", a_.repo->open_channel(kBlobServiceId, key_of(2)));
    vt_.run_until_idle();
    auto opened = opening.blocking_join();
    if (!opened || !*opened || service_->channels.size() != 1) std::abort();
    mine_.emplace(std::move(**opened));
  }
  ~Pair() {
    for (End* e : {&a_, &b_}) {
      e->conn->local_shutdown();
      vt_.run_until_idle();
    }
    for (auto& h : pumps_) h.abort();
    vt_.run_until_idle();
  }

  // Sends `count` copies of `message` from a to b; false when not all arrived.
  bool move(const SharedBytes& message, int count) {
    auto sender = [](Channel& ch, SharedBytes m, int count) -> runtime::Task<bool> {
      for (int i = 0; i < count; ++i)
        if (!co_await ch.send(m)) co_return false;
      co_return true;
    };
    auto receiver = [](Channel& ch, int count) -> runtime::Task<std::size_t> {
      std::size_t bytes = 0;
      for (int i = 0; i < count; ++i) {
        auto in = co_await ch.next();
        if (!in) co_return bytes;
        bytes += in->data.size();
      }
      co_return bytes;
    };
    auto s = vt_.spawn("send", sender(*mine_, message, count));
    auto r = vt_.spawn("recv", receiver(service_->channels[0], count));
    vt_.run_until_idle();
    if (!r.is_finished() || !s.is_finished()) return false;
    auto got = r.blocking_join();
    return got && *got == message.size() * static_cast<std::size_t>(count);
  }

  // The same bytes through an in-memory pipe on the same runtime, one copy per message.
  bool pipe(const SharedBytes& message, int count) {
    auto [tx, rx] = runtime::mpsc::channel<SharedBytes>(4);
    auto sender = [](runtime::mpsc::Sender<SharedBytes> tx, SharedBytes m, int count) -> runtime::Task<bool> {
      for (int i = 0; i < count; ++i)
        if (!co_await tx.send(copy_of(m.span()))) co_return false;
      co_return true;
    };
    auto receiver = [](runtime::mpsc::Receiver<SharedBytes> rx, int count) -> runtime::Task<std::size_t> {
      std::size_t bytes = 0;
      for (int i = 0; i < count; ++i) {
        auto in = co_await rx.recv();
        if (!in) co_return bytes;
        bytes += in->size();
      }
      co_return bytes;
    };
    auto s = vt_.spawn("send", sender(std::move(tx), message, count));
    auto r = vt_.spawn("recv", receiver(std::move(rx), count));
    vt_.run_until_idle();
    auto got = r.blocking_join();
    return got && *got == message.size() * static_cast<std::size_t>(count);
  }

 private:
  void start(End& e, const base::PeerPubkey& remote) {
    e.repo = ChannelRepo::create(utils::TaskExecutor(vt_.handle()));
    e.repo->register_service(kBlobServiceId, service_);
    ChannelVirtAcceptor acceptor(e.repo, 100s);
    e.protocol = vt_.run(acceptor.accept("app", 15, {3, 2}));
    auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
    auto [local_tx, local_rx] = runtime::oneshot::channel<Unit>();
    auto [repo_tx, repo_rx] = runtime::oneshot::channel<Unit>();
    e.conn =
        std::make_shared<VirtualConn>(1, 2, 15, std::vector<std::uint8_t>{}, std::move(cmd_tx), std::move(local_tx));
    e.repo_trigger.emplace(std::move(repo_tx));
    multiplexer::VirtTaskParts parts{e.conn, std::move(cmd_rx), std::move(local_rx), std::move(repo_rx), nullptr,
                                     "app",  PeerId{remote},    identity_of(remote)};
    auto* proto = static_cast<ChannelVirtProtocol*>(e.protocol.get());
    e.task = vt_.spawn("virtual_connection", proto->run(std::move(parts)));
    vt_.run_until_idle();
  }

  runtime::mpsc::Receiver<PhyAction> attach(End& e) {
    auto [tx, rx] = runtime::mpsc::channel<PhyAction>(8);
    (void)e.conn->commands.try_send(PhyAdded{ActivePhyHandle{std::move(tx), PhyId{1}, LegacyTransport::Tcp, {}, false, false}});
    (void)e.conn->commands.try_send(Flushed{PhyId{1}});
    vt_.run_until_idle();
    return std::move(rx);
  }

  // What `from` writes goes to `to` as received on its link 1, each write then reported flushed.
  void link(End& from, runtime::mpsc::Receiver<PhyAction> actions, End& to) {
    auto carry = [](runtime::mpsc::Receiver<PhyAction> rx, std::shared_ptr<VirtualConn> src,
                    std::shared_ptr<VirtualConn> dst) -> runtime::Task<void> {
      for (;;) {
        auto a = co_await rx.recv();
        if (!a) co_return;
        auto permit = co_await dst->ingress_limiter->acquire();
        if (!permit) co_return;
        VirtEvent ev =
            std::holds_alternative<multiplexer::Chunk>(a->message)
                ? VirtEvent{ChunkReceived{PhyId{1}, std::get<multiplexer::Chunk>(a->message), std::move(*permit)}}
                : VirtEvent{StatusReceived{PhyId{1}, std::get<multiplexer::Status>(a->message), std::move(*permit)}};
        (void)dst->commands.try_send(std::move(ev));
        (void)src->commands.try_send(VirtEvent{Flushed{PhyId{1}}});
      }
    };
    pumps_.push_back(vt_.spawn("pump", carry(std::move(actions), from.conn, to.conn)));
  }

  time::VirtualTime vt_;
  std::shared_ptr<KeepingService> service_ = std::make_shared<KeepingService>();
  End a_;
  End b_;
  std::optional<Channel> mine_;
  std::vector<runtime::JoinHandle<void>> pumps_;
};

// Seconds per message of a bare memcpy of `message` into a fresh buffer.
double memcpy_seconds(const SharedBytes& message, int count) {
  auto src = message.span();
  std::vector<std::uint8_t> dst(src.size());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / count;
}

// Each iteration moves a batch of messages; the batch is about 8 MiB.
void ChannelThroughput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int batch = static_cast<int>(std::max<std::size_t>(1, (8u << 20) / size));
  const auto message = payload(size);
  Pair pair;
  double channel_s = 0, pipe_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!pair.move(message, batch)) {
      state.SkipWithError("the channel did not carry every message");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    if (!pair.pipe(message, batch)) {
      state.SkipWithError("the pipe did not carry every message");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    channel_s += std::chrono::duration<double>(t1 - t0).count();
    pipe_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto messages = static_cast<double>(state.iterations()) * batch;
  const double memcpy_s = memcpy_seconds(message, 64 * batch) * messages;
  state.SetBytesProcessed(static_cast<std::int64_t>(messages * static_cast<double>(size)));
  state.counters["pipe_MBps"] = messages * static_cast<double>(size) / pipe_s / 1e6;
  state.counters["x_pipe"] = pipe_s / channel_s;
  state.counters["x_memcpy"] = memcpy_s / channel_s;
}
BENCHMARK(ChannelThroughput)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
