// Datagrams per second through two UDP transports on loopback (one sends through its loopback
// interface's worker, the other hands what arrives to a router sink), beside a bare pair of UDP
// sockets carrying the same datagrams, measured in the same run so that the ratio holds on any
// machine (goal: at least 0.5x). Both sides keep at most a window of datagrams in flight, so
// that neither measures how fast the kernel drops an overfull socket buffer.
// Counters: transport_dps, raw_dps, ratio, and the datagrams each lost (given up on after a
// stall).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "ip_router/interface.h"
#include "runtime/runtime.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transport_udp/transport.h"
#include "transports/overlay/overlay_address.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace {

using namespace zelto;
using namespace zelto::transport_udp;
using Clock = std::chrono::steady_clock;

// The IPv6 header built in overlay_packet adds 40 bytes, so one packet is 1,240 bytes, and the raw
// side sends datagrams of that same size.
constexpr std::size_t kPayload = 1200;
constexpr std::uint64_t kWindow = 64;
constexpr auto kStall = std::chrono::milliseconds(50);

// Leaves through std::exit, which does not unwind the stack: the destructors of a Side or RawPair
// under construction do not run, so a failed setup may leave its threads running up to this point.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "transport_udp_bench: %s\n", what);
  std::exit(1);
}

// The interfaces report the neighbour they learn to a manager; this one only keeps it.
class KeepingManager final : public transports::TransportManager {
 public:
  transports::TransportId transport_id() const override { return transports::TransportId{1}; }
  transports::LegacyTransport legacy_type() const override { return transports::LegacyTransport::Udp; }
  void peer_appeared(transports::BoxedRemotePeer peer) override { peers.push_back(std::move(peer)); }
  void peer_refreshed(transports::BoxedRemotePeer) override {}
  bool is_peer_discovered(transports::ConnectionId) const override { return false; }
  void peer_disappeared(transports::ConnectionId) override {}
  // Reports success without connecting anything. The other answers are constants too, so the
  // transport's calls change nothing here except the list of peers.
  std::expected<void, transports::ManagerConnectError> connect_to_peer(transports::ConnectionId) override { return {}; }
  void on_connection_ready(transports::PeerConnection) override {}
  std::expected<void, transports::NoSuchEstablishedConnection> terminate_connection(transports::ConnectionId) override {
    return {};
  }
  void inform_incoming_l2(transports::IncomingL2Link) override {}
  bool is_connection_tracked(transports::ConnectionId) const override { return false; }
  std::vector<transports::BoxedRemotePeer> peers;
};

