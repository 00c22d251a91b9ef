/*
 * Drives attachment garbage collection as one endless coroutine over the ports it is given. Each
 * pass takes the store's commit id as a target, waits for the `linked` watch to reach it,
 * collects, and reports through `queue_cleanup` and `collected` before it sleeps. No state is
 * carried from one pass to the next, and nothing here starts the loop again once it has returned.
 */
#include "peer/attachments/gc/janitor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "time/backend.h"

namespace zelto::peer::attachments::gc {

namespace {
constexpr std::string_view kLogTarget = "zelto::peer::attachments::gc";
}

runtime::Task<void> run_janitor(std::shared_ptr<JanitorPorts> ports, service_registry::ServiceRegistry registry,
                                links::LinkedCommitReceiver linked, links::LinkedCommitSender collected,
                                QueueCleanupSender queue_cleanup) {
  auto params = registry.get<configuration::ParameterStore>();
  for (;;) {
    // Stays empty when the commit id cannot be read: the cycle still collects, but publishes no
    // id.
    links::LinkedCommitId cycle_linked;
    auto current = co_await ports->current_commit_id();
    if (!current) {
      ZLOG_DEBUG(kLogTarget, "Janitor failed to get current commit ID: " + current.error());
    } else {
      const std::uint64_t target = *current;
      auto reached = [target](const links::LinkedCommitId& v) { return v.has_value() && *v >= target; };
      auto caught_up = co_await linked.wait_for(reached);
      if (!caught_up) {
        ZLOG_DEBUG(kLogTarget, "Links maintainer stopped, stopping garbage collection");
        co_return;
      }
      // Read before collect() is called, so commits linked during the collection are not reported;
      // it may already be above `target`.
      cycle_linked = *linked.borrow();
    }
    auto collection = ports->collect();
    if (!collection) {
      ZLOG_DEBUG(kLogTarget, "Attachments is gone, stopping janitor");
      co_return;
    }
    auto counts = co_await std::move(*collection);
    if (!counts) {
      ZLOG_WARN(kLogTarget, "Attachment garbage collection error " + counts.error());
      co_return;
    }
    if (counts->atts_deleted != 0) queue_cleanup.send_replace(std::monostate{});
    if (collected.receiver_count() > 0) (void)collected.send(cycle_linked);
    // Capped where nanoseconds would overflow; that far away is never in practice.
    constexpr std::uint64_t kMaxPauseSecs = 100ull * 365 * 24 * 3600;
    // Read anew in each cycle. The cap is 3,153,600,000 s, about 3.15e18 ns, which fits a signed
    // 64-bit count.
    const auto secs = std::min(params->get<std::uint64_t>("attachments_gc_interval_secs"), kMaxPauseSecs);
    auto delay = time::delay_for(std::chrono::duration_cast<time::Duration>(std::chrono::seconds(secs)));
    (void)co_await delay.wait();
  }
}

}  // namespace zelto::peer::attachments::gc
