/*
 * Runs session clean-ups in the background, fed by one queue. The scheduler coroutine queues the
 * background mode whenever it falls due, and callers queue modes of their own, with or without a
 * reply. The loop coroutine gathers a round of requests, merges those that fit together into
 * groups and sweeps the groups one by one, so sweeps of one collector do not overlap. Both
 * coroutines share a `CollectorState`, and the collector keeps their scoped handles.
 */
#include "peer/tasks/gc/garbage_collector.h"

#include <algorithm>
#include <random>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "time/backend.h"
#include "time/generic.h"
#include "utils/task_executor.h"

namespace zelto::peer::tasks::gc {

namespace detail {
// `create` fills the fields before it spawns the coroutine that reads them. Afterwards only
// `next_bg_invocation` changes, which is why the others are read without the mutex.
struct CollectorState {
  ListApps apps;
  SessionCleanup cleanup;
  service_registry::ServiceRegistry registry;
  GCMode background_mode;
  mutable std::mutex mu;
  time::Instant next_bg_invocation;  // under mu
};
}  // namespace detail

namespace {

// Waits longer than this are waits for ever in practice; capping them keeps an absurd parameter
// from overflowing the clock's arithmetic.
constexpr std::uint64_t kMaxWaitSecs = 100ull * 365 * 24 * 3600;
// How many queued requests one round takes without waiting; a flood beyond it waits for the next
// round instead of holding the groups back.
constexpr std::size_t kMaxDrainPerRound = 100'000;

std::chrono::seconds capped_secs(std::uint64_t secs) { return std::chrono::seconds(std::min(secs, kMaxWaitSecs)); }

// One generator per thread needs no lock. Fetch it anew for each draw and do not keep the
// reference across a `co_await`, since a coroutine may resume on another thread. Two 32-bit draws
// make up the 64-bit seed, one for each half.
std::mt19937_64& gc_rng() {
  thread_local std::mt19937_64 gen{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  return gen;
}

std::shared_ptr<configuration::ParameterStore> gc_params(const service_registry::ServiceRegistry& registry) {
  return registry.get<configuration::ParameterStore>();
}

std::chrono::milliseconds gc_debounce(const configuration::ParameterStore& params) {
  auto ms = params.get<configuration::Milliseconds>("replication_gc_debounce_ms").count;
  // The cap is in seconds, hence the factor of 1000: at most 3,153,600,000,000 ms, which fits a
  // signed 64-bit count.
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, kMaxWaitSecs * 1000));
}

std::string gc_ttl_text(std::chrono::seconds ttl) { return std::to_string(ttl.count()) + "s"; }

// The applications a scope selects, in the order of the copied list.
std::vector<GcApp> choose_apps(std::vector<GcApp> apps, const GCScope& scope,
                               const configuration::ParameterStore& params) {
  switch (scope.kind) {
    case GCScope::Kind::AllApps:
      return apps;
    case GCScope::Kind::SpecificApps: {
      // An application without an id cannot be named by a scope, so it is dropped; testing for the
      // id first also guards the dereference after it.
      std::erase_if(apps, [&](const GcApp& app) { return !app.app_id || !scope.apps.contains(*app.app_id); });
      return apps;
    }
    case GCScope::Kind::RandomSelection:
      break;
  }
  const std::size_t n = random_selection_size(params.get<double>("replication_gc_apps_fraction"), apps.size());
  std::vector<GcApp> chosen;
  chosen.reserve(n);
  // Draws without replacement, so an application is not swept twice in one pass, and keeps the
  // list's order. A size above the list's length selects the whole list.
  std::sample(apps.begin(), apps.end(), std::back_inserter(chosen), n, gc_rng());
  return chosen;
}

// One group's sweep: every chosen application in turn; the first failure ends it.
runtime::Task<GcResult> execute_gc_task(std::shared_ptr<const detail::CollectorState> shared, GCMode mode) {
  // Listed anew for each group, so an application opened while an earlier group was being swept is
  // seen by the next one.
  std::vector<GcApp> listed = co_await shared->apps();
  auto params = gc_params(shared->registry);
  std::vector<GcApp> chosen = choose_apps(std::move(listed), mode.scope, *params);
  // The ttl is read once and holds for the whole sweep, whereas the two session limits are read
  // again for each application, so a change to them in mid-sweep applies from the next application
  // on.
  const auto ttl = capped_secs(params->get<std::uint64_t>("replication_gc_ttl_secs"));
  ZLOG_DEBUG(kLogTarget, "starting GC sweep", logging::field("app_count", chosen.size()));
  for (const GcApp& app : chosen) {
    const std::string name = app.app_id ? *app.app_id : std::string();
    ZLOG_DEBUG(kLogTarget, "running session cleanup", logging::field("app_name", name),
               logging::field("ttl", logging::Display{gc_ttl_text(ttl)}));
    auto server_limit = params->get<std::uint32_t>("doc_sync_retain_server_sessions_limit");
    auto mesh_limit = params->get<std::uint32_t>("doc_sync_retain_mesh_sessions_limit");
    GcResult cleaned = co_await shared->cleanup(app, mode.evicted_items, ttl, server_limit, mesh_limit);
    // Applications already cleaned stay cleaned; those after the failing one are left for a later
    // sweep.
    if (!cleaned) co_return cleaned;
    ZLOG_DEBUG(kLogTarget, "finished session cleanup", logging::field("app_name", name));
  }
  ZLOG_DEBUG(kLogTarget, "finished GC sweep");
  co_return GcResult{};
}

// Post-eviction clean-ups closer together than three debounce windows suggest that evictions
// come one by one where a batch would do; this only says so.
void check_frequency(std::vector<time::Instant>& recent_runs, std::chrono::milliseconds debounce) {
  // With a debounce of 500 ms the window is 1500 ms. Runs at 0 and 1000 ms log a count of 2; a run
  // at 2000 ms drops the one at 0, keeps the one at 1000 and logs 2 again. With a debounce of 0
  // every earlier run is erased, so the message does not appear.
  const auto window = 3 * debounce;
  const time::Instant now = time::Instant::now();
  std::erase_if(recent_runs, [&](const time::Instant& at) { return now.duration_since(at) >= window; });
  recent_runs.push_back(now);
  if (recent_runs.size() <= 1) return;
  ZLOG_INFO(kLogTarget,
            "post-eviction session cleanup is running too frequently, which may cause excessive local overhead",
            logging::field("run_count", recent_runs.size()),
            logging::field("window_ms", static_cast<std::uint64_t>(window.count())),
            logging::field("debounce_ms", static_cast<std::uint64_t>(debounce.count())),
            logging::field("suggestion",
                           "if these are all from one collection consider batching evictions or increasing the "
                           "`replication_gc_debounce_ms` system parameter"));
}

// The requests of one round: the first, those of its debounce window, then whatever already
// waits in the queue. Empty when the queue has closed.
runtime::Task<std::vector<GCTask>> gather_round(runtime::mpsc::Receiver<GCTask>& rx,
                                                const service_registry::ServiceRegistry& registry) {
  std::vector<GCTask> pending;
  auto first = co_await rx.recv();
  if (!first) co_return pending;
  // Read when the first request is there, so a change made while the loop was idle applies to it.
  const auto debounce = gc_debounce(*gc_params(registry));
  // The first request decides whether there is a window at all. An awaited request carries
  // `debounce` false and goes straight to the drain below.
  const bool wait = first->debounce && debounce.count() != 0;
  pending.push_back(std::move(*first));
  if (wait) {
    // Fixed by the first request and not moved by later ones, so a steady stream cannot put the
    // round off for ever. With a debounce of 5000 ms, requests at 0 and 4000 ms start the round at
    // 5000, not 9000.
    const time::Instant deadline = time::Instant::now() + debounce;
    // Bounded by the deadline: every pass either receives or ends the window.
    for (;;) {
      const time::Instant now = time::Instant::now();
      if (!(now < deadline)) break;
      auto got = co_await time::timeout(deadline - now, rx.recv());
      // If the queue closed, the requests gathered so far are still returned and carried out; the
      // next round then finds nothing and ends the loop.
      if (!got || !*got) break;  // the window ended, or the queue closed
      // Read before the move below. An urgent request ends the window early but joins the same
      // round, so the requests that were waiting run with it.
      const bool urgent = !(*got)->debounce;
      pending.push_back(std::move(**got));
      if (urgent) break;
    }
  }
  for (std::size_t i = 0; i < kMaxDrainPerRound; ++i) {
    auto more = rx.try_recv();
    if (!more) break;
    pending.push_back(std::move(*more));
  }
  co_return pending;
}

runtime::Task<void> run_gc_loop(std::shared_ptr<const detail::CollectorState> shared,
                                runtime::mpsc::Receiver<GCTask> rx) {
  // Kept across rounds, because the frequency check compares runs of different rounds. Only this
  // coroutine touches it, so it needs no lock.
  std::vector<time::Instant> recent_runs;
  // Bounded by the owner: the handle is scoped, and the collector's end drops it.
  for (;;) {
    std::vector<GCTask> pending = co_await gather_round(rx, shared->registry);
    if (pending.empty()) {
      ZLOG_DEBUG(kLogTarget, "receiver closed. Shutting down background GC loop...");
      co_return;
    }
    const std::size_t task_count = pending.size();
    std::vector<CoalescedGroup> groups;
    for (GCTask& task : pending) coalesce_task(groups, std::move(task));
    ZLOG_DEBUG(kLogTarget, "coalesced " + std::to_string(task_count) + " tasks into " + std::to_string(groups.size()) +
                               " group(s)");
    for (CoalescedGroup& group : groups) {
      ZLOG_DEBUG(kLogTarget, "executing coalesced task with mode " + group.mode.debug());
      GcResult result = co_await execute_gc_task(shared, group.mode);
      // A failure concerns its own group: it is logged and reported to that group's waiters, and
      // the next group still runs.
      if (!result) {
        ZLOG_ERROR(kLogTarget, "Metadata garbage collection failed",
                   logging::display("error", result.error().message()));
      } else if (!group.mode.evicted_items.is_none()) {
        // Counts only sweeps that succeeded and carried evicted items. The debounce is read again,
        // so it can differ from the one that gathered this round.
        check_frequency(recent_runs, gc_debounce(*gc_params(shared->registry)));
      }
      // Each waiter gets an answer of its own built from the one result: if three merged requests
      // fail, three errors are sent.
      for (ReplySender& reply : group.replies) {
        GcResult answer =
            result ? GcResult{}
                   : GcResult(std::unexpected(GcError("coalesced GC task failed: " + result.error().message())));
        // The sweep is already done, so a waiter that has gone away changes nothing and is worth
        // no more than a trace line.
        if (!std::move(reply).send(std::move(answer))) {
          ZLOG_TRACE(kLogTarget, "failed to notify sender of task completion");
        }
      }
      ZLOG_DEBUG(kLogTarget, "complete!");
    }
  }
}

runtime::Task<void> run_gc_scheduler(std::shared_ptr<detail::CollectorState> shared,
                                     runtime::mpsc::Sender<GCTask> queue) {
  // Bounded by the owner, like the loop.
  for (;;) {
    time::Instant at;
    {
      std::lock_guard lock(shared->mu);
      // Copied out so that the mutex is free during the wait; holding it across the `co_await`
      // would block `next_bg_invocation` until the sweep fell due.
      at = shared->next_bg_invocation;
    }
    co_await time::delay_until(at).wait();
    // Sent with debounce and without a reply, so a scheduled sweep can merge with other requests.
    // A failed send is logged, and the schedule goes on with the next interval.
    if (auto sent = queue.try_send(GCTask{shared->background_mode, std::nullopt, true}); !sent) {
      ZLOG_ERROR(kLogTarget, "Failed to schedule background garbage collection: " + sent.error().first.message());
    }
    // Counted from the moment of queueing, not from the end of the sweep, which may still be
    // waiting its turn in the loop. Interval and jitter are read and drawn anew each time.
    const auto next = time::Instant::now() + GarbageCollector::until_next_sweep(shared->registry);
    {
      std::lock_guard lock(shared->mu);
      shared->next_bg_invocation = next;
    }
  }
}

// Takes the pointer by value, so the coroutine's own frame keeps the repository alive across the
// wait.
runtime::Task<std::vector<GcApp>> list_repo_apps(std::shared_ptr<const app::ApplicationRepo> repo) {
  std::vector<std::shared_ptr<app::Application>> apps = co_await repo->applications();
  std::vector<GcApp> out;
  out.reserve(apps.size());
  for (const auto& a : apps) out.push_back(GcApp{a->shared_app_id(), a->doc_sync()});
  co_return out;
}

}  // namespace

