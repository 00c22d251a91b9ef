#include "peer/attachments/worker/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/delay_queue.h"

namespace zelto::peer::attachments::worker {

namespace {

using namespace std::chrono_literals;

// A failed return is tried this many times in all, one second apart.
constexpr std::uint32_t kReturnAttempts = 10;
constexpr time::Duration kReturnRetryDelay = 1s;
// Far enough that nothing this far off ever falls due, near enough that the clock's instants
// (nanoseconds in 64 bits) hold the deadline.
constexpr time::Duration kLongestWait = std::chrono::hours(24 * 365 * 100);
constexpr std::uint64_t kLongestWaitMs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait).count());

struct ReturnItem {
  types::AttachmentId id;
  std::uint32_t attempt;
};
struct FillItem {
  types::AttachmentId id;
  std::uint32_t attempt;
};

time::Duration jitter_up_to(time::Duration base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  if (base <= time::Duration::zero()) return time::Duration::zero();
  std::uniform_int_distribution<time::Duration::rep> pick(0, base.count());
  return time::Duration(pick(rng));
}

time::Duration saturating_add(time::Duration a, time::Duration b) {
  if (a >= kLongestWait - b) return kLongestWait;
  return a + b;
}

bool due(const std::optional<time::Instant>& at, time::Instant now) { return at && *at <= now; }

