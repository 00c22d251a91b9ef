// DNS-SD discovery against an outside daemon: a discovery loop over the internal back-end on the
// near end of a veth link, an avahi-daemon of its own (with its own message bus) on the far end.
//   appear  - from the start of `avahi-publish-service` on the far host to the loop's
//             `peer_appeared` for that service, beside the time until a streaming
//             `avahi-browse -rp` on the far host resolves the same registration (median and worst
//             of the rounds, milliseconds)
//   idle100 - the loop's CPU (this process: the daemon and its clients are processes of their
//             own) over 10 s of wall time while 100 such services are on the link and found
// The whole run takes place under `unshare -rn`; where that is not permitted, or avahi is missing,
// it says why and measures nothing.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "discovery_mdns/entry.h"
#include "discovery_mdns/platform/internal/internal_dns_sd.h"
#include "runtime/runtime.h"
#include "test_support/avahi.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::bench_mdns {
namespace {

namespace dm = discovery_mdns;
namespace zt = transports;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures how soon a discovery loop reports services that an outside daemon publishes, and what
// the loop costs once many of them are up. The program starts twice: main executes itself again
// inside a fresh network namespace with this variable set, and the second start finds the variable
// and runs bench_main. The loop reports to a TimingManager, which stamps the first sighting of a
// network id on the runtime's threads, while the benchmark thread polls those stamps. A service is
// recognised by the network id in its instance name, so the rounds, the idle services and the
// local announce must use different ids.
constexpr const char* kMarker = "ZELTO_MDNS_BENCH_IN_NETNS";
constexpr int kRounds = 7;
constexpr int kIdleServices = 100;
// Probing, announcing and a resolution each take a second or so; a round that has neither seen
// it by then counts as lost.
constexpr auto kRoundLimit = 20s;

// When each remote network id first reached peer_appeared.
class TimingManager final : public zt::TransportManager {
 public:
  zt::TransportId transport_id() const override { return zt::TransportId{9}; }
  zt::LegacyTransport legacy_type() const override { return zt::LegacyTransport::Tcp; }
  // Peers without a network id are ignored. try_emplace keeps the first stamp when the same id is
  // reported again; overwriting it would make a round look slower than it was.
  void peer_appeared(zt::BoxedRemotePeer peer) override {
    const auto announce = peer->remote_announce();
    std::lock_guard lock(mu_);
    if (announce && announce->network_id) seen_.try_emplace(announce->network_id->id, Clock::now());
  }
  void peer_refreshed(zt::BoxedRemotePeer) override {}
  bool is_peer_discovered(zt::ConnectionId) const override { return false; }
  void peer_disappeared(zt::ConnectionId) override {}
  // Reports success without connecting, as the benchmark needs the sightings and no connection.
  std::expected<void, zt::ManagerConnectError> connect_to_peer(zt::ConnectionId) override { return {}; }
  void on_connection_ready(zt::PeerConnection) override {}
  std::expected<void, zt::NoSuchEstablishedConnection> terminate_connection(zt::ConnectionId) override { return {}; }
  void inform_incoming_l2(zt::IncomingL2Link) override {}
  bool is_connection_tracked(zt::ConnectionId) const override { return false; }

