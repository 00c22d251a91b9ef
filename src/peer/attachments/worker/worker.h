#pragma once
// The attachments worker, task "attachments_worker": returns claimed attachments to the fetch
// queue (retried up to 10 times, one second apart), schedules further lookups in the shared
// blob store with exponential back-off, and sweeps idle entries out of the entry cache.
//
// The loop reaches the component only through `WorkerTarget`, upgraded from a weak reference
// for one piece of work at a time, so work due for a component that is gone is dropped and
// the loop itself can run against a stand-in.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "peer/attachments/worker/worker_msg.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "time/instant.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

class Attachments;

namespace worker {

inline constexpr std::string_view kWorkerLogTarget = "zelto_peer::attachments::worker";

// What the worker does to the component. Failures come back as their display text, which is
// all the worker does with them.
class WorkerTarget {
 public:
  virtual ~WorkerTarget() = default;
  // Moves the id from in flight back to the queue; whether it moved.
  virtual runtime::Task<std::expected<bool, std::string>> return_to_queue_if_incomplete(
      const types::AttachmentId& id) = 0;
  // One further lookup in the shared blob store for an attachment still incomplete; nothing
  // when it is complete already.
  virtual runtime::Task<std::expected<void, std::string>> fill_from_shared(const types::AttachmentId& id,
                                                                          std::uint32_t attempt) = 0;
  // Drops the entries of the entry cache that expired at or before `now` and nobody holds.
  virtual void gc_handles(time::Instant now) = 0;
};

// The component for one piece of work, or none once it is gone.
using Upgrade = std::function<std::shared_ptr<WorkerTarget>()>;

// The fixed part of the wait before the lookup that follows a FillFromShared message with
// attempt number `attempt`: base x 2^(attempt - 1) (nothing for attempt 0), the power
// saturating at the largest 32-bit value and the product at the longest wait the clock can
// take (a retry so far off never falls due; it must not end the worker either).
time::Duration fill_from_shared_backoff(time::Duration base, std::uint32_t attempt);

// The loop proper, from step 2 of the start on: reads its parameters from the registry's
// parameter store and serves its four sources, due returns first, then due lookups, then
// messages, then the sweep. Ends when every sender of `messages` is gone.
runtime::Task<void> run_worker(Upgrade upgrade, service_registry::ServiceRegistry registry,
                               runtime::mpsc::Receiver<WorkerMsg> messages);

// The body of "attachments_worker". It first waits for the finished component on `start`: a
// construction that ends without sending ends the worker. It ends when every sender of `messages`
// is gone, or when its task is aborted.
runtime::Task<void> worker_loop(runtime::oneshot::Receiver<std::weak_ptr<Attachments>> start,
                                service_registry::ServiceRegistry registry,
                                runtime::mpsc::Receiver<WorkerMsg> messages);

}  // namespace worker
}  // namespace zelto::peer::attachments
