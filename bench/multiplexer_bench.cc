// Physical-connection frames of 32 KiB chunks encoded and decoded beside memcpy of the same bytes
// (compare bytes_per_second of Frame* with Memcpy), and a pair of multiplexers joined by one
// in-memory link moving whole messages of 1 KiB, 64 KiB and 1 MiB (frames through the codec both
// ways, statuses included).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "multiplexer/message.h"
#include "multiplexer/multiplexer.h"

namespace {

using namespace zelto::multiplexer;

Bytes payload(std::size_t n) {
  Bytes v(n);
  std::mt19937_64 rng(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

Chunk chunk32k() {
  Chunk c;
  c.message_index = 123456;
  c.data_offset = 65536;
  c.data = SharedBytes(payload(32768));
  return c;
}

void Memcpy(benchmark::State& state) {
  auto src = payload(32768);
  Bytes dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// The baseline of a decoder that hands out an owned copy: a fresh buffer per message.
void MemcpyAlloc(benchmark::State& state) {
  auto src = payload(32768);
  for (auto _ : state) {
    Bytes dst(src.begin(), src.end());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

// Into a fresh buffer per frame, as the message-pipe sink does.
void FrameEncode(benchmark::State& state) {
  const PhysicalConnMessage m = chunk32k();
  for (auto _ : state) {
    Bytes f = encode_frame(m);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32768));
}

// Appended to a write buffer that is reused, as the byte-stream sink does.
void FrameEncodeAppend(benchmark::State& state) {
  const PhysicalConnMessage m = chunk32k();
  Bytes out;
  out.reserve(40000);
  for (auto _ : state) {
    out.clear();
    (void)encode_to_writer(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32768));
}

void FrameDecode(benchmark::State& state) {
  const Bytes frame = encode_frame(chunk32k());
  for (auto _ : state) {
    auto m = decode_slice(frame);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32768));
}

// Two multiplexers over one large-chunk link; `state.range(0)` bytes per message, on one flow,
// each message queued when the previous one has been handed out.
void MuxPair(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const SharedBytes message(payload(size));
  Multiplexer a("b", nullptr), b("a", nullptr);
  const PhyId link{1};
  for (Multiplexer* m : {&a, &b}) {
    m->phy_added(link, PhyConnInfo{1, true}, LegacyTransport::Tcp);
    m->phy_ready_to_send(link);
    m->add_flow(1);
  }
  std::deque<Bytes> ab, ba;
  std::uint64_t delivered = 0;
  std::uint64_t token = 0;
  std::uint64_t chunks_sent = 0;
  bool flow_idle = true;
  auto feed = [&] {
    if (flow_idle && a.in_flight() * size < (8u << 20)) {
      flow_idle = false;
      a.send_on_flow(1, 2, token++, message);
    }
  };
  feed();
  auto pump = [&](Multiplexer& m, std::deque<Bytes>& out, bool sender) {
    for (;;) {
      MultiplexerAction act = m.run();
      if (std::holds_alternative<MultiplexerAction::Idle>(act.v)) return;
      if (auto* c = std::get_if<MultiplexerAction::SendChunk>(&act.v)) {
        ++chunks_sent;
        out.push_back(encode_frame(c->chunk));
        m.phy_ready_to_send(link);
      } else if (auto* s = std::get_if<MultiplexerAction::SendStatus>(&act.v)) {
        out.push_back(encode_frame(s->status));
        m.phy_ready_to_send(link);
      } else if (std::holds_alternative<MultiplexerAction::DeliverMessage>(act.v)) {
        ++delivered;
      } else if (sender && std::holds_alternative<MultiplexerAction::MessageSent>(act.v)) {
        // The next message as soon as the previous one is handed out, up to 8 MiB unacknowledged
        // (flow credits bound a real channel the same way); else once acknowledgements free room.
        flow_idle = true;
        feed();
      } else if (sender && std::holds_alternative<MultiplexerAction::MessageAcked>(act.v)) {
        feed();
      }
    }
  };
  // The receiving side takes one frame at a time and runs its multiplexer after each, as the
  // physical connection's ingress permit makes it do.
  auto carry = [&](std::deque<Bytes>& in, Multiplexer& m, std::deque<Bytes>& back, bool sender) {
    while (!in.empty()) {
      auto msg = decode_slice(in.front());
      in.pop_front();
      if (!msg) {
        state.SkipWithError("decode failed");
        return;
      }
      if (auto* c = std::get_if<Chunk>(&msg->first)) {
        if (!m.phy_received_chunk(link, *c)) {
          state.SkipWithError("a receive limit was hit");
          return;
        }
      }
      if (auto* s = std::get_if<Status>(&msg->first)) m.phy_received_status(link, *s);
      pump(m, back, sender);
    }
  };
  std::uint64_t start = 0;
  const std::uint64_t before = delivered;
  for (auto _ : state) {
    start = delivered;
    for (int spins = 0; delivered == start; ++spins) {
      pump(a, ab, true);
      carry(ab, b, ba, false);
      carry(ba, a, ab, true);
      if (state.error_occurred()) break;
      if (spins == 1000) {
        state.SkipWithError("the pair stalled");
        break;
      }
    }
  }
  // An iteration ends once at least one message arrived; count what did arrive.
  state.SetBytesProcessed(static_cast<std::int64_t>((delivered - before) * size));
  state.counters["messages"] = benchmark::Counter(static_cast<double>(delivered - before));
  state.counters["chunks_per_message"] =
      benchmark::Counter(static_cast<double>(chunks_sent) / static_cast<double>(std::max<std::uint64_t>(delivered, 1)));
}

BENCHMARK(Memcpy);
BENCHMARK(MemcpyAlloc);
BENCHMARK(FrameEncode);
BENCHMARK(FrameEncodeAppend);
BENCHMARK(FrameDecode);
BENCHMARK(MuxPair)->Arg(1024)->Arg(65536)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
