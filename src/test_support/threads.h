#pragma once
// The process's threads as the kernel lists them, and waiting on what other threads do.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto::test_support {

// The calling thread's name (at most 15 bytes).
std::string this_thread_name();

// The names of the process's threads now (their `comm`, at most 15 bytes).
std::vector<std::string> thread_names();

// How many threads the process has now.
std::size_t thread_count();

// How many of them have a name that starts with `prefix`.
std::size_t count_threads(std::string_view prefix);

// Every thread name the process shows while the watch runs: a thread of its own lists the
// process's threads every millisecond (for at most a minute), so any thread that lives longer
// than a moment is seen, and one that never starts never is.
class ThreadNameWatch {
 public:
  ThreadNameWatch();
  ThreadNameWatch(const ThreadNameWatch&) = delete;
  ThreadNameWatch& operator=(const ThreadNameWatch&) = delete;
  ~ThreadNameWatch();
  // Ends the watch (after one last listing) and gives the names seen.
  std::set<std::string> stop();

 private:
  std::atomic<bool> stopping_{false};
  std::set<std::string> seen_;
  std::thread thread_;
};

// Whether `condition` holds within `limit`, asked again every few milliseconds. For what another
// thread does in its own time: a joined thread, for one, stays listed by the kernel until it is
// reaped, a moment after the join returns.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace zelto::test_support
