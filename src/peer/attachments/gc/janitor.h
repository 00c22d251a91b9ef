#pragma once
// The janitor: the body of "attachments_janitor". Before every cycle it waits until the links
// maintainer has linked every document change up to the store's current commit id, then runs
// one garbage collection, wakes the fetch-queue clean-up when attachments were deleted,
// publishes the linked commit id the cycle judged against on the collected-commit watch, and
// pauses `attachments_gc_interval_secs`. It ends when the links maintainer's watch closes, when
// the attachment store is gone, or after a failed collection.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lume_peer_store/lume_peer_store.h"
#include "peer/attachments/links/links_maintainer.h"
#include "peer/attachments/worker/attachments_tasks.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"

namespace zelto::peer::attachments::gc {

// What one collection removed.
struct GcCounts {
  std::uint64_t atts_deleted = 0;
  std::uint64_t links_deleted = 0;
  friend bool operator==(const GcCounts&, const GcCounts&) = default;
};

// What the janitor's cycles run on; the attachment store's form holds the component weakly.
class JanitorPorts {
 public:
  virtual ~JanitorPorts() = default;
  // The store's current commit id, or the text of why it could not be read.
  virtual runtime::Task<std::expected<std::uint64_t, std::string>> current_commit_id() = 0;
  // One collection; none when the component is gone. The error is in its debug form.
  virtual std::optional<runtime::Task<std::expected<GcCounts, std::string>>> collect() = 0;
};

runtime::Task<void> run_janitor(std::shared_ptr<JanitorPorts> ports, service_registry::ServiceRegistry registry,
                                links::LinkedCommitReceiver linked, links::LinkedCommitSender collected,
                                QueueCleanupSender queue_cleanup);

// The janitor of an application's attachment store over its document store.
runtime::Task<void> janitor(lume_peer_store::lume_peer_store::LumePeerStore store, std::weak_ptr<Attachments> attachments,
                            service_registry::ServiceRegistry registry, links::LinkedCommitReceiver linked,
                            links::LinkedCommitSender collected, QueueCleanupSender queue_cleanup);

}  // namespace zelto::peer::attachments::gc