  // Empty until the id has been reported. The value is the moment of the report, not of this call,
  // so polling late does not distort it.
  std::optional<Clock::time_point> seen(std::uint32_t network) const {
    std::lock_guard lock(mu_);
    auto found = seen_.find(network);
    if (found == seen_.end()) return std::nullopt;
    return found->second;
  }
  // Ids are not removed when a peer disappears, so the count can only grow, and a difference of
  // two counts is the number of new ids between them.
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  // Guards seen_, which the loop fills from a runtime thread while the benchmark thread reads it;
  // mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::map<std::uint32_t, Clock::time_point> seen_;
};

const zt::AppName& app() {
  static const zt::AppName a("com.example.mdns-bench", 0);
  return a;
}

zt::LocalDiscoveryAnnounce announce(std::uint32_t network) {
  zt::LocalDiscoveryAnnounce a;
  a.network_id = zt::NetworkId{network};
  return a;
}

// Builds the name with the discovery code's own ServiceInfo, so that a service published by a
// foreign tool carries a name the loop can read the network id back from. The publish commands
// pass no TXT data, which leaves the name as the carrier of the id.
std::string instance_of(std::uint32_t network) {
  return dm::platform::ServiceInfo::new_tcp(app(), announce(network), {}, 4100, "_http-alt").instance_name;
}

// User and system time of all threads of this process, in seconds: 1 s + 250,000 µs user and
// 500,000 µs system give 1.75. Child processes are not part of RUSAGE_SELF.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy because it sorts them. The median is the element at size / 2: index 3
// of 7 rounds is the middle one, while index 3 of 6 is the upper of the two middle ones. The empty
// case must return first, since back() needs an element.
void print_row(const char* what, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%-28s  none\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  std::printf("%-28s  median %7.1f ms  worst %7.1f ms  (%zu rounds)\n", what, values[values.size() / 2],
              values.back(), values.size());
}

int bench_main() {
  test_support::VethLink link("mdb0", "mdb1", "169.254.71.1", "169.254.71.2");
  if (!link.error().empty()) {
    std::printf("no link: %s\n", link.error().c_str());
    return 1;
  }
  // The daemon sits on the far end of the link, so the link has to exist first. A missing daemon
  // ends with exit code 0, as a skipped measurement, whereas a missing link above ends with 1.
  test_support::AvahiDaemon avahi(link, "mdb1", "bench-outside");
  if (!avahi.error().empty()) {
    std::printf("not measured: %s\n", avahi.error().c_str());
    return 0;
  }

  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  runtime::Runtime rt = std::move(*runtime::Runtime::create(options));
  utils::TaskExecutor executor(rt.handle());
  service_registry::ServiceRegistry registry;
  auto file = std::make_shared<configuration::PersistableFileLayer>(
      std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
  (void)registry.register_service(configuration::ParameterStore::create(executor, {file}, file));
  (void)registry.register_service(executor);
  (void)registry.register_service(utils::TransportIdCounter());
  auto owned = std::make_unique<TimingManager>();
  // Taken before the move below empties owned; it stays usable because shared lives until the end
  // of this function.
  TimingManager* manager = owned.get();
  auto shared = std::make_shared<transport_tcp::LockedTransportManager>(std::move(owned));
  auto [tcp_tx, tcp_rx] = runtime::watch::channel<dm::TcpServerAddress>(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::"), 4099));

  // The local announce has id 1, apart from the rounds' 1000 to 1006 and the idle services' 5000
  // to 5099.
  dm::DiscoveryInputs inputs{.registry = registry,
                             .app_name = app(),
                             .service_name = "_http-alt",
                             .local_announce = announce(1),
                             .restriction = std::nullopt,
                             .manager = shared,
                             .conditions = [](dm::ConditionEvent) {},
                             .tcp_server_addr = tcp_rx,
                             .udp_server_info = std::nullopt,
                             .peer_constructor = dm::lan_peer_constructor(registry, "_http-alt")};
  auto loop = rt.handle().spawn("discovery_mdns",
                                dm::run_mdns_discovery_common(
                                    dm::backend_factory<dm::platform::internal::InternalDnsSd>(), std::move(inputs),
                                    dm::mdns_metrics::PlatformKind::Internal));

  // One browser serves all rounds and is started before the first publisher, so its start-up is
  // not counted. Its output accumulates, which is why a round must look for a name of its own.
  test_support::BackgroundCommand browse(avahi.client("exec avahi-browse -rp _http-alt._tcp 2>/dev/null"));
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint32_t network = 1000 + static_cast<std::uint32_t>(round);
    const std::string name = instance_of(network);
    // The fields that follow the interface name in avahi-browse's parseable output. The search
    // below puts "=" and the far interface in front, as "=" marks a resolved entry and "+" one
    // merely noticed.
    const std::string resolved = ";IPv4;" + name + ";_http-alt._tcp;local;";
    const auto started = Clock::now();
    test_support::BackgroundCommand publisher(
        avahi.client("exec avahi-publish-service " + test_support::shell_quote(name) + " _http-alt._tcp 4100"));
    std::optional<Clock::time_point> avahi_at;
    // Runs until both sides have found the service or the limit passes. wait_output paces the loop
    // until the browser has it, and the sleep does so afterwards.
    while (Clock::now() - started < kRoundLimit && (!avahi_at || !manager->seen(network))) {
      // Polled every few milliseconds: the resolution of the figures.
      if (!avahi_at && browse.wait_output("=" + std::string(";mdb1") + resolved, 5ms)) avahi_at = Clock::now();
      if (avahi_at) std::this_thread::sleep_for(5ms);
    }
    // Each side is recorded on its own, so a round lost by one still counts for the other, and the
    // two rows can show different round counts.
    if (auto at = manager->seen(network)) ours.push_back(ms(*at - started));
    if (avahi_at) theirs.push_back(ms(*avahi_at - started));
  }
  std::printf("appear: from avahi-publish-service to being found\n");
  print_row("  peer_appeared (ours)", ours);
  print_row("  avahi-browse -rp resolved", theirs);

  // Holds the publishers so that the services stay up during the whole idle measurement.
  std::vector<std::unique_ptr<test_support::BackgroundCommand>> services;
  const auto before = manager->count();
  for (int i = 0; i < kIdleServices; ++i) {
    services.push_back(std::make_unique<test_support::BackgroundCommand>(avahi.client(
        "exec avahi-publish-service " + test_support::shell_quote(instance_of(5000 + static_cast<std::uint32_t>(i))) +
        " _http-alt._tcp 4100")));
  }
  // Starting the services and finding them stays outside the CPU window. If the minute runs out
  // the measurement goes ahead anyway, and the printed count shows how many were found.
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && manager->count() < before + kIdleServices) std::this_thread::sleep_for(50ms);
  const std::size_t found = manager->count() - before;
  const double cpu0 = cpu_seconds();
  // Wall time is measured, not taken as 10 s, because sleep_for may return late. The percentage is
  // of one core: 0.05 s over 10 s prints 0.50 %.
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("idle%d: %zu of %d services found; loop CPU %.3f s over %.1f s wall (%.2f %%)\n", kIdleServices,
              found, kIdleServices, cpu, wall, 100.0 * cpu / wall);
  services.clear();
  loop.abort();
  return 0;
}

}  // namespace
}  // namespace zelto::bench_mdns

int main(int argc, char** argv) {
  // Line buffering makes the rows appear as they are printed even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Must come before the exec below, or the process would go on re-executing itself.
  if (std::getenv(zelto::bench_mdns::kMarker) != nullptr) return zelto::bench_mdns::bench_main();
  if (const std::string why = zelto::test_support::netns_unavailable(); !why.empty()) {
    std::printf("not measured: %s\n", why.c_str());
    return 0;
  }
  zelto::test_support::exec_self_in_netns(zelto::bench_mdns::kMarker, argc, argv);
  // Reached only when the exec did not replace this process.
  std::perror("unshare");
  return 1;
}
