// The multicast search under a flood of distinct announces, beside the same search with its bounds
// lifted (the baseline: what an unbounded table costs). Each iteration hands the search one
// advertisement of a new announce from a new source address, as a stranger on the link could.
// Counters: peers and sources the search holds at the end (bounded: at most the table's and the
// source list's caps), and reports made to the manager.
//   Flood_Bounded   - default limits (256 peers, 1024 sources)
//   Flood_Unbounded - limits lifted: the table grows with the flood
//   Decode          - one datagram decoded, for scale
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "discovery_multicast/protocol.h"
#include "discovery_multicast/search.h"
#include "runtime/runtime.h"
#include "transports/announce/announce.h"
#include "transport_tcp/services.h"
#include "utils/task_executor.h"

namespace {

namespace dm = zelto::discovery_multicast;
namespace zr = zelto::runtime;
namespace zt = zelto::transports;

class CountingManager final : public zt::TransportManager {
 public:
  zt::TransportId transport_id() const override { return zt::TransportId{9}; }
  zt::LegacyTransport legacy_type() const override { return zt::LegacyTransport::Tcp; }
  void peer_appeared(zt::BoxedRemotePeer) override { reports.fetch_add(1, std::memory_order_relaxed); }
  void peer_refreshed(zt::BoxedRemotePeer) override {}
  bool is_peer_discovered(zt::ConnectionId) const override { return false; }
  void peer_disappeared(zt::ConnectionId) override {}
  std::expected<void, zt::ManagerConnectError> connect_to_peer(zt::ConnectionId) override { return {}; }
  void on_connection_ready(zt::PeerConnection) override {}
  std::expected<void, zt::NoSuchEstablishedConnection> terminate_connection(zt::ConnectionId) override { return {}; }
  void inform_incoming_l2(zt::IncomingL2Link) override {}
  bool is_connection_tracked(zt::ConnectionId) const override { return false; }
  std::atomic<std::uint64_t> reports{0};
};

struct Env {
  zr::Runtime rt = [] {
    zr::RuntimeOptions o;
    o.worker_threads = 1;
    return std::move(*zr::Runtime::create(o));
  }();
  zelto::utils::TaskExecutor executor{rt.handle()};
  zelto::service_registry::ServiceRegistry registry;
  CountingManager* manager = nullptr;
  zelto::transport_tcp::SharedTransportManager shared;

  Env() {
    auto file = std::make_shared<zelto::configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), zelto::configuration::PersistableFileLayer::Map{}, 2);
    (void)registry.register_service(zelto::configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(executor);
    (void)registry.register_service(zelto::utils::TransportIdCounter());
    auto owned = std::make_unique<CountingManager>();
    manager = owned.get();
    shared = std::make_shared<zelto::transport_tcp::LockedTransportManager>(std::move(owned));
  }
};

std::string announce_of(std::uint32_t network) {
  zt::LocalDiscoveryAnnounce a;
  a.network_id = zt::NetworkId{network};
  return a.display();
}

boost::asio::ip::address source_of(std::uint32_t i) {
  return boost::asio::ip::address_v4(0x0A000000u | (i & 0x00FFFFFFu));
}

void flood(benchmark::State& state, dm::search::SearchLimits limits) {
  Env env;
  zt::LocalDiscoveryAnnounce local;
  local.network_id = zt::NetworkId{1};
  // Announces and sources made beforehand: the loop measures the search alone.
  const std::size_t distinct = 10000;
  std::vector<dm::protocol::IncomingMessage> messages;
  messages.reserve(distinct);
  for (std::uint32_t i = 0; i < distinct; ++i) {
    messages.push_back(dm::protocol::IncomingMessage{
        boost::asio::ip::udp::endpoint(source_of(i + 2), 5000),
        dm::protocol::MulticastMessage{dm::protocol::ActiveMessage{"app", 0, announce_of(i + 2), 4040, 3000}}});
  }
  std::size_t peers = 0;
  std::size_t sources = 0;
  env.rt.handle().block_on([&]() -> zr::Task<void> {
    dm::search::PeerSearch search(dm::search::SearchConfig{"app", 0, local, env.shared, zt::TransportId{9}, nullptr,
                                                           env.registry, limits});
    std::size_t i = 0;
    for (auto _ : state) {
      co_await search.on_message(messages[i]);
      if (++i == distinct) i = 0;
    }
    peers = search.peer_count();
    sources = search.source_count();
  }());
  state.counters["peers_held"] = static_cast<double>(peers);
  state.counters["sources_held"] = static_cast<double>(sources);
  state.counters["reports"] = static_cast<double>(env.manager->reports.load());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kb"] = static_cast<double>(usage.ru_maxrss);
  state.SetItemsProcessed(state.iterations());
}

void Flood_Bounded(benchmark::State& state) { flood(state, dm::search::SearchLimits{}); }

void Flood_Unbounded(benchmark::State& state) {
  dm::search::SearchLimits open;
  open.max_peers = std::numeric_limits<std::size_t>::max();
  open.max_addresses = std::numeric_limits<std::size_t>::max();
  open.max_sources = std::numeric_limits<std::size_t>::max();
  flood(state, open);
}

void Decode(benchmark::State& state) {
  const auto bytes = dm::protocol::MulticastMessage{dm::protocol::ActiveMessage{"app", 0, announce_of(7), 4040, 3000}}
                         .serialize();
  for (auto _ : state) benchmark::DoNotOptimize(dm::protocol::MulticastMessage::decode(bytes));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Flood_Bounded)->Iterations(10000);
BENCHMARK(Flood_Unbounded)->Iterations(10000);
BENCHMARK(Decode);

}  // namespace

BENCHMARK_MAIN();
