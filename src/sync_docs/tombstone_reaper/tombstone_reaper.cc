/*
 * Works out when tombstones are due for removal, waits, and runs the store's reap. start() spawns
 * two independent coroutines: scheduled_cycles() loops through delay, wait and reap, while
 * test_cycles() reaps when a watched parameter becomes true. They share the store and the
 * parameters but no variables, so the schedule learns of a forced reap only by reading the last
 * reap time back from the store's metadata. That time, the parameters and the local hour feed
 * next_reap_delay(), which does no I/O beyond logging and can be tested with plain numbers.
 */
#include "sync_docs/tombstone_reaper/tombstone_reaper.h"

#include <time.h>

#include <limits>
#include <random>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "configuration/service_names.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "lume_peer_store/collection/tombstone_reaping.h"
#include "store/error.h"
#include "store_backend/metadata.h"
#include "time/backend.h"
#include "utils/task_executor.h"
#include "lume_peer_store/background_read.h"

namespace zelto::sync_docs::tombstone_reaper {

namespace {

namespace sb = store_backend;
using configuration::ParameterStore;
using logging::field;

constexpr std::uint64_t kMsPerDay = 86'400'000;
constexpr std::uint64_t kMsPerHour = 3'600'000;

// Comparing with max - b keeps the check itself from wrapping. For a = max and b = 1 the test is
// max > max - 1, so the result stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// The a != 0 test guards the division. With days = max and kMsPerDay the product stays at max, so
// an absurd period means a very long wait and not a short, wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Milliseconds as a duration, at most the longest one.
time::Duration millis(std::uint64_t ms) {
  // The longest duration expressed in milliseconds. A larger count would overflow when converted
  // to the finer ticks of time::Duration, so it is cut off before the conversion.
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(time::Duration::max()).count());
  return ms >= kMax ? time::Duration::max() : time::Duration(std::chrono::milliseconds(ms));
}

// Signed overflow is undefined, so the room left is checked by subtraction before adding. Only a
// positive b can pass the upper end.
time::Duration saturating_add(time::Duration a, time::Duration b) {
  if (b > time::Duration::zero() && a > time::Duration::max() - b) return time::Duration::max();
  return a + b;
}

// Built outside the coroutines: a braced path there trips the compiler.
sb::Path last_reap_path() { return sb::Path{sb::as_bytes(lume_peer_store::collection::kLastReapTimeKey)}; }

std::uint64_t seconds_param(const ParameterStore& params, std::string_view name) {
  return params.get<configuration::Seconds>(name).count;
}

}  // namespace

runtime::Task<shutdown::Residue> ReaperSystemInfo::shutdown() const { co_return shutdown::Residue{}; }

// Rounding down rather than towards zero keeps the fraction non-negative even before the epoch. A
// remainder of 5 prints as ".005".
std::string reap_time_text(time::DateTime at) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(at);
  return fmt::format("{:%FT%H:%M:%S}.{:03}Z", secs, (at - secs).count());
}

std::optional<unsigned> local_tz_hour(std::uint64_t instant_ms) {
  const std::uint64_t secs = instant_ms / 1000;
  // Checked before the cast, because a larger value would not survive the conversion to time_t and
  // would name a different instant.
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<::time_t>::max())) return std::nullopt;
  const ::time_t t = static_cast<::time_t>(secs);
  // localtime_r need not look at TZ again once the zone is loaded.
  ::tzset();
  struct ::tm local {};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  if (local.tm_hour < 0 || local.tm_hour > 23) return std::nullopt;
  return static_cast<unsigned>(local.tm_hour);
}

// With a reap 20 hours ago and days = 1 the wait is 4 hours. If that lands at 22:12 local time and
// hour 3 is preferred, k is 5 and the result is 9 hours, at 03:12: whole hours are added, so the
// minutes stay.
time::Duration next_reap_delay(std::uint64_t now_ms, std::optional<std::uint64_t> last_ms, std::uint64_t days,
                               std::optional<std::uint64_t> preferred_hour) {
  if (!last_ms) return time::Duration::zero();
  const std::uint64_t next = saturating_add(*last_ms, saturating_mul(days, kMsPerDay));
  // An overdue reap gives 0; the plain unsigned subtraction would wrap to a huge wait.
  const std::uint64_t wait = next < now_ms ? 0 : next - now_ms;
  time::Duration delay = millis(wait);
  if (!preferred_hour) return delay;

  // The hour is taken at now + wait and not at `next`: for an overdue reap `next` lies in the
  // past, while the reap would really run now.
  const auto hour = local_tz_hour(saturating_add(now_ms, wait));
  if (!hour) {
    ZLOG_WARN(kTarget, "failed to get local time for reaper, falling back to default scheduling mechanism",
              field("next_reap_window_start", next));
    return delay;
  }
  // Hours from the planned hour forward to the preferred one, 0 to 23. The first % 24 accepts
  // values such as 27 (as 3), and the added 24 keeps the unsigned subtraction from wrapping: 3 +
  // 24 - 22 = 5. For 23 the step back of one hour is taken only when the wait is at least an hour,
  // so the delay cannot become negative.
  const std::uint64_t k = (*preferred_hour % 24 + 24 - *hour) % 24;
  // The preferred hour is the one before the planned one: reap an hour early rather than wait 23.
  if (k == 23 && wait > kMsPerHour - 1) return delay - std::chrono::hours(1);
  return saturating_add(delay, time::Duration(std::chrono::hours(k)));
}

