#pragma once
// The process's threads as the kernel lists them, and waiting on what other threads do.
#include <chrono>
#include <cstddef>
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
