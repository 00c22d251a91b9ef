#pragma once
// A virtual clock for tests: install it on the test thread, spawn tasks on a
// current-thread runtime that runs on that thread, move time forward, and
// read which triggers fired.
//
//   VirtualTime vt;                       // installs itself on this thread
//   auto h = vt.spawn("t", some_task());  // runs only when driven
//   vt.run_until_idle();                  // everything ready runs
//   vt.advance(std::chrono::seconds(5));  // fires due triggers in order
//   EXPECT_TRUE(h.is_finished());
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/runtime.h"
#include "time/backend.h"

namespace zelto::time {

class VirtualTime {
 public:
  // The virtual clock starts at `start` (the virtual wall clock reads 0 there).
  explicit VirtualTime(Instant start = Instant(1'000'000, 0));
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  const std::shared_ptr<TimeControl>& control() const { return control_; }
  runtime::Handle handle() const { return runtime_->handle(); }
  Instant now() const { return control_->now(); }

  template <class T>
  runtime::JoinHandle<T> spawn(std::string_view name, runtime::Task<T> task) {
    return handle().spawn(name, std::move(task));
  }

  // Runs every handler that is ready, until none is, without moving time; how many ran (a
  // harness that waits for work on other threads tells from it whether anything came back).
  std::size_t run_until_idle();

  // Moves time forward by `d`, firing each due trigger at its own instant,
  // earliest first, and running until idle after each, so that triggers
  // registered meanwhile (the next tick of an interval) fire in order too.
  void advance(Duration d);
  void advance_to(Instant t);
  // Moves time to the next pending trigger and fires it; false when none.
  bool advance_to_next();

  // Runs `task` until it ends, advancing to the next trigger whenever
  // nothing is ready; aborts when it waits on something time cannot end.
  template <class T>
  T run(runtime::Task<T> task) {
    auto h = spawn("virtual_time_run", std::move(task));
    for (;;) {
      run_until_idle();
      if (h.is_finished()) break;
      if (!advance_to_next()) stalled();
    }
    auto r = h.blocking_join();
    if (!r) stalled();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // The instants of the triggers fired so far, in firing order.
  const std::vector<Instant>& fired() const { return fired_; }

 private:
  [[noreturn]] static void stalled();
  void fire_due(Instant until);
  std::shared_ptr<TimeControl> control_;
  std::shared_ptr<TimeControl> previous_;
  std::optional<runtime::Runtime> runtime_;
  std::vector<Instant> fired_;
};

}  // namespace zelto::time