time::Duration random_reaper_delay(const ParameterStore& params) {
  const std::uint64_t max = params.get<std::uint64_t>("reaper_timing_random_variation_seconds");
  // One generator per thread, seeded on first use, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint64_t> pick(0, max);
  return std::chrono::seconds(static_cast<std::int64_t>(pick(generator)));
}

// Both branches saturate: a wrapped product could come out as a tiny TTL and remove fresh
// tombstones, whereas the longest duration merely keeps them.
time::Duration get_ttl(const ParameterStore& params) {
  const std::uint64_t test_seconds = seconds_param(params, "test_tombstone_ttl_override_seconds");
  if (test_seconds != 0) {
    ZLOG_INFO(kTarget, "overriding normal tombstone TTL in favor of test seconds value of " + std::to_string(test_seconds));
    return millis(saturating_mul(test_seconds, 1000));
  }
  return millis(saturating_mul(params.get<configuration::Hours>("tombstone_ttl_hours").count, kMsPerHour));
}

runtime::Task<std::optional<std::uint64_t>> last_reap_time(const Store& store) {
  auto read = co_await lume_peer_store::background_read_transaction(store);
  if (!read) {
    ZLOG_WARN(kTarget, "error getting transaction for finding last reap time; next reap cycle may be delayed",
              field("err", read.error().message()));
    // Now rather than none: next_reap_delay() takes none as "never reaped" and answers zero, so a
    // failing read would lead to an immediate reap.
    co_return time::wall_clock();
  }
  // The result has two layers: the outer one is the read's error, the inner optional is empty when
  // no reap has been recorded, and that emptiness is passed on unchanged.
  auto last = co_await store.metadata().get_vesk<std::uint64_t>(read->backend(), last_reap_path());
  if (!last) {
    ZLOG_WARN(kTarget, "error getting last reap time; next reap cycle may be delayed",
              field("err", last.error().message()));
    co_return time::wall_clock();
  }
  co_return *last;
}

void warn_of_test_overrides(const ParameterStore& params, std::string_view when) {
  if (const auto ttl = seconds_param(params, "test_tombstone_ttl_override_seconds"); ttl != 0) {
    ZLOG_WARN(kTarget,
              "the tombstone TTL test override is set: tombstones are reaped after " + std::to_string(ttl) +
                  " seconds, possibly before their removal reached other peers, whose copies of the removed "
                  "documents can then come back",
              field("parameter", "test_tombstone_ttl_override_seconds"), field("value", ttl), field("at", when));
  }
  if (const auto every = seconds_param(params, "test_reaper_frequency_override_seconds"); every != 0) {
    ZLOG_WARN(kTarget,
              "the reaper frequency test override is set: the reaper runs every " + std::to_string(every) +
                  " seconds instead of on its schedule",
              field("parameter", "test_reaper_frequency_override_seconds"), field("value", every), field("at", when));
  }
  if (params.get<bool>("test_force_reap")) {
    ZLOG_WARN(kTarget, "the forced reap test switch is set: each change of it to true reaps tombstones at once",
              field("parameter", "test_force_reap"), field("value", true), field("at", when));
  }
}

runtime::Task<bool> maybe_reap_tombstones(const Store& store, const ParameterStore& params,
                                          const std::shared_ptr<SystemInfoSender>& sender) {
  ZLOG_DEBUG(kTarget, "About to check for tombstones with expired TTLs");
  warn_of_test_overrides(params, "reap");
  const time::Duration ttl = get_ttl(params);
  // The store keeps a running total; what is published is this run's own count.
  std::uint64_t reaped_now = 0;
  lume_peer_store::collection::ReapOptions options;
  // The reap writes through this pointer while this coroutine is suspended. The counter lives in
  // the coroutine's frame, so it outlasts the co_await below.
  options.reaped_this_run = &reaped_now;
  auto reaped = co_await lume_peer_store::collection::reap_tombstones(store, ttl, std::move(options));
  if (!reaped) {
    ZLOG_ERROR(kTarget,
               "error occurred while reaping tombstones; expired tombstones may not have been removed this cycle; "
               "the reaper will try again at the next scheduled eviction time",
               field("error", reaped.error().message()));
    // Leaving before the sends keeps the values of the previous successful reap published, and
    // false makes the scheduled loop apply kIdleCycleFloor.
    co_return false;
  }
  ZLOG_DEBUG(kTarget, "Completed tombstone TTL handling");
  if (sender) {
    sender->send(kLastReapTime, types::Value(reap_time_text(time::datetime())));
    sender->send(kNumTombstonesReaped, types::Value::u64(reaped_now));
  }
  co_return true;
}

