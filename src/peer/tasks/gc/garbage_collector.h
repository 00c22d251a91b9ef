#pragma once
// The replication-state garbage collector: removes the per-peer session state replication no
// longer needs, application by application, through the session clean-up.
//
// Every request goes through one queue to one loop task, which waits a moment (the debounce
// window) to gather requests that arrive close together, merges the compatible ones, and runs the
// merged groups one after another, so sweeps never overlap. A scheduler task queues a background
// sweep now and then; evictions queue requests that nobody waits for; a manual run waits for its
// answer. Both tasks belong to the collector: dropping it ends them, a sweep in progress included.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peer/app/application_repo.h"
#include "peer/tasks/gc/mode.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "sync_docs/engine/doc_sync.h"
#include "time/instant.h"
#include "utils/kron.h"

namespace zelto::peer::tasks::gc {

inline constexpr std::string_view kLogTarget = "zelto_peer::tasks::gc";
inline constexpr std::string_view kTaskName = "metadata_garbage_collector";

// Why a sweep or a request failed; the text is all a caller gets.
class GcError {
 public:
  explicit GcError(std::string message) : message_(std::move(message)) {}
  // "<context>: <cause>"
  static GcError context(std::string_view context, const GcError& cause) {
    return GcError(std::string(context) + ": " + cause.message());
  }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

using GcResult = std::expected<void, GcError>;
using ReplySender = runtime::oneshot::Sender<GcResult>;
using ReplyReceiver = runtime::oneshot::Receiver<GcResult>;

// One request.
struct GCTask {
  GCMode mode;
  std::optional<ReplySender> reply;
  // True: the request may wait for the debounce window; false: it runs in the current round.
  bool debounce = true;
};

// A merged group: the mode it runs with and everyone waiting for it, in arrival order.
struct CoalescedGroup {
  GCMode mode;
  std::vector<ReplySender> replies;
};

// Merges `task` into the first group it is compatible with, else appends a group of its own.
void coalesce_task(std::vector<CoalescedGroup>& groups, GCTask task);

// What a sweep needs of one application.
struct GcApp {
  std::shared_ptr<const std::string> app_id;
  std::shared_ptr<sync_docs::engine::DocSync> doc_sync;
};

// The applications a sweep may visit, copied at its start.
using ListApps = std::function<runtime::Task<std::vector<GcApp>>()>;
// The applications of the repository, read under its lock and released before any is cleaned.
ListApps apps_of(std::shared_ptr<const app::ApplicationRepo> repo);

// The session clean-up of one application: its doc-sync components (`GcApp`), the evicted items
// of the group's mode, the time-to-live of a session storage and the retention limits of server
// and mesh sessions. It decides per session storage whether to keep, delete or clean it.
using SessionCleanup = std::function<runtime::Task<GcResult>(
    GcApp app, EvictedItems evicted_items, std::chrono::seconds ttl, std::uint32_t retain_server_sessions_limit,
    std::uint32_t retain_mesh_sessions_limit)>;

namespace detail {
// What the collector shares with its two tasks.
struct CollectorState;
}  // namespace detail

class GarbageCollector {
 public:
  // Starts the loop and the scheduler, whose first background sweep (`background_mode`) comes
  // `replication_gc_startup_delay_secs` from now. `registry` must hold the parameter store and
  // the task executor.
  static GarbageCollector create(std::shared_ptr<const app::ApplicationRepo> repo, GCMode background_mode,
                                 service_registry::ServiceRegistry registry, SessionCleanup cleanup);
  static GarbageCollector create(ListApps apps, GCMode background_mode, service_registry::ServiceRegistry registry,
                                 SessionCleanup cleanup);

  GarbageCollector(GarbageCollector&&) noexcept = default;
  GarbageCollector& operator=(GarbageCollector&&) noexcept = default;

  // Queues a request that may wait for the debounce window and returns at once. Once the loop
  // has ended the request is logged and dropped.
  void enqueue_fire_and_forget(GCMode mode) const;

  // Queues a request that runs in the current round without waiting for the debounce window;
  // its result arrives on the returned receiver.
  std::expected<ReplyReceiver, GcError> enqueue_awaited(GCMode mode) const;

  // When the scheduler queues the next background sweep.
  time::Instant next_bg_invocation() const;

  // The background interval: `replication_gc_base_interval_secs` plus whole seconds drawn from
  // [0, `replication_gc_max_jitter_secs`); a bound of 0 draws nothing.
  static std::chrono::seconds until_next_sweep(const service_registry::ServiceRegistry& registry);

 private:
  using Shared = detail::CollectorState;
  GarbageCollector(std::shared_ptr<Shared> shared, runtime::mpsc::Sender<GCTask> queue,
                   utils::KronTaskHandle<void> loop, utils::KronTaskHandle<void> scheduler)
      : shared_(std::move(shared)),
        queue_(std::move(queue)),
        loop_(std::move(loop)),
        scheduler_(std::move(scheduler)) {}

  std::shared_ptr<Shared> shared_;
  runtime::mpsc::Sender<GCTask> queue_;
  utils::KronTaskHandle<void> loop_;
  utils::KronTaskHandle<void> scheduler_;
};

// Waits for a request's answer; a collector that stopped before it answered is a failure too.
runtime::Task<GcResult> wait_for_reply(ReplyReceiver reply);

}  // namespace zelto::peer::tasks::gc
