// Two instances in one process, opened and driven as a host drives its own: each a core
// (core/zelto_core.h) on a runtime of its own, in its own temporary directory, with one shared
// application key, a sync subscription of one collection and a TCP listener on loopback; B dials
// A by address (`connect.tcp_servers`); sync starts and stops through the transport state
// machine, statements run through the session.
//
// They run on real time: the instance blocks in place (the directory lock, the store's
// semaphores), which only a multi-thread runtime allows, and the virtual clock drives a
// current-thread runtime alone. Every wait is bounded.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/zelto_core.h"
#include "logging/panic.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "test_support/temp_dir.h"
#include "types/value/value.h"

namespace zelto::two_peers {

// The collection both instances write and subscribe to.
inline constexpr std::string_view kCollection = "docs";

class Instances {
 public:
  // Opens both, subscribes both, starts A's listener and then B's sync towards it; panics when
  // any of it fails (nothing of a test could go on).
  Instances();
  ~Instances();
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // One statement with named arguments on one side; its error's text when it failed.
  std::expected<void, std::string> execute(bool b, std::string text, types::Value::Object arguments = {});
  // Every document of the collection on one side, each as its JSON text.
  std::set<std::string> documents(bool b);

  void stop_sync(bool b);
  void start_sync(bool b);
  bool is_sync_active(bool b);

  // Waits until `condition` holds, checking it every `every`, or until `limit` passed; whether it held.
  template <class Condition>
  static bool wait_until(Condition condition, std::chrono::milliseconds limit,
                         std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(every);
    }
  }

  // Runs `task` on one side's runtime to its end; panics when it does not end within `limit`
  // (a hung instance leaves nothing to go on with).
  template <class T>
  T run(bool b, runtime::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto h = runtime_of(b).handle().spawn("two_peers_run", std::move(task));
    if (!wait_until([&] { return h.is_finished(); }, limit, std::chrono::milliseconds(1))) {
      zelto::panic("a task of the two-instance test did not end in time");
    }
    auto r = h.blocking_join();
    if (!r) zelto::panic("a task of the two-instance test did not finish");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

 private:
  core::ZeltoCore open(bool b);
  core::ZeltoCore& at(bool b) { return b ? *b_ : *a_; }
  runtime::Runtime& runtime_of(bool b) { return b ? rt_b_ : rt_a_; }

  static runtime::Runtime new_runtime();

  test_support::TempDir root_{"two-peers"};
  runtime::Runtime rt_a_ = new_runtime();
  runtime::Runtime rt_b_ = new_runtime();
  std::optional<core::ZeltoCore> a_;
  std::optional<core::ZeltoCore> b_;
};

}  // namespace zelto::two_peers