// One end of the transport path: a runtime with a single worker thread, a UDP transport, its
// loopback interface and a task counting what that interface delivers. The constructor returns
// only once the loopback interface is found and the counting task is spawned; otherwise the
// process exits.
struct Side {
  explicit Side(std::uint32_t network_id) : rt(std::move(*runtime::Runtime::create(options()))) {
    zelto::utils::TaskExecutor executor(rt.handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    (void)registry.register_service(configuration::ParameterStore::create(executor, {file}, file));
    (void)registry.register_service(executor);
    (void)registry.register_service(zelto::utils::TransportIdCounter());
    (void)registry.get<configuration::ParameterStore>()->set<std::uint16_t>("transports_udp_port", 0);
    // The port parameter has been set to 0 before this call, so two sides in one process do not
    // compete for a fixed port. The port really in use is read later through transport->port().
    // The discovery slot gets the receiving half of a watch channel that holds an empty weak
    // manager.
    auto created = create_udp_transport(
        network_id,
        UdpTransportManagers{manager, manager,
                             runtime::watch::channel<WeakDiscoveryManager>(WeakDiscoveryManager()).second, manager},
        registry);
    if (!created) fail("create_udp_transport");
    transport.emplace(std::move(*created));
    events.emplace(std::move(*transport->take_interface_events()));
    const std::uint32_t lo = ::if_nametoindex("lo");
    // Interfaces arrive as events, so each round requests an update, waits for it to be done and
    // then drains the queued events looking for the index of "lo". The loop ends as soon as a
    // round has found it, and after 200 rounds without it the setup gives up.
    for (int i = 0; i < 200 && !iface; ++i) {
      InterfaceUpdateRequest done;
      (void)transport->server_info().interface_update_requests.try_send(done);
      rt.block_on(done.wait());
      while (auto e = events->try_recv()) {
        if (auto* a = std::get_if<InterfaceAdded>(&*e); a && a->interface->interface_index() == lo) iface = a->interface;
      }
    }
    if (!iface) fail("no loopback interface");
    auto [tx, rx] = runtime::mpsc::channel<ip_router::Packet>(ip_router::DataSink::kCapacity);
    iface->register_inbound_traffic_sink(ip_router::DataSink(std::move(tx)));
    // The router's place: count what arrives.
    counter = zelto::utils::TaskExecutor(rt.handle())
                  .spawn_scoped(zelto::utils::TaskSpan::named("bench_sink"), count(std::move(rx), &received));
  }
  // Takes the parts down from the consumer backwards: the counting task first, then this side's
  // reference to the interface, then the transport. The runtime they run on goes last, as a
  // member.
  ~Side() {
    counter.reset();
    iface.reset();
    transport.reset();
  }
  static runtime::RuntimeOptions options() {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    return o;
  }
  static runtime::Task<void> count(runtime::mpsc::Receiver<ip_router::Packet> rx, std::atomic<std::uint64_t>* n) {
    for (;;) {
      auto p = co_await rx.recv();
      // An empty result means that the channel has ended, which finishes the task.
      if (!p) co_return;
      // Relaxed order is enough because the number itself is the whole message: no other data is
      // published through it.
      n->fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Members are destroyed in reverse order, so being declared first keeps the runtime alive until
  // the transport, the channels and the task handle are gone. For the same reason `received`
  // stands before `counter`, whose task holds a pointer to it.
  runtime::Runtime rt;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<LockedDiscoveryManager> manager =
      std::make_shared<LockedDiscoveryManager>(std::make_unique<KeepingManager>());
  std::optional<UdpTransport> transport;
  std::optional<runtime::mpsc::Receiver<UdpTransportInterfaceEvent>> events;
  std::shared_ptr<UdpTransportInterface> iface;
  std::atomic<std::uint64_t> received{0};
  std::optional<zelto::utils::KronTaskHandle<void>> counter;
};

// Keeps at most the window in flight by `received`; after a stall the missing ones count as lost.
struct Window {
  // Must stay declared before `base`, whose initializer reads through it. The counter keeps
  // growing across iterations, so each new Window takes the current count as its zero point.
  const std::atomic<std::uint64_t>& received;
  std::uint64_t base = received.load();
  std::uint64_t lost = 0;
  std::uint64_t sent = 0;
  // Whether another may go now; false while the window is full and not yet stalled.
  bool open(Clock::time_point& waited_since) {
    // With 100 sent, 30 received since `base` and none lost, 70 are in flight and the window is
    // closed; with 93 sent it would be 63, and one more may go.
    const std::uint64_t in_flight = sent - (received.load(std::memory_order_relaxed) - base) - lost;
    if (in_flight < kWindow) {
      waited_since = Clock::time_point{};
      return true;
    }
    const auto now = Clock::now();
    // A default time_point stands for "not waiting". The first refusal records the time, and later
    // calls measure from it until a send is allowed again, which resets it.
    if (waited_since == Clock::time_point{}) waited_since = now;
    if (now - waited_since <= kStall) return false;
    // Writes off the whole backlog at once, so that the count in flight drops to zero and sending
    // resumes. Without this, 64 dropped datagrams would block the sender for good.
    lost += in_flight;
    waited_since = Clock::time_point{};
    return true;
  }
  // After the last send: waits for the rest, then how long it all took and how many were lost.
  std::pair<double, std::uint64_t> finish(std::uint64_t n, Clock::time_point start) {
    // The limit runs from the last send and is not renewed by arrivals. When datagrams are missing
    // that were not written off before, this wait is part of the time returned.
    const auto waited_since = Clock::now();
    while (received.load() - base + lost < n && Clock::now() - waited_since < kStall) std::this_thread::yield();
    // Recounts the loss from what really arrived, replacing the estimate made during sending,
    // since a datagram written off after a stall may still have come in late. The min keeps the
    // subtraction from going below zero.
    lost = n - std::min<std::uint64_t>(n, received.load() - base);
    return {std::chrono::duration<double>(Clock::now() - start).count(), lost};
  }
};

// The sender runs as a task on its transport's runtime, as the router's tasks do.
runtime::Task<void> send_through(UdpTransportInterface& iface, ip_router::Packet packet, std::uint64_t n, Window& w) {
  Clock::time_point waited_since{};
  while (w.sent < n) {
    if (!w.open(waited_since)) {
      // Yielding hands the thread back to the runtime, so its other tasks can run while the window
      // is full. The references to the interface and the window stay valid because the caller
      // blocks until this task is done.
      co_await runtime::yield();
      continue;
    }
    co_await iface.enqueue_traffic(packet, std::nullopt);
    ++w.sent;
  }
}

std::pair<double, std::uint64_t> send_raw(int fd, const std::vector<std::uint8_t>& payload, std::uint64_t n,
                                          const std::atomic<std::uint64_t>& received) {
  Window w{received};
  const auto start = Clock::now();
  Clock::time_point waited_since{};
  while (w.sent < n) {
    if (!w.open(waited_since)) {
      std::this_thread::yield();
      continue;
    }
    (void)::send(fd, payload.data(), payload.size(), 0);
    // Counts the attempt whatever send returned, so a datagram the kernel refused shows up among
    // the lost.
    ++w.sent;
  }
  return w.finish(n, start);
}

struct RawPair {
  RawPair() {
    rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("raw bind");
    // The address was bound with port 0, so the kernel picked the port. It has to be read back
    // before the sending socket can connect to it.
    socklen_t len = sizeof a;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    if (::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("raw connect");
    // A receive gives up after 100,000 microseconds, so the reader thread gets to look at `stop`
    // even when nothing arrives. Without the timeout the join in the destructor could wait
    // forever.
    timeval tv{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      while (!stop.load()) {
        if (::recv(rx, buf.data(), buf.size(), 0) > 0) received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The thread is joined before the sockets are closed, so it cannot call recv on a descriptor
  // that is already closed. The join can take up to the 100 ms receive timeout.
  ~RawPair() {
    stop = true;
    reader.join();
    ::close(rx);
    ::close(tx);
  }
  int rx = -1, tx = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread reader;
};

std::vector<std::uint8_t> overlay_packet(const Ipv6Address& from, const Ipv6Address& to) {
  // Fixed IPv6 header fields: version 6, the payload length in network byte order (1200 is 0x04B0,
  // so bytes 0x04 and 0xB0), next header 59 for "none", and hop limit 64. With two 16-byte
  // addresses this makes 40 bytes.
  std::vector<std::uint8_t> p = {0x60, 0, 0, 0, static_cast<std::uint8_t>(kPayload >> 8),
                                 static_cast<std::uint8_t>(kPayload & 0xff), 59, 64};
  for (auto b : from.to_bytes()) p.push_back(b);
  for (auto b : to.to_bytes()) p.push_back(b);
  p.resize(40 + kPayload, 0xab);
  return p;
}

void BM_DatagramsPerSecond(benchmark::State& state) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  Side a(1), b(2);
  const SocketAddr to_b(boost::asio::ip::make_address("127.0.0.1"), b.transport->port());
  UdpCandidateNotifier notifier(a.transport->interface_senders(), a.transport->sli_state());
  Candidate c;
  c.neighbour_id = to_b;
  c.connection_id = transports::ConnectionId{1};
  c.candidate_kind = 2;
  // Tells the sender's transport about the receiver's socket address. This has to succeed before
  // traffic starts, because the packet below is addressed to an overlay address derived from that
  // same socket address.
  if (!a.rt.block_on(notifier.notify_candidate_with_target(c, 0))) fail("candidate");
  const auto packet = ip_router::make_packet(
      overlay_packet(udp_interface_address(1, a.iface->interface_index()), transports::generate_jumpstart_address(to_b)));
  RawPair raw;
  const std::vector<std::uint8_t> raw_payload(packet->size(), 0xab);

  double transport_secs = 0, raw_secs = 0;
  std::uint64_t transport_lost = 0, raw_lost = 0, total = 0;
  for (auto _ : state) {
    // The sends run on the sender's runtime, as the router's would.
    Window w{b.received};
    const auto start = Clock::now();
    a.rt.block_on(send_through(*a.iface, packet, n, w));
    auto [ts, tl] = w.finish(n, start);
    // Runs after the transport has finished, so the two paths do not compete for the processor
    // with their traffic.
    auto [rs, rl] = send_raw(raw.tx, raw_payload, n, raw.received);
    transport_secs += ts;
    raw_secs += rs;
    transport_lost += tl;
    raw_lost += rl;
    total += n;
  }
  // Counts delivered datagrams only. With 3 iterations of 20,000 and 600 lost, 59,400 are divided
  // by the summed seconds.
  const double tdps = static_cast<double>(total - transport_lost) / transport_secs;
  const double rdps = static_cast<double>(total - raw_lost) / raw_secs;
  state.counters["transport_dps"] = tdps;
  state.counters["raw_dps"] = rdps;
  state.counters["ratio"] = tdps / rdps;
  state.counters["transport_lost"] = static_cast<double>(transport_lost);
  state.counters["raw_lost"] = static_cast<double>(raw_lost);
}
BENCHMARK(BM_DatagramsPerSecond)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