// Joins the task to the first group whose mode merges with it. If A and C merge but B fits
// neither, the order A, B, C gives the groups A+C and B, so C runs before B although it came
// later.
void coalesce_task(std::vector<CoalescedGroup>& groups, GCTask task) {
  for (CoalescedGroup& group : groups) {
    auto merged = merge(group.mode, task.mode);
    if (!merged) continue;
    group.mode = std::move(*merged);
    // The reply moves along with the mode, so a merged request is still answered when its group
    // finishes.
    if (task.reply) group.replies.push_back(std::move(*task.reply));
    return;
  }
  // The mode is moved only here, after the last attempt to merge, because each attempt reads it.
  CoalescedGroup group{std::move(task.mode), {}};
  if (task.reply) group.replies.push_back(std::move(*task.reply));
  groups.push_back(std::move(group));
}

ListApps apps_of(std::shared_ptr<const app::ApplicationRepo> repo) {
  return [repo = std::move(repo)] { return list_repo_apps(repo); };
}

GarbageCollector GarbageCollector::create(std::shared_ptr<const app::ApplicationRepo> repo, GCMode background_mode,
                                          service_registry::ServiceRegistry registry, SessionCleanup cleanup) {
  return create(apps_of(std::move(repo)), std::move(background_mode), std::move(registry), std::move(cleanup));
}

