#pragma once
// The attachments worker, task "attachments_worker": returns claimed attachments to the fetch
// queue (retried up to 10 times, one second apart), schedules further lookups in the shared
// blob store with exponential back-off, and sweeps idle entries out of the entry cache.
#include <memory>

#include "peer/attachments/worker/worker_msg.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"

namespace zelto::peer::attachments {

class Attachments;

namespace worker {

// The body of "attachments_worker". It first waits for the finished component on `start`: a
// construction that ends without sending ends the worker. It ends when every sender of `messages`
// is gone, or when its task is aborted.
runtime::Task<void> worker_loop(runtime::oneshot::Receiver<std::weak_ptr<Attachments>> start,
                                service_registry::ServiceRegistry registry,
                                runtime::mpsc::Receiver<WorkerMsg> messages);

}  // namespace worker
}  // namespace zelto::peer::attachments
