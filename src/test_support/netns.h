// Network tests that need interfaces other than loopback run inside network namespaces they make
// themselves, never on the machine's own network: the test binary runs again under `unshare -rn`
// (a user and network namespace of its own, where it may create interfaces) with only the one
// test selected, and inside it the test builds a veth pair whose second end lives in a further
// namespace, as a second host on the same link.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zelto::test_support {

// Whether this process runs as the namespaced child of rerun_in_netns.
bool in_netns();

// Why namespaces cannot be made here (no unshare, not permitted), or empty when they can.
std::string netns_unavailable();

// Runs this binary again under `unshare -rn` with only `test` selected; its exit code (0 when the
// test passed), its output in *output. Bounded by `limit_secs`.
int rerun_in_netns(std::string_view test, std::string* output, int limit_secs = 120);

// Replaces this process with this program run again under `unshare -rn`, with its arguments and
// the environment variable `marker` set to "1" (by which the new run knows it is inside); returns
// only when that could not be done. For programs without the test framework, such as benchmarks.
void exec_self_in_netns(const char* marker, int argc, char** argv);

// Inside the namespace: loopback up, and a veth pair `here` (address a, prefix 24) and `there`,
// moved into a namespace held by a child process, with address b. Duplicate address detection is
// switched off, so the IPv6 link-local addresses are usable at once. The child namespace ends
// with the object. Outside such a namespace it makes nothing and says so in error().
class VethLink {
 public:
  VethLink(std::string here, std::string there, std::string a, std::string b);
  ~VethLink();
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;

  // Empty when the link is up, else what failed.
  const std::string& error() const noexcept { return error_; }
  // A shell command line that runs `command` (a shell text) in the far namespace.
  std::string there(std::string_view command) const;
  const std::string& here_name() const noexcept { return here_; }
  // The process that holds the far namespace: /proc/<pid>/ns/net enters it.
  int far_pid() const noexcept { return holder_; }

 private:
  std::string here_;
  std::string there_;
  int holder_ = -1;
  std::string error_;
};

// Runs `body` on a thread of its own inside the network namespace of process `pid` (such as
// VethLink::far_pid), and waits for it: what `body` starts there (threads, sockets, a runtime's
// workers) lives on the far host. Empty when it ran, else why the namespace could not be entered.
std::string run_in_netns_of(int pid, const std::function<void()>& body);

// "Suite.Name" of the running test.
std::string current_test_name();

}  // namespace zelto::test_support

// The first statement of a test that must run inside a namespace: outside, it runs the test
// again inside one and takes its result (or skips when no namespace can be made, or the inner run
// skipped), and returns; inside, it does nothing.
#define ZELTO_RUN_IN_NETNS()                                                                      \
  do {                                                                                            \
    if (!::zelto::test_support::in_netns()) {                                                     \
      const std::string zelto_why = ::zelto::test_support::netns_unavailable();                   \
      if (!zelto_why.empty()) GTEST_SKIP() << zelto_why;                                          \
      std::string zelto_output;                                                                   \
      const int zelto_code =                                                                      \
          ::zelto::test_support::rerun_in_netns(::zelto::test_support::current_test_name(), &zelto_output); \
      ASSERT_EQ(zelto_code, 0) << zelto_output;                                                   \
      if (zelto_output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << zelto_output;   \
      return;                                                                                     \
    }                                                                                             \
  } while (false)