namespace {

// The registry and the store are taken by value so that they live in the coroutine's frame;
// start() receives the registry by reference and returns long before this loop ends.
runtime::Task<void> scheduled_cycles(const service_registry::ServiceRegistry registry, const Store store) {
  const auto params = registry.get<ParameterStore>();
  std::shared_ptr<SystemInfoSender> sender;
  // A missing entry or a null service leaves `sender` empty and the cycles still run. Only a
  // refused registration ends the task.
  if (auto info = registry.try_get<ReaperSystemInfo>(); info && info->service) {
    auto registered = info->service->register_namespace(kNamespace);
    if (!registered) {
      ZLOG_INFO(kTarget, "failed to start reaper due to error registering metrics",
                field("register_result", registered.error()));
      co_return;
    }
    sender = std::move(*registered);
  }

  // True at first, so that the floor does not hold back the first cycle: a store with no recorded
  // reap is reaped at once when no random part is drawn.
  bool reaped_last_cycle = true;
  for (;;) {
    time::Duration delay;
    bool overridden = false;
    if (const auto every = seconds_param(*params, "test_reaper_frequency_override_seconds"); every != 0) {
      ZLOG_INFO(kTarget,
                "skipping normal reaper delay in favor of test override of " + std::to_string(every) + " seconds");
      delay = millis(saturating_mul(every, 1000));
      overridden = true;
    } else {
      std::optional<std::uint64_t> preferred;
      if (params->get<bool>("enable_reaper_preferred_hour_scheduling"))
        preferred = params->get<std::uint64_t>("reaper_preferred_hour");
      const std::uint64_t days = params->get<std::uint64_t>("days_between_reaping");
      const std::optional<std::uint64_t> last = co_await last_reap_time(store);
      // Read after the co_await, so the time spent reading the store is not added to the wait.
      const std::uint64_t now = time::wall_clock();
      // The random part is added after the shift to the preferred hour, so a variation of 600
      // seconds can place the reap up to ten minutes past the shifted time.
      delay = saturating_add(next_reap_delay(now, last, days, preferred), random_reaper_delay(*params));
    }
    // Raises only shorter delays, for instance 0 to 60 seconds; a wait of a day stays as it is. An
    // override of 1 second is also left alone.
    if (!reaped_last_cycle && !overridden) delay = std::max<time::Duration>(delay, kIdleCycleFloor);

    auto waited = co_await time::delay_for(delay).wait();
    // Only a virtual clock that is being torn down discards a delay: nothing is left to wait for.
    if (!waited) co_return;

    // Tested after the wait, so a switch made during a long delay counts at this wake-up. No reap
    // means the recorded time does not advance, hence the false: an overdue store would otherwise
    // give a delay of 0 on each pass.
    if (!params->get<bool>("tombstone_ttl_enabled")) {
      reaped_last_cycle = false;
      continue;
    }
    reaped_last_cycle = co_await maybe_reap_tombstones(store, *params, sender);
  }
}

// Forced cycles ignore "tombstone_ttl_enabled" and the schedule, and they publish nothing.
runtime::Task<void> test_cycles(const service_registry::ServiceRegistry registry, const Store store) {
  const auto params = registry.get<ParameterStore>();
  auto force = params->watch<bool>("test_force_reap");
  for (;;) {
    if (!co_await force.changed()) {
      ZLOG_DEBUG(kTarget, "reaper test process failed to get watch channel update, exiting");
      co_return;
    }
    const bool value = *force.borrow_and_update();
    if (!value) {
      ZLOG_INFO(kTarget, "witnessed TEST_FORCE_REAP value of false in reaper test process");
      continue;
    }
    ZLOG_INFO(kTarget, "triggering test cycle of the tombstone reaper");
    warn_of_test_overrides(*params, "reap");
    // The reap records its time in the store as usual, so the schedule counts from it the next
    // time it computes a delay. A delay already being waited for is not shortened or extended.
    auto reaped = co_await lume_peer_store::collection::reap_tombstones(store, get_ttl(*params));
    if (reaped) {
      ZLOG_INFO(kTarget, "tombstone reaper test cycle completed successfully");
    } else {
      ZLOG_ERROR(kTarget, "error occurred while testing the tombstone reaper", field("error", reaped.error().message()));
    }
  }
}

}  // namespace

TombstoneReaper start(const service_registry::ServiceRegistry& registry, Store store) {
  const auto executor = registry.get<utils::TaskExecutor>();
  warn_of_test_overrides(*registry.get<ParameterStore>(), "start");
  // The store is copied here and moved only into the second task, so these two spawns cannot
  // simply be swapped.
  auto test_cycle = executor->spawn_scoped(utils::TaskSpan::named("test_force_reap_watcher", logging::Level::Debug),
                                           test_cycles(registry, store));
  auto scheduled = executor->spawn_scoped(utils::TaskSpan::named("tombstone_reaper", logging::Level::Error),
                                          scheduled_cycles(registry, std::move(store)));
  // Both handles have the same type, so the compiler would not notice a swap: the order must
  // follow the fields, scheduled first.
  return TombstoneReaper{std::move(scheduled), std::move(test_cycle)};
}

}  // namespace zelto::sync_docs::tombstone_reaper
