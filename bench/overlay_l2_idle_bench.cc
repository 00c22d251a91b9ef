// Idle CPU of an instance with many L2 sessions: one instance (the hub) and N LAN neighbours, each
// neighbour a core on a runtime whose threads live in a network namespace of its own, joined to
// the hub by a veth pair; each neighbour names the hub by URL, so its UDP connection manager
// dials an L2 session the hub's manager serves. Once the hub counts N overlay peers, its CPU time
// (user + system) over 10 s of wall time is what N idle sessions cost. Beside it, the same number
// of idle TLS TCP channel connections on loopback (the legacy path), overlay off on every side.
//
// The hub runs alone in a child process (this binary again, with --hub), so its CPU time is the
// process's own in /proc; the neighbours share this process. The whole run takes place under
// `unshare -rn` (a user and network namespace of its own, where it may make interfaces); where
// that is not permitted only the TCP rows run.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/two_instances_test_support.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "test_support/hex.h"
#include "test_support/netns.h"
#include "transports/mesh_event/mesh_state.h"

extern char** environ;

namespace zelto::bench_l2idle {
namespace {

using namespace std::chrono_literals;
using namespace core::two_instances::wiring;
using core::two_instances::NetnsInstance;
namespace wiring = core::two_instances::wiring;

constexpr std::uint16_t kUdpPort = 47031;
// Not ZELTO_-prefixed: the instances read such variables as system parameters.
constexpr const char* kMarker = "L2IDLE_BENCH_IN_NETNS";
constexpr auto kMeasure = 10s;

enum class Mode { L2, Tcp };

std::string hub_address(int i) { return "169.254." + std::to_string(100 + i) + ".1"; }
std::string neighbour_address(int i) { return "169.254." + std::to_string(100 + i) + ".2"; }

// One instance: over the overlay, a neighbour naming the hub by URL (the hub names none); over
// TCP, the hub takes every neighbour's connection, more than the default's six.
std::unique_ptr<NetnsInstance> node(const std::string& name, Mode mode, std::optional<int> netns_pid,
                                    std::vector<std::string> udp_peers) {
  return std::make_unique<NetnsInstance>("l2idle-" + name, netns_pid, [&](core::ZeltoConfig& config) {
    if (mode == Mode::L2) {
      overlay_over_udp(config, kUdpPort, udp_peers);
    } else {
      config.system_parameters.insert_or_assign("mesh_chooser_max_wlan_connections", types::Value::u64(100));
    }
  });
}

// Peers reachable over the overlay, and over a virtual connection.
std::pair<std::size_t, std::size_t> reachable(const NetnsInstance& instance) {
  auto state = instance.core().registry().get<transports::MeshStateTracker>()->snapshot();
  return {state.overlay.size(), state.legacy.size()};
}

// The hub's child process: opens, starts, says "HUB ready" once `n` peers are reachable on the
// path of `mode`, answers "count" with what it reaches, and closes when its input ends.
int hub_main(Mode mode, int n, std::uint16_t tcp_port) {
  std::string key_line;
  std::getline(std::cin, key_line);
  application_key() = test_support::unhex(key_line);
  if (application_key().empty()) zelto::panic("the hub was given no application key");
  auto hub = node("hub", mode, std::nullopt, {});
  if (mode == Mode::L2) {
    hub->start_udp();
  } else {
    hub->start_sync(wiring::transports(tcp_port, std::nullopt));
  }
  auto reached = [&] {
    auto [overlay, legacy] = reachable(*hub);
    return mode == Mode::L2 ? overlay : legacy;
  };
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (reached() < static_cast<std::size_t>(n) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  std::printf("HUB %s %zu\n", reached() >= static_cast<std::size_t>(n) ? "ready" : "short", reached());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") {
      std::printf("HUB count %zu\n", reached());
      std::fflush(stdout);
    }
  }
  return 0;
}

// The hub as a child process, talked to through its standard input and output.
class HubProcess {
 public:
  HubProcess(Mode mode, int n, std::uint16_t port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string m = mode == Mode::L2 ? "l2" : "tcp", count = std::to_string(n), p = std::to_string(port);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--hub"), m.data(), count.data(), p.data(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    say(test_support::hex(application_key()));
  }
  ~HubProcess() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      // Its input closed, it closes its instance and ends; bounded, then killed.
      int status = 0;
      for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }

  // The next line the hub prints that starts with "HUB ", within `limit`; empty if none.
  std::string line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto at = buffer_.find('\n'); at != std::string::npos; at = buffer_.find('\n')) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        if (l.rfind("HUB ", 0) == 0) return l.substr(4);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t got = ::read(from_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  void say(const std::string& text) {
    const std::string l = text + "\n";
    (void)!::write(to_, l.data(), l.size());
  }

  // User + system CPU of every thread of the hub, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

double own_cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(use.ru_utime) + secs(use.ru_stime);
}

struct Figures {
  bool ok = false;
  std::string note;
  double hub_cpu_per_s = 0;        // hub CPU seconds per wall second
  double neighbour_cpu_per_s = 0;  // one neighbour's share of this process's CPU per wall second
  std::size_t sessions_after = 0;
};

