// Replication of a bulk between two LAN neighbours over the overlay beside the same bulk over a
// channel connection on TCP, on the same veth pair and in the same run, so that the ratio holds on
// any machine:
//
//   overlay_replication_bench [--benchmark_repetitions=N]
//
// A runs in this namespace, B in a second one at the far end of a veth pair (link-local IPv4).
// Over the overlay, both have the overlay and replication over it on, the UDP transport alone
// carries them (no TCP listener), and B names A by URL, so an L2 session joins them and the
// documents go over its streams. Over TCP, the overlay is off on both, A listens on its veth
// address and B dials it. Both times A holds the documents (written before B starts sync,
// untimed) and the time runs from B's start of sync until B's collection holds them all.
// Counters: ovl_docs_per_s, tcp_docs_per_s and ratio (overlay over TCP); ovl_first_s, tcp_first_s:
// the seconds until B held its first document (the link's set-up and the start of the session,
// which the throughput includes). The attachment rows time B's fetch of one attachment A holds,
// from its resolve until it is complete: ovl_mib_per_s, tcp_mib_per_s and ratio.
//
// Namespaces need `unshare -rn`: the program runs itself again under it; where that is not
// permitted it says so and measures nothing. Run with TMPDIR=/dev/shm to take the disk's syncs
// out of both figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/two_instances_test_support.h"
#include "peer/app/application.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/source.h"
#include "test_support/netns.h"
#include "two_roads.h"

