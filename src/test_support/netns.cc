#include "test_support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/run.h"

extern char** environ;

namespace zelto::test_support {

namespace {
constexpr const char* kMarker = "ZELTO_TEST_IN_NETNS";

bool sh(const std::string& command, std::string* out = nullptr) {
  int status = 0;
  std::string text = run_status(command + " 2>&1", &status);
  if (out != nullptr) *out = text;
  return exit_code(status) == 0;
}
}  // namespace

std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

bool in_netns() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string_view(v) == "1";
}

std::string netns_unavailable() {
  for (const char* tool : {"unshare", "nsenter", "ip"}) {
    if (!tool_available(tool)) return std::string(tool) + " is missing";
  }
  std::string out;
  if (!sh("unshare -rn true", &out)) return "unshare -rn is not permitted: " + out;
  if (!sh("unshare -rn sh -c 'ip link add zt0 type veth peer name zt1'", &out)) return "no veth pairs: " + out;
  return {};
}

int rerun_in_netns(std::string_view test, std::string* output, int limit_secs) {
  const std::string command = std::string(kMarker) + "=1 timeout " + std::to_string(limit_secs) +
                              " unshare -rn " + shell_quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                              " --gtest_filter=" + shell_quote(test) + " 2>&1";
  int status = 0;
  *output = run_status(command, &status);
  return exit_code(status);
}

void exec_self_in_netns(const char* marker, int argc, char** argv) {
  ::setenv(marker, "1", 1);
  // The new run is inside a namespace of its own, so it may make links (VethLink).
  ::setenv(kMarker, "1", 1);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>(exe.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  // Still on the machine's own network.
  ::unsetenv(marker);
  ::unsetenv(kMarker);
}

VethLink::VethLink(std::string here, std::string there, std::string a, std::string b)
    : here_(std::move(here)), there_(std::move(there)) {
  // Its addresses go only on interfaces of a namespace the test made itself, never on the
  // machine's own network.
  if (!in_netns()) {
    error_ = "a veth link is made only inside the test's own network namespace (ZELTO_RUN_IN_NETNS)";
    return;
  }
  std::string out;
  if (!sh("ip link set lo up && ip link add " + here_ + " type veth peer name " + there_, &out)) {
    error_ = "veth pair: " + out;
    return;
  }
  // The far namespace lives as long as this holder process.
  char* argv[] = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sleep"),
                  const_cast<char*>("600"), nullptr};
  // Its standard streams go nowhere: a test process that ends without this destructor (killed at
  // its time limit, say) leaves the holder running until its sleep ends, and a holder that had
  // inherited that process's output pipe kept whoever reads the pipe waiting all that time.
  posix_spawn_file_actions_t streams;
  ::posix_spawn_file_actions_init(&streams);
  for (int fd : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&streams, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "unshare", &streams, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&streams);
  if (spawned != 0) {
    error_ = "cannot start the namespace holder";
    return;
  }
  holder_ = pid;
  // The holder's namespace exists once its /proc entry names another one than ours.
  const std::string own = std::filesystem::read_symlink("/proc/self/ns/net").string();
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    auto theirs = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
    if (!ec && theirs.string() != own) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string no_dad = "sysctl -qw net.ipv6.conf.{}.accept_dad=0 >/dev/null 2>&1; ";
  auto quiet = [&](const std::string& dev) {
    std::string s = no_dad;
    s.replace(s.find("{}"), 2, dev);
    return s;
  };
  if (!sh("ip link set " + there_ + " netns " + std::to_string(pid), &out)) {
    error_ = "moving the far end: " + out;
    return;
  }
  if (!sh(quiet(here_) + "ip addr add " + a + "/24 dev " + here_ + " && ip link set " + here_ + " up", &out)) {
    error_ = "near end: " + out;
    return;
  }
  if (!sh(this->there("ip link set lo up; " + quiet(there_) + "ip addr add " + b + "/24 dev " + there_ +
                      " && ip link set " + there_ + " up"),
          &out)) {
    error_ = "far end: " + out;
    return;
  }
  // Both ends report the carrier once the pair is up on both sides.
  for (int i = 0; i < 300; ++i) {
    std::string state;
    // `ip`, not /sys: sysfs still shows the namespace it was mounted in.
    sh("ip -br link show dev " + here_, &state);
    if (state.find(" UP ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "the link did not come up";
}

VethLink::~VethLink() {
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
  std::string ignored;
  sh("ip link del " + here_, &ignored);
}

std::string run_in_netns_of(int pid, const std::function<void()>& body) {
  std::string failure;
  std::thread far([&] {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) failure = "entering " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (failure.empty()) body();
  });
  far.join();
  return failure;
}

std::string VethLink::there(std::string_view command) const {
  return "nsenter -t " + std::to_string(holder_) + " -n --preserve-credentials sh -c " + shell_quote(command);
}

}  // namespace zelto::test_support
