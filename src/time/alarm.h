#pragma once
// Alarm: notifies a runtime::Notify when an instant comes, on real or virtual time, so that a task
// waiting on that flag for its other sources needs no timer raced against them.
//
// Small tasks sleep until the instants. Armed again for a later instant, the alarm keeps the
// earlier one (its owner re-reads its deadlines when woken, so waking early costs one round and
// a later instant is armed then); armed for an earlier instant, a new sleeper takes over. The one
// it replaced is not aborted, since an abort unwinds a task by exception and a loop that re-arms
// every pass would pay that on every pass: it wakes at its own instant and then either ends or,
// when a later instant has been armed meanwhile and no other sleeper waits for it, sleeps on
// until that one, so a sleeper is reused rather than one more left waiting. Only the instant
// armed last since the previous ring rings. Cancelling or dropping the alarm aborts the sleepers.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "time/backend.h"
#include "time/instant.h"

namespace zelto::time {

class Alarm {
 public:
  explicit Alarm(runtime::Notify wake) : state_(std::make_shared<State>(std::move(wake))) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { cancel(); }

  // Makes sure `wake` is notified no later than `at`. Called on a runtime thread.
  void arm(Instant at) {
    std::uint64_t epoch = 0;
    {
      std::lock_guard lk(state_->mu);
      if (state_->armed && state_->at <= at) return;
      state_->armed = true;
      state_->at = at;
      // A sleeper due no later than `at` reaches it on its own.
      if (state_->covered(at)) return;
      state_->sleeping.push_back(at);
      epoch = state_->epoch;
    }
    std::erase_if(sleepers_, [](const runtime::AbortHandle& h) { return h.is_finished(); });
    sleepers_.push_back(
        runtime::Handle::current().spawn("alarm", sleep(delay_until(at), at, state_, epoch)).abort_handle());
  }

  void cancel() {
    {
      std::lock_guard lk(state_->mu);
      state_->armed = false;
      state_->sleeping.clear();
      ++state_->epoch;
    }
    for (const auto& sleeper : sleepers_) sleeper.abort();
    sleepers_.clear();
  }

 private:
  struct State {
    explicit State(runtime::Notify w) : wake(std::move(w)) {}
    bool covered(Instant at) const {
      return std::ranges::any_of(sleeping, [&](Instant due) { return due <= at; });
    }

    runtime::Notify wake;
    std::mutex mu;
    // Whether `at` is still to ring.
    bool armed = false;
    Instant at;
    // The instants the sleepers of this epoch wait for, one entry per sleeper.
    std::vector<Instant> sleeping;
    // Bumped by cancel: a sleeper of an earlier epoch leaves the state alone.
    std::uint64_t epoch = 0;
  };

  static runtime::Task<void> sleep(Delay delay, Instant due, std::shared_ptr<State> state, std::uint64_t epoch) {
    for (;;) {
      (void)co_await delay.wait();
      bool ring = false;
      {
        std::lock_guard lk(state->mu);
        if (state->epoch != epoch) co_return;
        auto& sleeping = state->sleeping;
        if (auto it = std::ranges::find(sleeping, due); it != sleeping.end()) sleeping.erase(it);
        if (!state->armed) co_return;
        if (state->at <= Instant::now()) {
          state->armed = false;
          ring = true;
        } else if (state->covered(state->at)) {
          co_return;
        } else {
          due = state->at;
          sleeping.push_back(due);
        }
      }
      if (ring) {
        state->wake.notify();
        co_return;
      }
      delay = delay_until(due);
    }
  }

  std::shared_ptr<State> state_;
  // Sleepers not yet known to have ended.
  std::vector<runtime::AbortHandle> sleepers_;
};

}  // namespace zelto::time
