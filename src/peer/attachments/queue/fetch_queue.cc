#include "peer/attachments/queue/fetch_queue.h"

namespace zelto::peer::attachments::queue {

runtime::Task<void> queue_cleanup(std::weak_ptr<Attachments> attachments, QueueCleanupReceiver wake) {
  (void)attachments;
  (void)wake;
  co_return;
}

}  // namespace zelto::peer::attachments::queue