GarbageCollector GarbageCollector::create(ListApps apps, GCMode background_mode,
                                          service_registry::ServiceRegistry registry, SessionCleanup cleanup) {
  // The executor and the startup delay must be taken before the registry is moved into the shared
  // state below.
  auto executor = registry.get<utils::TaskExecutor>();
  const auto startup_delay = capped_secs(gc_params(registry)->get<std::uint64_t>("replication_gc_startup_delay_secs"));
  auto shared = std::make_shared<Shared>();
  shared->apps = std::move(apps);
  shared->cleanup = std::move(cleanup);
  shared->registry = std::move(registry);
  shared->background_mode = std::move(background_mode);
  // The queue has no size limit, so a send is not refused for lack of room.
  auto [tx, rx] = runtime::mpsc::unbounded_channel<GCTask>();
  auto loop = executor->spawn_scoped(utils::TaskSpan::named(kTaskName), run_gc_loop(shared, std::move(rx)));
  // Must be set before the scheduler is spawned, which reads its first due time from here.
  shared->next_bg_invocation = time::Instant::now() + startup_delay;
  auto scheduler = executor->spawn_scoped(utils::TaskSpan::named(kTaskName), run_gc_scheduler(shared, tx));
  return GarbageCollector(std::move(shared), std::move(tx), std::move(loop), std::move(scheduler));
}

