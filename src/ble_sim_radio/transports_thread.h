// The transports thread: the one thread of the process, with a run loop of its own, on which the
// host radio layer creates and destroys the platform objects of every instance, so that their
// creation and destruction are serialised and each caller waits for its own. Beside it, the
// layer's small helpers: running a block on a loop thread and waiting, asking whether the calling
// thread's loop runs, the retain and release functions handed to the C interface with a platform
// object, and the bridge of the layer's log lines into the library's logger.
//
// Linux has no system run loop, so `RunLoop` is ours: a queue of blocks and a set of repeating
// timers, run by its thread while `run_until` runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zelto.h"

namespace zelto::ble_sim_radio {

class RunLoop {
 public:
  using Block = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  // A first fire date no timer reaches.
  static constexpr Clock::time_point kDistantFuture = Clock::time_point::max();
  // The one mode loops run in.
  static constexpr std::string_view kDefaultMode = "default";

  struct TimerView {
    Clock::time_point next_fire;
    Clock::duration interval;
  };

  // The calling thread's loop, made on first use; a loop thread's own is its thread's.
  static RunLoop& current();

  // The mode while `run_until` runs on the loop's thread; none otherwise.
  std::optional<std::string_view> current_mode() const;
  // Queues `block` for the loop's thread; from any thread. Blocks run in the order queued.
  void perform(Block block);
  // A repeating timer: first at `first_fire`, then every `interval` after it fired.
  void add_timer(Clock::time_point first_fire, Clock::duration interval, Block block);
  std::vector<TimerView> timers() const;
  // Runs queued blocks and due timers until `limit` (kDistantFuture: for ever).
  void run_until(Clock::time_point limit);

 private:
  struct Timer {
    Clock::time_point next_fire;
    Clock::duration interval;
    Block block;
  };

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Block> queued_;
  std::vector<Timer> timers_;
  // Grows with every block and timer added, so that a waiting run sees them.
  std::uint64_t changes_ = 0;
  bool running_ = false;
};

// A thread named at its start, running a body on its own loop (the body normally runs the loop).
// Started once, never stopped: it lives as long as the process.
class LoopThread {
 public:
  static LoopThread* start(std::string name, std::function<void()> body);
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  RunLoop& loop() noexcept { return loop_; }
  const std::string& name() const noexcept { return name_; }
  bool is_current() const noexcept;

 private:
  explicit LoopThread(std::string name) : name_(std::move(name)) {}

  std::string name_;
  RunLoop loop_;
  std::atomic<std::thread::id> id_{};
};

// Where the layer's log lines go: the C interface's log function, given by the module entry
// before it starts the layer. Lines logged before are dropped.
void set_layer_log(decltype(&zelto_log) log) noexcept;

// The layer's C functions, as the module entry calls them. The error cells are only ever set to 0.
//
// Logs "Initializing Zelto transports." at trace level every time; once per process starts the
// transports thread ("zelto-transports") running zelto_transports_main, without waiting for its
// loop. True.
bool zelto_transports_init(std::int32_t* error);
// On the calling thread: a keep-alive timer that never fires (it keeps the loop from ending),
// then the loop until the distant future.
void zelto_transports_main();
// The transports thread, once zelto_transports_init has run; null before.
LoopThread* zelto_transports_thread() noexcept;
// Runs `block` on the transports thread and returns once it has run. Before
// zelto_transports_init the process ends.
void ZeltoTransportsRun(const std::function<void()>& block);

// Runs `block` on `thread`'s loop and waits for it; on that thread itself, at once. A null thread
// is a broken invariant.
void ZELPerformOnThreadAndWait(LoopThread* thread, const std::function<void()>& block);
// Whether the calling thread's loop is running now.
bool ZELIsCurrentRunLoopRunning();

// An object whose life the C interface shares with the layer: one count per holder, and the
// object goes with the last.
class RetainedObject {
 public:
  virtual ~RetainedObject() = default;

 private:
  friend void* ZELRetainPointer(void* p) noexcept;
  friend void ZELReleasePointer(void* p) noexcept;
  std::atomic<int> count_{1};
};
// `p` (a RetainedObject or null) retained and returned; released. The retain and release
// functions handed to zelto_add_ble_transport with a platform object.
void* ZELRetainPointer(void* p) noexcept;
void ZELReleasePointer(void* p) noexcept;

// printf-style; a null format logs "nil". Levels: 1 error, 2 warning, 3 info, 4 debug, 5 trace.
// The formatted text reaches the logger as it is, percent signs included.
void ZELLog(std::int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zelto::ble_sim_radio
