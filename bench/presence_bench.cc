// The presence graph built for a mesh of simulated peers: a few direct neighbours and N peers
// known from their multihop records, each record naming three neighbours, then written as JSON;
// and the local peer's own record with its connections' CBOR, as every keep-alive writes it.
#include <benchmark/benchmark.h>

#include <vector>

#include "presence/graph.h"
#include "presence/local/events.h"
#include "presence/multihop_record.h"

namespace {

using namespace zelto;
using namespace zelto::presence;

base::PeerPubkey key_of(std::uint32_t i) {
  std::vector<std::uint8_t> b(32, 0);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return base::PeerPubkey(b);
}

local::State state_with(std::uint32_t direct) {
  local::LocalPeer lp;
  lp.announce.device_name = "bench";
  lp.sdk_version = "4.0.0";
  auto me = key_of(0);
  lp.peer_key_watch = [me] { return me; };
  local::State s(std::move(lp), local::VersionRange{});
  for (std::uint32_t i = 1; i <= direct; ++i) {
    transports::RemoteHelloAnnounce a;
    a.network_id = transports::NetworkId{i};
    a.device_name = "peer";
    a.outer_protocol_version = '2';
    local::apply_event(s, local::PhyConnected{{1}, {static_cast<std::int64_t>(i)}, transports::LegacyTransport::Tcp, a,
                                              key_of(i), std::nullopt},
                       1);
    local::apply_event(s, local::VirtConnJoined{{1}, {static_cast<std::int64_t>(i)}, transports::LegacyTransport::Tcp, false},
                       1);
  }
  return s;
}

// Peers 1..n in a ring, each linked to the next two and the previous one.
std::vector<MultihopPeerV3> records(std::uint32_t n) {
  std::vector<MultihopPeerV3> out;
  for (std::uint32_t i = 1; i <= n; ++i) {
    MultihopPeerV3 r;
    r.peer_key = key_of(i);
    r.d = "peer";
    r.r = PeerVersionInfo{"4.0.0", '2', 13, 27};
    for (std::uint32_t step : {1u, 2u, n - 1}) {
      std::uint32_t j = (i - 1 + step) % n + 1;
      PeerConnections pc;
      pc.p = key_of(j);
      pc.slot(Slot::t) = ConnectionInfo{1, 2048, false};
      r.c.peers[j] = pc;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_GraphBuild(benchmark::State& st) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  auto s = state_with(4);
  auto docs = records(n);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto g = presence_graph(s, docs);
    auto json = g.to_json();
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  st.counters["remote_peers"] = static_cast<double>(presence_graph(s, docs).remote_peers.size());
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GraphBuild)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// One keep-alive write's payload: the record from the local state and its connections' CBOR.
// With the 30-second keep-alive every peer writes twice a minute, so N peers write 2N documents a
// minute into each replica of the collection.
void BM_KeepAliveUpdate(benchmark::State& st) {
  const auto n = static_cast<std::uint32_t>(st.range(0));
  auto s = state_with(n);
  std::size_t bytes = 0;
  for (auto _ : st) {
    auto u = multihop_update_from_state(s, 1000);
    auto cbor = u.c.as_cbor();
    bytes = cbor.size();
    benchmark::DoNotOptimize(cbor);
  }
  st.counters["connections_cbor_bytes"] = static_cast<double>(bytes);
  st.counters["mesh_writes_per_minute"] = 2.0 * n;
}
BENCHMARK(BM_KeepAliveUpdate)->Arg(5)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