Figures measure(Mode mode, int n) {
  Figures f;
  // A namespace for each neighbour, joined to this one by a veth pair.
  std::vector<std::unique_ptr<test_support::VethLink>> spaces;
  if (mode == Mode::L2) {
    for (int i = 0; i < n; ++i) {
      spaces.push_back(std::make_unique<test_support::VethLink>("lh" + std::to_string(i), "ln" + std::to_string(i),
                                                                hub_address(i), neighbour_address(i)));
      if (!spaces.back()->error().empty()) {
        f.note = "neighbour namespace " + std::to_string(i) + ": " + spaces.back()->error();
        return f;
      }
    }
  }
  const std::uint16_t port = mode == Mode::Tcp ? free_loopback_port() : 0;
  HubProcess hub(mode, n, port);
  if (!hub.started()) {
    f.note = "the hub process did not start";
    return f;
  }
  std::vector<std::unique_ptr<NetnsInstance>> neighbours;
  for (int i = 0; i < n; ++i) {
    const std::string name = "n" + std::to_string(i);
    if (mode == Mode::L2) {
      neighbours.push_back(node(name, mode, spaces[static_cast<std::size_t>(i)]->far_pid(), {hub_address(i)}));
      neighbours.back()->start_udp();
    } else {
      neighbours.push_back(node(name, mode, std::nullopt, {}));
      auto config = wiring::transports(0, "127.0.0.1:" + std::to_string(port));
      neighbours.back()->start_sync(config);
    }
  }
  const std::string ready = hub.line(200s);
  if (ready.rfind("ready", 0) != 0) {
    f.note = "the hub did not reach every neighbour: " + (ready.empty() ? std::string("no answer") : ready);
    return f;
  }
  // The sessions' first exchanges (handshakes, the first routing updates) are not idle time.
  std::this_thread::sleep_for(2s);
  const double hub0 = hub.cpu_seconds();
  const double own0 = own_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  const double hub1 = hub.cpu_seconds();
  const double own1 = own_cpu_seconds();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  hub.say("count");
  const std::string count = hub.line(10s);
  if (count.rfind("count ", 0) == 0) f.sessions_after = std::stoul(count.substr(6));
  f.hub_cpu_per_s = (hub1 - hub0) / wall;
  f.neighbour_cpu_per_s = (own1 - own0) / wall / n;
  f.ok = true;
  return f;
}

int bench_main(const std::string& no_namespaces, std::vector<int> counts) {
  const bool namespaces = no_namespaces.empty();
  if (!namespaces) std::printf("note: no neighbour namespaces can be made here (%s); only the TCP rows run\n", no_namespaces.c_str());
  std::printf("Idle CPU of one instance over %lld s of wall time once every link is up (CPU s per wall s, user+sys)\n",
              static_cast<long long>(kMeasure.count()));
  std::printf("%4s | %18s %14s %8s | %18s %14s %8s | %8s\n", "N", "L2 hub cpu/s", "per neighbour", "up after",
              "TCP hub cpu/s", "per neighbour", "up after", "L2/TCP");
  for (int n : counts) {
    Figures l2;
    if (namespaces) {
      l2 = measure(Mode::L2, n);
    } else {
      l2.note = "no namespaces";
    }
    Figures tcp = measure(Mode::Tcp, n);
    auto cell = [](const Figures& f, double v) { return f.ok ? std::to_string(v) : std::string("-"); };
    std::printf("%4d | %18s %14s %8s | %18s %14s %8s | %8s\n", n, cell(l2, l2.hub_cpu_per_s).c_str(),
                cell(l2, l2.neighbour_cpu_per_s).c_str(), l2.ok ? std::to_string(l2.sessions_after).c_str() : "-",
                cell(tcp, tcp.hub_cpu_per_s).c_str(), cell(tcp, tcp.neighbour_cpu_per_s).c_str(),
                tcp.ok ? std::to_string(tcp.sessions_after).c_str() : "-",
                l2.ok && tcp.ok && tcp.hub_cpu_per_s > 0 ? std::to_string(l2.hub_cpu_per_s / tcp.hub_cpu_per_s).c_str()
                                                         : "-");
    if (!l2.note.empty()) std::printf("     L2 (N=%d): %s\n", n, l2.note.c_str());
    if (!tcp.note.empty()) std::printf("     TCP (N=%d): %s\n", n, tcp.note.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace zelto::bench_l2idle

int main(int argc, char** argv) {
  using namespace zelto::bench_l2idle;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (std::getenv("L2IDLE_DEBUG") != nullptr) zelto::logging::detail::g_max_level = 4;
  if (argc == 5 && std::string_view(argv[1]) == "--hub") {
    const Mode mode = std::string_view(argv[2]) == "l2" ? Mode::L2 : Mode::Tcp;
    return hub_main(mode, std::atoi(argv[3]), static_cast<std::uint16_t>(std::atoi(argv[4])));
  }
  // The neighbour counts, 10 and 50 unless given.
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i)
    if (std::atoi(argv[i]) > 0 && std::atoi(argv[i]) < 100) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10, 50};
  if (std::getenv(kMarker) != nullptr) return bench_main("", counts);
  if (const std::string why = zelto::test_support::netns_unavailable(); !why.empty()) return bench_main(why, counts);
  // Again, inside a user and network namespace of its own.
  zelto::test_support::exec_self_in_netns(kMarker, argc, argv);
  std::perror("unshare");
  return 1;
}