// The caller learns nothing of a failure, neither to queue nor to sweep; both end up in the log.
void GarbageCollector::enqueue_fire_and_forget(GCMode mode) const {
  if (auto sent = queue_.try_send(GCTask{std::move(mode), std::nullopt, true}); !sent) {
    ZLOG_ERROR(kLogTarget, "failed to enqueue fire-and-forget GC task",
               logging::display("error", sent.error().first.message()));
  }
}

// Queued with `debounce` false, so it starts a round at once or cuts short a window that is open.
// An error here means the request was not queued; the outcome of the sweep comes through the
// receiver, which `wait_for_reply` can await.
std::expected<ReplyReceiver, GcError> GarbageCollector::enqueue_awaited(GCMode mode) const {
  auto [reply_tx, reply_rx] = runtime::oneshot::channel<GcResult>();
  if (auto sent = queue_.try_send(GCTask{std::move(mode), std::move(reply_tx), false}); !sent) {
    return std::unexpected(GcError::context("failed to enqueue manual task", GcError(sent.error().first.message())));
  }
  return std::move(reply_rx);
}

// The time can lie slightly in the past, since the scheduler writes the next one only after it has
// queued the sweep that fell due.
time::Instant GarbageCollector::next_bg_invocation() const {
  std::lock_guard lock(shared_->mu);
  return shared_->next_bg_invocation;
}

std::chrono::seconds GarbageCollector::until_next_sweep(const service_registry::ServiceRegistry& registry) {
  auto params = gc_params(registry);
  const auto base = std::min(params->get<std::uint64_t>("replication_gc_base_interval_secs"), kMaxWaitSecs);
  const auto max_jitter = std::min(params->get<std::uint64_t>("replication_gc_max_jitter_secs"), kMaxWaitSecs);
  // A bound of 0 leaves no second to draw from: the interval is the base alone.
  const std::uint64_t jitter =
      max_jitter == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, max_jitter - 1)(gc_rng());
  // Both parts were capped before the addition, so the sum cannot wrap. A base of 600 and a
  // maximum jitter of 60 draw a jitter of 0 to 59 and give 600 to 659 seconds.
  return capped_secs(base + jitter);
}

runtime::Task<GcResult> wait_for_reply(ReplyReceiver reply) {
  auto answer = co_await reply.recv();
  // No answer at all means that the sending side went away, for instance with the loop. This
  // differs from a sweep that failed, whose error arrives inside the answer and is passed on
  // below.
  if (!answer) co_return std::unexpected(GcError("the garbage collector stopped before it answered"));
  co_return std::move(*answer);
}

}  // namespace zelto::peer::tasks::gc
