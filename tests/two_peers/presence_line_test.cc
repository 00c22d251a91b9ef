// Three instances in a line over loopback TCP: A listens, B listens and dials A, C dials B. A and
// C never connect, yet each sees the other in its presence graph, from the record the other
// publishes in `__presence` and B passes on. On real time, every wait bounded: the instances block
// in place, which only a multi-thread runtime allows.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "test_support/temp_dir.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace presence_line_test {

using namespace std::chrono_literals;

runtime::Runtime new_runtime() {
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  auto made = runtime::Runtime::create(options);
  if (!made) zelto::panic("a runtime for an instance: " + made.error().message());
  return std::move(*made);
}

// The key text the graph gives its local peer.
std::string local_key_of(const std::string& graph) {
  static const std::regex local("\"localPeer\":\\{.*?\"peerKeyString\":\"([^\"]+)\"");
  std::smatch m;
  if (!std::regex_search(graph, m, local)) return {};
  return m[1];
}

TEST(PresenceOverALine, TheEndsOfTheLineSeeEachOther) {
  test_support::TempDir root{"presence-line"};
  std::array<runtime::Runtime, 3> rts{new_runtime(), new_runtime(), new_runtime()};
  std::array<std::optional<core::ZeltoCore>, 3> cores;
  const std::array<const char*, 3> names{"a", "b", "c"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto made = rts[i].block_on(
        wiring::open_wired(utils::TaskExecutor(rts[i].handle()), wiring::config_in(root / names[i]), root.path()));
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    cores[i].emplace(std::move(*made));
  }
  const std::uint16_t port_a = wiring::free_loopback_port();
  const std::uint16_t port_b = wiring::free_loopback_port();
  const std::array<types::TransportConfig, 3> configs{
      wiring::transports(port_a, std::nullopt),
      wiring::transports(port_b, "127.0.0.1:" + std::to_string(port_a)),
      wiring::transports(0, "127.0.0.1:" + std::to_string(port_b)),
  };
  for (std::size_t i = 0; i < 3; ++i) {
    auto machine = cores[i]->transport_sync();
    rts[i].block_on(machine->set_transport_config(configs[i]));
    auto refused = rts[i].block_on(wiring::start(machine));
    ASSERT_FALSE(refused.has_value()) << names[i] << ": " << *refused;
  }

  auto graph = [&](std::size_t i) { return rts[i].block_on(cores[i]->presence_graph_json()); };
  const std::string key_a = local_key_of(graph(0));
  const std::string key_c = local_key_of(graph(2));
  ASSERT_FALSE(key_a.empty());
  ASSERT_FALSE(key_c.empty());
  auto shows = [&](std::size_t i, const std::string& key) {
    const std::string g = graph(i);
    const auto remote = g.find("\"remotePeers\"");
    return remote != std::string::npos && g.find(key, remote) != std::string::npos;
  };

  bool a_sees_c = false;
  bool c_sees_a = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && !(a_sees_c && c_sees_a)) {
    a_sees_c = shows(0, key_c);
    c_sees_a = shows(2, key_a);
    if (!(a_sees_c && c_sees_a)) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(a_sees_c) << graph(0);
  EXPECT_TRUE(c_sees_a) << graph(2);

  for (std::size_t i = 0; i < 3; ++i) rts[i].block_on(cores[i]->close());
}

}  // namespace presence_line_test
}  // namespace zelto::two_peers
