// Tests only: driving a runtime on the virtual clock from the test thread while real sockets, the
// runtime's own workers and the blocking pool do their part. Each turn runs what is ready, then
// waits for the real world through `wait_for_io`, which returns as soon as anything comes back
// instead of sleeping a fixed while; virtual time moves only as the test's clock policy says.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <limits>

#include "runtime/runtime.h"
#include "time/instant.h"
#include "time/virtual_io.h"
#include "time/virtual_time.h"

namespace zelto::time::testing {

// How virtual time moves while the pump waits.
enum class Clock : unsigned char {
  // Never: the test moves it itself.
  Stands,
  // By `step` each turn; with `keep_to_real`, never faster than real time (a link whose pace is
  // real, so that what is queued behind its bytes is not judged late by a clock that ran ahead).
  Steps,
  // Straight to the next timer once a turn saw nothing come back, and no blocking-pool job is
  // still computing an answer (within `blocking_grace`).
  NextTimer,
};

struct PumpOptions {
  Clock clock = Clock::Steps;
  Duration step = std::chrono::milliseconds(1);
  bool keep_to_real = false;
  // How far the pump may move virtual time (Steps and NextTimer).
  Duration limit = std::chrono::seconds(60);
  // The longest real wait for the real world in one turn.
  std::chrono::microseconds wait = std::chrono::milliseconds(1);
  // Real time in all, and the number of turns, before the pump gives up.
  std::chrono::milliseconds real_limit = std::chrono::minutes(10);
  std::size_t turns = std::numeric_limits<std::size_t>::max();
  // NextTimer: how long nothing may happen with no timer left before the pump gives up, and how
  // long an outstanding blocking-pool job may hold the clock.
  std::chrono::milliseconds stall = std::chrono::seconds(5);
  std::chrono::milliseconds blocking_grace = std::chrono::seconds(3);
};

// Turns until `done` holds, and whether it did. `done` may drive the runtime itself (a nested
// pump), but must not move virtual time.
inline bool pump_until(VirtualTime& vt, const std::function<bool()>& done, const PumpOptions& o) {
  using Real = std::chrono::steady_clock;
  const Instant deadline = vt.now() + o.limit;
  const auto real_deadline = Real::now() + o.real_limit;
  auto last_activity = Real::now();
  auto last_step = last_activity;
  bool warned_busy = false;
  for (std::size_t turn = 0;; ++turn) {
    if (vt.run_until_idle() > 0) last_activity = Real::now();
    if (done()) return true;
    if (turn >= o.turns || Real::now() > real_deadline) return false;
    const std::size_t ran = wait_for_io(vt, o.wait);
    if (done()) return true;
    const auto now = Real::now();
    if (ran > 0) last_activity = now;
    switch (o.clock) {
      case Clock::Stands: break;
      case Clock::Steps:
        if (!(vt.now() < deadline)) return false;
        if (o.keep_to_real && now - last_step < o.step) break;
        last_step = now;
        vt.advance(o.step);
        break;
      case Clock::NextTimer: {
        if (ran > 0) break;
        if (runtime::outstanding_blocking_work() > 0) {
          if (now - last_activity < o.blocking_grace) break;
          if (!warned_busy) {
            warned_busy = true;
            std::fprintf(stderr, "test pump: blocking work stayed outstanding for %lld ms; moving time on\n",
                         static_cast<long long>(o.blocking_grace.count()));
          }
        }
        const auto next = vt.control()->next_trigger_at();
        if (!next) {
          if (now - last_activity > o.stall) return false;
          break;
        }
        if (deadline < *next) {
          vt.advance_to(std::max(deadline, vt.now()));
          return done();
        }
        vt.advance_to_next();
        last_activity = Real::now();
        break;
      }
    }
  }
}

}  // namespace zelto::time::testing
