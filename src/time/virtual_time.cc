/*
 * Drives a current-thread runtime from the test thread and moves its clock by hand. All movement
 * goes through fire_due, which alternates between firing one due trigger and running the runtime
 * until idle. wait_for_io lets real I/O progress without touching the clock.
 */
#include "time/virtual_time.h"

#include "time/virtual_io.h"

#include <cstdio>
#include <cstdlib>

#include "logging/panic.h"

namespace zelto::time {

VirtualTime::VirtualTime(Instant start) : control_(TimeControl::create(start)), previous_(current_control()) {
  // The control is installed before the runtime is created, and the one it replaces is kept for
  // the destructor to restore. Nested instances must therefore end in reverse order.
  set_current_control(control_);
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.flavor = runtime::Flavor::current_thread});
  if (!rt) {
    zelto::panic("virtual time: cannot create a runtime: " + rt.error().message());
  }
  runtime_.emplace(std::move(*rt));
}

VirtualTime::~VirtualTime() {
  // Tasks still waiting on virtual time end cancelled with the runtime.
  runtime_.reset();
  set_current_control(previous_);
}

std::size_t VirtualTime::run_until_idle() {
  auto& core = handle().core();
  auto* ctx = runtime::detail::thread_context();
  // While handlers run, this thread poses as a worker of this runtime; the saved context is put
  // back so that nested drivers see their own.
  auto saved = *ctx;
  ctx->core = &core;
  ctx->role = runtime::detail::ThreadRole::worker;
  auto& io = core.io();
  std::size_t ran = 0;
  for (;;) {
    // An io_context that ran out of work stays stopped, and poll() would run nothing until it is
    // restarted.
    if (io.stopped()) io.restart();
    const std::size_t n = io.poll();
    if (n == 0) break;
    ran += n;
  }
  *ctx = saved;
  return ran;
}

std::size_t wait_for_io(VirtualTime& vt, Duration limit) {
  std::size_t ran = vt.run_until_idle();
  if (ran > 0) return ran;
  auto& core = vt.handle().core();
  auto* ctx = runtime::detail::thread_context();
  auto saved = *ctx;
  ctx->core = &core;
  ctx->role = runtime::detail::ThreadRole::worker;
  auto& io = core.io();
  if (io.stopped()) io.restart();
  ran = io.run_one_for(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
  *ctx = saved;
  return ran + vt.run_until_idle();
}

void VirtualTime::fire_due(Instant until) {
  run_until_idle();
  // Triggers are popped one at a time because woken tasks may register new ones that are also due.
  // Advancing 5 s over a 2 s interval fires at 2 s and 4 s, then the clock settles at 5 s.
  while (auto trigger = control_->pop_due(until)) {
    control_->set_now(trigger->at);
    fired_.push_back(trigger->at);
    (void)std::move(trigger->wake).send(Unit{});
    trigger.reset();
    run_until_idle();
  }
  control_->set_now(until);
  run_until_idle();
}

void VirtualTime::advance(Duration d) { advance_to(control_->now() + d); }

void VirtualTime::advance_to(Instant t) {
  if (t < control_->now()) {
    zelto::panic("virtual time cannot move backwards");
  }
  fire_due(t);
}

bool VirtualTime::advance_to_next() {
  auto next = control_->next_trigger_at();
  if (!next) return false;
  fire_due(std::max(*next, control_->now()));
  return true;
}

void VirtualTime::stalled() {
  zelto::panic("virtual time: the task waits on something that moving time cannot end");
}

}  // namespace zelto::time
