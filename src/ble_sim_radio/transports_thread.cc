/*
 * Funnels work onto one detached thread through a mutex-guarded queue. ZELPerformOnThreadAndWait
 * queues a block on the target's RunLoop and sleeps until run_until, looping on that thread, has
 * called it. The thread-local thread_loop joins the two sides: inside a LoopThread,
 * RunLoop::current() returns the very loop that other threads feed. zelto_transports_init has to
 * come before ZeltoTransportsRun, which otherwise passes on a null thread and panics.
 */
#include "ble_sim_radio/transports_thread.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "logging/panic.h"
#include "runtime/detail/runtime_core.h"

namespace zelto::ble_sim_radio {

namespace {

thread_local RunLoop* thread_loop = nullptr;

std::atomic<decltype(&zelto_log)> layer_log{nullptr};

std::once_flag transports_once;
std::atomic<LoopThread*> transports_thread{nullptr};

constexpr std::int32_t kTrace = 5;

}  // namespace

// ---------------------------------------------------------------- RunLoop

RunLoop& RunLoop::current() {
  if (thread_loop == nullptr) {
    // A thread that never had a loop gets one for its life; it runs only when the thread runs it.
    thread_local RunLoop own;
    thread_loop = &own;
  }
  return *thread_loop;
}

std::optional<std::string_view> RunLoop::current_mode() const {
  std::lock_guard lock(mu_);
  if (!running_) return std::nullopt;
  return kDefaultMode;
}

void RunLoop::perform(Block block) {
  {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(block));
    ++changes_;
  }
  wake_.notify_one();
}

void RunLoop::add_timer(Clock::time_point first_fire, Clock::duration interval, Block block) {
  {
    std::lock_guard lock(mu_);
    timers_.push_back(Timer{first_fire, interval, std::move(block)});
    ++changes_;
  }
  wake_.notify_one();
}

std::vector<RunLoop::TimerView> RunLoop::timers() const {
  std::lock_guard lock(mu_);
  std::vector<TimerView> out;
  for (const auto& t : timers_) out.push_back(TimerView{t.next_fire, t.interval});
  return out;
}

void RunLoop::run_until(Clock::time_point limit) {
  std::unique_lock lock(mu_);
  // A loop run from inside one of its own blocks keeps the outer run's state.
  const bool outer = !running_;
  running_ = true;
  for (;;) {
    const auto now = Clock::now();
    // Tested before the queue, so a run whose limit has already passed calls nothing and leaves
    // the queued blocks for a later run.
    if (now >= limit) break;
    if (!queued_.empty()) {
      // Taking the whole batch and unlocking lets a block call perform or add_timer on this loop
      // without deadlocking on mu_. What it queues lands in the emptied vector and runs on a later
      // turn.
      auto blocks = std::exchange(queued_, {});
      lock.unlock();
      for (auto& b : blocks) b();
      lock.lock();
      continue;
    }
    auto next = limit;
    for (auto& t : timers_) {
      if (t.next_fire <= now) {
        // Copied because the block runs unlocked and may add a timer, which can reallocate timers_
        // and leave t dangling; the break below ends the iteration for the same reason.
        auto block = t.block;
        // A repeating timer whose next date would pass the end of time stops there.
        t.next_fire = t.interval.count() > 0 && now < kDistantFuture - t.interval ? now + t.interval : kDistantFuture;
        lock.unlock();
        block();
        lock.lock();
        next = now;
        break;
      }
      next = std::min(next, t.next_fire);
    }
    if (next <= now) continue;
    // Read under the lock that the wait gives up, so any later addition changes the count and ends
    // the wait, while a spurious wake-up does not.
    const std::uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen; };
    if (next == kDistantFuture) {
      wake_.wait(lock, changed);
    } else {
      wake_.wait_until(lock, next, changed);
    }
  }
  if (outer) running_ = false;
}

// ---------------------------------------------------------------- LoopThread

LoopThread* LoopThread::start(std::string name, std::function<void()> body) {
  // Never freed: the thread runs for the process's life and may use its loop to the end.
  auto* self = new LoopThread(std::move(name));
  std::thread([self, body = std::move(body)] {
    // The id and the loop pointer are both set before body, so blocks run from it find
    // is_current() true and RunLoop::current() equal to loop_.
    self->id_.store(std::this_thread::get_id());
    runtime::detail::set_thread_name(self->name_);
    thread_loop = &self->loop_;
    body();
  }).detach();
  return self;
}

bool LoopThread::is_current() const noexcept { return id_.load() == std::this_thread::get_id(); }

// ---------------------------------------------------------------- the layer

void set_layer_log(decltype(&zelto_log) log) noexcept { layer_log.store(log); }

bool zelto_transports_init(std::int32_t* error) {
  ZELLog(kTrace, "Initializing Zelto transports.");
  // Simultaneous callers block here until the first has stored the pointer, so
  // zelto_transports_thread() is non-null once a call returns.
  std::call_once(transports_once, [error] {
    if (error != nullptr) *error = 0;
    transports_thread.store(LoopThread::start("zelto-transports", zelto_transports_main));
  });
  return true;
}

void zelto_transports_main() {
  RunLoop& loop = RunLoop::current();
  // Never fires: with a timer in it the loop always has something to wait for.
  loop.add_timer(RunLoop::kDistantFuture, std::chrono::seconds(10),
                 [] { ZELLog(kTrace, "Zelto transports main thread is alive."); });
  loop.run_until(RunLoop::kDistantFuture);
}

LoopThread* zelto_transports_thread() noexcept { return transports_thread.load(); }

void ZeltoTransportsRun(const std::function<void()>& block) {
  ZELPerformOnThreadAndWait(zelto_transports_thread(), block);
}

void ZELPerformOnThreadAndWait(LoopThread* thread, const std::function<void()>& block) {
  if (thread == nullptr) {
    zelto::panic("`ZELPerformOnThreadAndWait()` requires the `thread` parameter to not be `nil`, but it is: (null)");
  }
  if (thread->is_current()) {
    block();
    return;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, since the waiter can see done and return before the loop thread reaches notify_one;
  // the block's copy keeps the condition variable alive for that call.
  auto done = std::make_shared<Done>();
  thread->loop().perform([block, done] {
    block();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_one();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
}

bool ZELIsCurrentRunLoopRunning() { return RunLoop::current().current_mode().has_value(); }

void* ZELRetainPointer(void* p) noexcept {
  if (p != nullptr) static_cast<RetainedObject*>(p)->count_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void ZELReleasePointer(void* p) noexcept {
  if (p == nullptr) return;
  auto* object = static_cast<RetainedObject*>(p);
  // fetch_sub yields the count before the decrement: for a new object retained once, the two
  // releases see 2 and then 1, and the second deletes.
  if (object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

void ZELLog(std::int32_t level, const char* format, ...) {
  std::string text;
  if (format == nullptr) {
    text = "nil";
  } else {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call below uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
      // One extra byte holds the terminator and is then cut off: "peer b at 3" measures 11, is
      // written into 12 and ends as 11.
      text.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      text.resize(static_cast<std::size_t>(n));
    }
    va_end(again);
  }
  if (auto log = layer_log.load()) log(static_cast<ZeltoLogLevel_t>(level), text.c_str());
}

}  // namespace zelto::ble_sim_radio
