// The threads a runtime starts when work first needs them run with the signal mask, CPUs and
// network namespace of the thread that made the runtime, not of the host thread whose work
// happened to start them.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::runtime {
namespace {

using testing::make_runtime;

struct ThreadState {
  std::vector<int> blocked;  // the signals below that are blocked
  std::vector<int> cpus;
  ino_t netns = 0;
};

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGWINCH};

ThreadState this_thread_state() {
  ThreadState s;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int sig : kSignals) {
    if (sigismember(&mask, sig) == 1) s.blocked.push_back(sig);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &cpus)) s.cpus.push_back(c);
  }
  struct stat st {};
  if (stat("/proc/thread-self/ns/net", &st) == 0) s.netns = st.st_ino;
  return s;
}

std::string describe(const ThreadState& s) {
  std::string out = "blocked {";
  for (int sig : s.blocked) out += " " + std::to_string(sig);
  out += " } cpus {";
  for (int c : s.cpus) out += " " + std::to_string(c);
  return out + " } netns " + std::to_string(s.netns);
}

bool operator==(const ThreadState& a, const ThreadState& b) {
  return a.blocked == b.blocked && a.cpus == b.cpus && a.netns == b.netns;
}

// Holds workers of the runtime in a handler each until released, so that the next task needs a
// worker started for it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t entered = 0;
  bool open = false;
  bool wait_entered(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

Task<void> hold(Gate& gate) {
  std::unique_lock lk(gate.mu);
  ++gate.entered;
  gate.cv.notify_all();
  gate.cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate.open; });
  co_return;
}

struct Outcome {
  ThreadState creator;
  ThreadState host;
  ThreadState worker;    // a worker started for a task the host spawned
  ThreadState blocking;  // a blocking-pool thread started for the host's job
  std::size_t started_workers = 0;  // for the host's task
  std::string failure;
};

// Makes a runtime on the calling thread, then has a host thread that blocks other signals, runs
// on one CPU only and (with `own_netns`) in a network namespace of its own start a worker and a
// blocking-pool thread, and reads what those threads run with.
Outcome start_threads_from_a_host(bool own_netns) {
  Outcome out;
  out.creator = this_thread_state();
  // Room for the workers a loaded machine may start beside the held ones: with only a few, the
  // ones started on the way could leave none for the host's task.
  constexpr std::size_t kWorkers = 12;
  auto rt = make_runtime(kWorkers);
  Gate gate;
  std::vector<JoinHandle<void>> held;
  // A worker may start another one on its way to the task it is given: hold each started one.
  for (int round = 0; round < 32 && held.size() < kWorkers - 1; ++round) {
    if (!held.empty() && rt.handle().core().started_workers() == held.size()) break;
    held.push_back(rt.handle().spawn("held", hold(gate)));
    if (!gate.wait_entered(held.size())) break;
  }
  const std::size_t before = rt.handle().core().started_workers();
  if (before != held.size() || before == kWorkers) {
    out.failure = "could not hold every started worker with one left to start";
    gate.release();
    for (auto& h : held) (void)h.blocking_join();
    return out;
  }
  std::thread host([&] {
    sigset_t more;
    sigemptyset(&more);
    sigaddset(&more, SIGUSR2);
    sigaddset(&more, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &more, nullptr);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(out.creator.cpus.back(), &one);
    sched_setaffinity(0, sizeof one, &one);
    if (own_netns && unshare(CLONE_NEWNET) != 0) {
      out.failure = "the host thread could not make a network namespace";
      return;
    }
    out.host = this_thread_state();
    auto worker = rt.handle().spawn("probe", []() -> Task<ThreadState> { co_return this_thread_state(); }());
    auto blocking = rt.handle().spawn_blocking("probe", [] { return this_thread_state(); });
    if (auto s = worker.blocking_join()) out.worker = *s;
    if (blocking) {
      if (auto s = blocking->blocking_join()) out.blocking = *s;
    }
  });
  host.join();
  out.started_workers = rt.handle().core().started_workers() - before;
  gate.release();
  for (auto& h : held) (void)h.blocking_join();
  return out;
}

void expect_creator_context(const Outcome& o) {
  ASSERT_TRUE(o.failure.empty()) << o.failure;
  // The host really differs, or the test shows nothing.
  ASSERT_NE(o.host.blocked, o.creator.blocked);
  EXPECT_EQ(o.started_workers, 1u);
  EXPECT_TRUE(o.worker == o.creator) << "worker: " << describe(o.worker) << "\ncreator: " << describe(o.creator)
                                     << "\nhost: " << describe(o.host);
  EXPECT_TRUE(o.blocking == o.creator) << "blocking thread: " << describe(o.blocking)
                                       << "\ncreator: " << describe(o.creator) << "\nhost: " << describe(o.host);
}

TEST(ThreadOrigin, ThreadsStartedForAHostTakeTheCreatorsMaskAndCpus) {
  const Outcome o = start_threads_from_a_host(false);
  if (o.creator.cpus.size() > 1) {
    ASSERT_NE(o.host.cpus, o.creator.cpus);
  }
  expect_creator_context(o);
}

// In a child process that makes a user namespace of its own, so that it may make and enter
// network namespaces without privileges of the test's.
TEST(ThreadOrigin, ThreadsStartedForAHostInAnotherNetworkNamespaceTakeTheCreators) {
  constexpr int kNoNamespaces = 77;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(kNoNamespaces);
    const Outcome o = start_threads_from_a_host(true);
    std::string report = o.failure;
    if (report.empty() && o.host.netns == o.creator.netns) report = "the host thread's namespace is the creator's";
    if (report.empty() && !(o.worker == o.creator)) report = "worker: " + describe(o.worker);
    if (report.empty() && !(o.blocking == o.creator)) report = "blocking thread: " + describe(o.blocking);
    if (!report.empty()) report += "\ncreator: " + describe(o.creator) + "\nhost: " + describe(o.host);
    (void)!write(fds[1], report.data(), report.size());
    _exit(report.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == kNoNamespaces) GTEST_SKIP() << "this system lets no process make a user namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
}  // namespace zelto::runtime
