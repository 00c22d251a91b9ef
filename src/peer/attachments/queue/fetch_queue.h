#pragma once
// The fetch queue's two consumers: the claim of the next attachment to fetch from one peer
// (`dequeue_incomplete`), and the background cleanup that removes the queue entries of
// attachments that no longer need fetching ("attachments_queue_cleanup").
#include <memory>

#include "peer/attachments/worker/attachments_tasks.h"
#include "runtime/task.h"

namespace zelto::peer::attachments {

class Attachments;

namespace queue {

inline constexpr std::string_view kLogTarget = "zelto_peer::attachments::queue";

// The body of "attachments_queue_cleanup": one pass at start and one after each signal on
// `wake`, each removing, in write transactions of `attachments_clean_queue_max_batch_size`
// entries, the entries whose attachment is gone, complete or already claimed. Ends when the
// component is gone, a pass fails, or `wake` closes.
runtime::Task<void> queue_cleanup(std::weak_ptr<Attachments> attachments, QueueCleanupReceiver wake);

}  // namespace queue
}  // namespace zelto::peer::attachments
