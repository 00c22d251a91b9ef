/*
 * Logs how long watched transactions have been running, from one background task that serves them
 * all. watch() fills a slot in the shared WatchState and returns an Entry; dropping that Entry
 * puts the slot back on the free list. On each wake-up the task scans the slots, collects a line
 * for each one due, plans the earliest next instant and logs after releasing the mutex.
 */
#include "store_transaction_handle/duration_watch.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "runtime/notify.h"
#include "time/alarm.h"

namespace zelto::store_transaction_handle::duration_watch {

namespace {
// The lines keep the target they had when each transaction had a tracer of its own, so that
// filters that name it still apply.
constexpr std::string_view kTarget = "zelto_lume_peer_store::transaction";
constexpr std::uint32_t kNoSlot = UINT32_MAX;
}  // namespace

// The bounds are inclusive. With 10s before logging and an interval of 5s, up to 20s gives Debug,
// up to 35s Info, up to 60s Warn, and anything longer Error.
logging::Level duration_trace_level(time::Duration elapsed, time::Duration before_logging, time::Duration interval) {
  if (elapsed <= before_logging + 2 * interval) return logging::Level::Debug;
  if (elapsed <= before_logging + 5 * interval) return logging::Level::Info;
  if (elapsed <= before_logging + 10 * interval) return logging::Level::Warn;
  return logging::Level::Error;
}

struct WatchState {
  struct Slot {
    Uuid id{};
    std::shared_ptr<const std::string> hint;
    time::Instant start;
    time::Instant due;
    time::Duration before{};
    time::Duration period{};
    // Goes up each time the slot is taken, so that an Entry from an earlier use cannot free it
    // under its new owner.
    std::uint32_t generation = 0;
    std::uint32_t next_free = kNoSlot;
    bool used = false;
  };

  std::mutex mu;
  std::vector<Slot> slots;
  std::uint32_t first_free = kNoSlot;
  // The instant the task sleeps until; none while it waits to be told of a transaction.
  std::optional<time::Instant> planned;
  runtime::Notify wake;
};

Entry::Entry(Entry&& o) noexcept
    : state_(std::move(o.state_)), slot_(o.slot_), generation_(o.generation_) {}

Entry& Entry::operator=(Entry&& o) noexcept {
  // Assigning to itself must change nothing: release() would empty state_ and end the watch being
  // kept.
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    slot_ = o.slot_;
    generation_ = o.generation_;
  }
  return *this;
}

void Entry::release() noexcept {
  if (!state_) return;
  std::shared_ptr<const std::string> hint;  // dropped outside the lock
  {
    std::lock_guard lock(state_->mu);
    // The index stays valid because slots are only marked unused, never erased from the vector.
    auto& slot = state_->slots[slot_];
    if (slot.used && slot.generation == generation_) {
      slot.used = false;
      hint = std::move(slot.hint);
      slot.next_free = state_->first_free;
      state_->first_free = slot_;
    }
  }
  state_.reset();
}

namespace {

struct Line {
  Uuid id;
  // Shares the string, so the line can still be written if the Entry is dropped once the lock is
  // released.
  std::shared_ptr<const std::string> hint;
  time::Duration elapsed;
  logging::Level level;
};

runtime::Task<void> run_watch(std::shared_ptr<WatchState> state) {
  time::Alarm alarm(state->wake);
  std::vector<Line> lines;
  for (;;) {
    co_await state->wake.wait();
    const auto now = time::Instant::now();
    std::optional<time::Instant> next;
    {
      std::lock_guard lock(state->mu);
      for (auto& slot : state->slots) {
        if (!slot.used) continue;
        if (slot.due <= now) {
          const auto elapsed = now - slot.start;
          // One line stands for all ticks missed: with due at 10s, a period of 5s and now at 27s,
          // it reports 27s and due moves on to 30s.
          lines.push_back(Line{slot.id, slot.hint, elapsed, duration_trace_level(elapsed, slot.before, slot.period)});
          while (slot.due <= now) slot.due += slot.period;
        }
        if (!next || slot.due < *next) next = slot.due;
      }
      state->planned = next;
    }
    for (const auto& line : lines) {
      const auto id = store::error::uuid_text(line.id);
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(line.elapsed).count();
      ZLOG_EVENT(line.level, kTarget,
                 fmt::format("Transaction {} (hint: {}) has been running for {}s)", id,
                             line.hint ? *line.hint : "n/a", secs),
                 logging::field("transaction_id", id));
    }
    lines.clear();
    if (next) alarm.arm(*next);
  }
}

}  // namespace

DurationWatch::DurationWatch() : state_(std::make_shared<WatchState>()) {}

DurationWatch::~DurationWatch() { task_.reset(); }

Entry DurationWatch::watch(const utils::TaskExecutor& executor, const Uuid& id,
                           std::shared_ptr<const std::string> hint, time::Duration before, time::Duration period) {
  started_.call([&] {
    task_.emplace(executor.spawn_scoped(utils::TaskSpan::named("txn_duration_tracer"), run_watch(state_)));
  });
  const auto now = time::Instant::now();
  const auto due = now + before;
  std::uint32_t index = 0;
  std::uint32_t generation = 0;
  bool tell = false;
  {
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    // A new slot becomes the head of the empty free list, so the code below takes fresh and reused
    // slots the same way.
    if (s.first_free == kNoSlot) {
      s.slots.emplace_back();
      s.first_free = static_cast<std::uint32_t>(s.slots.size() - 1);
    }
    index = s.first_free;
    auto& slot = s.slots[index];
    s.first_free = slot.next_free;
    slot.next_free = kNoSlot;
    slot.id = id;
    slot.hint = std::move(hint);
    slot.start = now;
    slot.due = due;
    slot.before = before;
    slot.period = period;
    slot.used = true;
    generation = ++slot.generation;
    // With a plan at 30s, a slot due at 40s can wait for the next scan to find it; one due at 12s
    // must wake the task.
    if (!s.planned || due < *s.planned) {
      s.planned = due;
      tell = true;
    }
  }
  if (tell) state_->wake.notify();
  return Entry(state_, index, generation);
}

}  // namespace zelto::store_transaction_handle::duration_watch