namespace {

using namespace zelto;
using namespace std::chrono_literals;
using core::two_instances::AttachmentFetch;
using core::two_instances::kCollection;
using core::two_instances::NetnsInstance;
namespace wiring = core::two_instances::wiring;

constexpr std::size_t kBodyBytes = 1024;
constexpr int kPerStatement = 500;
constexpr std::uint16_t kUdpPort = 47041;
constexpr std::uint16_t kTcpPort = 47042;
constexpr const char* kAddressA = "169.254.81.1";
constexpr const char* kAddressB = "169.254.81.2";
// Not ZELTO_-prefixed: the instances read such variables as system parameters.
constexpr const char* kMarker = "OVL_REPLICATION_BENCH_IN_NETNS";

enum class Road { Overlay, Tcp };

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "overlay_replication_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A and B on one veth pair, subscribed to the collection, A's sync started, B's not yet.
class Pair {
 public:
  explicit Pair(Road road) : road_(road) {
    if (!link_.error().empty()) fail("the veth pair: " + link_.error());
    a_.emplace("ovl-bench-a", std::nullopt, configure(std::nullopt));
    b_.emplace("ovl-bench-b", link_.far_pid(), configure(std::string(kAddressA)));
    wiring::subscribe(a_->core());
    wiring::subscribe(b_->core());
    start(*a_, false);
  }
  ~Pair() {
    b_.reset();
    a_.reset();
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  NetnsInstance& a() { return *a_; }
  NetnsInstance& b() { return *b_; }
  void start_b() { start(*b_, true); }

 private:
  std::function<void(core::ZeltoConfig&)> configure(std::optional<std::string> neighbour) const {
    const Road road = road_;
    return [road, neighbour](core::ZeltoConfig& config) {
      if (road != Road::Overlay) return;
      std::vector<std::string> neighbours;
      if (neighbour) neighbours.push_back(*neighbour);
      wiring::overlay_over_udp(config, kUdpPort, neighbours);
      config.system_parameters.insert_or_assign("replication_over_ovl", types::Value(true));
    };
  }
  void start(NetnsInstance& instance, bool dials) const {
    if (road_ == Road::Overlay) {
      instance.start_udp();
      return;
    }
    auto config = wiring::transports(dials ? 0 : kTcpPort,
                                     dials ? std::optional<std::string>(std::string(kAddressA) + ":" + std::to_string(kTcpPort))
                                           : std::nullopt);
    // A listens where B reaches it, on its end of the pair.
    if (!dials) config.listen.tcp.interface_ip = kAddressA;
    instance.start_sync(config);
  }

  Road road_;
  test_support::VethLink link_{"ovla", "ovlb", kAddressA, kAddressB};
  std::optional<NetnsInstance> a_;
  std::optional<NetnsInstance> b_;
};

using bench::Took;

Took replicate(Road road, int documents) {
  Pair pair(road);
  for (auto& text : wiring::bulk_inserts(documents, kBodyBytes, kPerStatement)) {
    auto written = pair.a().run(wiring::run_statement(pair.a().core().session(), std::move(text), {}));
    if (!written) fail("writing the bulk: " + written.error());
  }
  const auto started = std::chrono::steady_clock::now();
  pair.start_b();
  const auto want = static_cast<std::uint64_t>(documents);
  auto& b = pair.b();
  if (b.run(wiring::count_reaches(b.core(), 1, time::Duration(120s)), 130s) < 1)
    fail("B received nothing: " + b.diagnostics());
  const double first = seconds_since(started);
  if (b.run(wiring::count_reaches(b.core(), want, time::Duration(600s)), 610s) < want)
    fail("B did not receive the bulk: " + b.diagnostics());
  return Took{seconds_since(started), first};
}

// How long B takes to fetch an attachment of `bytes` that A holds and a document links, from its
// resolve until it is complete; checks the bytes.
double fetch_attachment(Road road, std::size_t bytes) {
  Pair pair(road);
  std::vector<std::uint8_t> content(bytes);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xff);
  auto& a = pair.a();
  auto made = a.run(a.core().attachments()->new_attachment_from_source(peer::attachments::BytesSource{content}), 300s);
  if (!made) fail("making the attachment: " + made.error().message());
  const types::AttachmentId id = made->id();
  auto linked = a.run(wiring::run_statement(
      a.core().session(),
      "INSERT INTO COLLECTION " + std::string(kCollection) + " (file ATTACHMENT) DOCUMENTS ({'_id': 'with-file', 'file': :file})",
      types::Value::Object{{"file", types::Value(types::ValueObject{
                                        {"id", types::Value(id.to_string())},
                                        {"len", types::Value::u64(content.size())},
                                        {"metadata", types::Value(types::ValueObject{{"name", types::Value("f.bin")}})}})}}));
  if (!linked) fail("linking the attachment: " + linked.error());
  pair.start_b();
  auto& b = pair.b();
  if (b.run(wiring::count_reaches(b.core(), 1, time::Duration(120s)), 130s) < 1)
    fail("B received no document: " + b.diagnostics());
  if (auto observed = b.run(b.core().application()->wait_attachments_observe()); !observed)
    fail("B's attachment links: " + observed.error());
  auto store = b.core().attachments();
  auto fetch = std::make_shared<AttachmentFetch>();
  const auto started = std::chrono::steady_clock::now();
  if (auto resolving = b.run(store->resolve_attachment(id, AttachmentFetch::callback(fetch))); !resolving)
    fail("resolving the attachment: " + resolving.error().message());
  auto complete = fetch->wait(600s);
  const double took = seconds_since(started);
  if (!complete) fail("B did not complete the attachment: " + b.diagnostics());
  auto read = b.run(store->read_complete_attachment(*complete), 300s);
  if (!read || *read != content) fail("B's attachment differs from A's");
  return took;
}

void OverlayBesideTcp(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  bench::report_beside(state, documents, {"ovl", [&] { return replicate(Road::Overlay, documents); }},
                       {"tcp", [&] { return replicate(Road::Tcp, documents); }}, true);
}

void AttachmentOverlayBesideTcp(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  double ovl_seconds = 0, tcp_seconds = 0;
  for (auto _ : state) {
    const double ovl = fetch_attachment(Road::Overlay, bytes);
    const double tcp = fetch_attachment(Road::Tcp, bytes);
    ovl_seconds += ovl;
    tcp_seconds += tcp;
    state.SetIterationTime(ovl + tcp);
  }
  const double mib = static_cast<double>(state.range(0)) * static_cast<double>(state.iterations());
  state.counters["ovl_mib_per_s"] = mib / ovl_seconds;
  state.counters["tcp_mib_per_s"] = mib / tcp_seconds;
  state.counters["ratio"] = tcp_seconds / ovl_seconds;
}

BENCHMARK(OverlayBesideTcp)->Arg(5000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(AttachmentOverlayBesideTcp)->Arg(256)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kMarker) == nullptr) {
    if (const std::string why = test_support::netns_unavailable(); !why.empty()) {
      std::printf("no network namespaces can be made here (%s); nothing measured\n", why.c_str());
      return 0;
    }
    test_support::exec_self_in_netns(kMarker, argc, argv);
    std::perror("unshare");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