class Worker {
 public:
  Worker(Upgrade upgrade, service_registry::ServiceRegistry registry, runtime::mpsc::Receiver<WorkerMsg> messages)
      : upgrade_(std::move(upgrade)), registry_(std::move(registry)), messages_(std::move(messages)) {
    auto params = registry_.get<configuration::ParameterStore>();
    // A period of 0 would sweep in a busy loop; the shortest the sweep takes is 1 ms.
    const auto ms = params->get<std::uint64_t>("attachments_entry_cache_timeout_ms");
    sweep_period_ = std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, kLongestWaitMs));
    next_sweep_ = time::Instant::now();
  }

  runtime::Task<void> run() {
    std::optional<WorkerMsg> pending;
    bool closed = false;
    for (;;) {
      const auto now = time::Instant::now();
      if (due(returns_.earliest_deadline(), now)) {
        auto item = co_await returns_.next();
        if (item && *item) {
          ReturnItem data = std::move((*item)->data);
          co_await return_to_queue(data);
        }
        continue;
      }
      if (due(fills_.earliest_deadline(), now)) {
        auto item = co_await fills_.next();
        if (item && *item) {
          FillItem data = std::move((*item)->data);
          co_await fill_from_shared(data);
        }
        continue;
      }
      if (pending) {
        WorkerMsg msg = std::move(*pending);
        pending.reset();
        on_message(std::move(msg));
        continue;
      }
      if (!closed) {
        auto got = messages_.try_recv();
        if (got) {
          on_message(std::move(*got));
          continue;
        }
        if (got.error() == runtime::Errc::closed) closed = true;
      }
      if (closed) break;
      if (now >= next_sweep_) {
        sweep(now);
        // Ticks missed while the worker was busy are not made up: one sweep covers them.
        while (next_sweep_ <= now) next_sweep_ += sweep_period_;
        continue;
      }

      time::Instant wake = next_sweep_;
      if (auto at = returns_.earliest_deadline()) wake = std::min(wake, *at);
      if (auto at = fills_.earliest_deadline()) wake = std::min(wake, *at);
      auto recv = messages_.recv();
      auto delay = time::delay_until(wake);
      auto wait = delay.wait();
      auto selected = co_await runtime::select(std::move(recv), std::move(wait));
      if (selected.first) {
        auto& got = *selected.first;
        if (got) {
          pending.emplace(std::move(*got));
        } else if (got.error() == runtime::Errc::closed) {
          closed = true;
        }
      }
    }
    messages_.close();
    ZLOG_DEBUG(kWorkerLogTarget, "Attachments worker done");
  }

 private:
  void on_message(WorkerMsg msg) {
    if (auto* r = std::get_if<WorkerMsg::ReturnToQueue>(&msg.msg)) {
      returns_.insert_at(ReturnItem{std::move(r->id), 1}, time::Instant::now());
      return;
    }
    auto& fill = std::get<WorkerMsg::FillFromShared>(msg.msg);
    auto params = registry_.get<configuration::ParameterStore>();
    const auto max_attempts = params->get<std::uint64_t>("attachments_max_fill_from_shared_attempts");
    if (fill.attempt >= max_attempts) return;
    // Capped before it becomes nanoseconds, which would wrap for the largest settings.
    const auto base_ms = params->get<configuration::Milliseconds>("attachments_fill_from_shared_initial_backoff_ms");
    const time::Duration base = std::chrono::milliseconds(std::min(base_ms.count, kLongestWaitMs));
    const auto wait = saturating_add(fill_from_shared_backoff(base, fill.attempt), jitter_up_to(base));
    const std::uint32_t next = fill.attempt == std::numeric_limits<std::uint32_t>::max() ? fill.attempt
                                                                                         : fill.attempt + 1;
    fills_.insert_at(FillItem{std::move(fill.id), next}, time::Instant::now() + wait);
  }

  runtime::Task<void> return_to_queue(ReturnItem& item) {
    auto target = upgrade_();
    if (!target) co_return;
    ZLOG_DEBUG(kWorkerLogTarget, fmt::format("Worker returning {} to queue, attempt {}", item.id.to_string(), item.attempt));
    auto returned = co_await target->return_to_queue_if_incomplete(item.id);
    target.reset();
    if (returned) co_return;
    ZLOG_ERROR(kWorkerLogTarget,
               fmt::format("Failed to return attachment {} to queue, error {}", item.id.to_string(), returned.error()));
    if (item.attempt < kReturnAttempts) {
      const std::uint32_t next = item.attempt + 1;
      returns_.insert_at(ReturnItem{std::move(item.id), next}, time::Instant::now() + kReturnRetryDelay);
    }
  }

  runtime::Task<void> fill_from_shared(FillItem& item) {
    auto target = upgrade_();
    if (!target) co_return;
    auto filled = co_await target->fill_from_shared(item.id, item.attempt);
    if (!filled) {
      ZLOG_ERROR(kWorkerLogTarget, fmt::format("Failure attempting to complete attachment from shared: {}", filled.error()));
    }
  }

  void sweep(time::Instant now) {
    auto target = upgrade_();
    if (!target) return;
    target->gc_handles(now);
  }

  Upgrade upgrade_;
  service_registry::ServiceRegistry registry_;
  runtime::mpsc::Receiver<WorkerMsg> messages_;
  time::DelayQueue<ReturnItem> returns_;
  time::DelayQueue<FillItem> fills_;
  time::Duration sweep_period_{};
  time::Instant next_sweep_;
};

}  // namespace

time::Duration fill_from_shared_backoff(time::Duration base, std::uint32_t attempt) {
  if (attempt == 0 || base <= time::Duration::zero()) return time::Duration::zero();
  const std::uint64_t factor = attempt - 1 >= 32 ? std::numeric_limits<std::uint32_t>::max()
                                                 : std::min<std::uint64_t>(std::uint64_t{1} << (attempt - 1),
                                                                           std::numeric_limits<std::uint32_t>::max());
  const auto limit = static_cast<std::uint64_t>(kLongestWait.count());
  const auto b = static_cast<std::uint64_t>(base.count());
  if (b > limit / factor) return kLongestWait;
  return time::Duration(static_cast<time::Duration::rep>(b * factor));
}

runtime::Task<void> run_worker(Upgrade upgrade, service_registry::ServiceRegistry registry,
                               runtime::mpsc::Receiver<WorkerMsg> messages) {
  Worker worker(std::move(upgrade), std::move(registry), std::move(messages));
  co_await worker.run();
}

}  // namespace zelto::peer::attachments::worker
