#pragma once
// The fetch queue's two consumers: the claim of the next attachment to fetch from one peer
// (`dequeue_incomplete`), and the background cleanup that removes the queue entries of
// attachments that no longer need fetching ("attachments_queue_cleanup").
//
// Scans run in read transactions and may see stale data; every change is decided again inside
// a write transaction. No entry lock is waited for while the write transaction is held: inside
// it, records are read from the store itself and exclusive handles are only tried, so a
// transfer that holds an attachment never stalls every other writer of the metadata. An ask that
// could claim nothing else waits for such a holder outside the transaction and tries again.
#include <functional>
#include <memory>
#include <optional>

#include "peer/attachments/entry/entry.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"
#include "peer/attachments/worker/attachments_tasks.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

class Attachments;

namespace queue {

inline constexpr std::string_view kQueueLogTarget = "zelto_peer::attachments::queue";

// Whether the asking peer may be asked for the id now: its back-off for the id is over (or it
// has none) and what it announced may hold the id.
using MayFetch = std::function<bool(const types::AttachmentId&)>;

// The next queued attachment to fetch from one peer, claimed for it (in flight), as a shared
// handle on its incomplete record; nothing when none is eligible now. The caller must return
// it to the queue if it does not complete it. Host requests come first; background entries only
// while `attachments_auto_fetch` is on.
runtime::Task<MetaResult<std::optional<AttachmentHandle>>> dequeue_incomplete(const Attachments& attachments,
                                                                              const MayFetch& may_fetch);

// The same over the peer's back-off map (id -> entry with an `expired` flag) and its remote
// availability (`may_contain`).
template <class Backoffs, class RemoteAvailability>
runtime::Task<MetaResult<std::optional<AttachmentHandle>>> dequeue_incomplete(const Attachments& attachments,
                                                                              const Backoffs& backoffs,
                                                                              const RemoteAvailability& remote) {
  MayFetch may_fetch = [&backoffs, &remote](const types::AttachmentId& id) {
    auto it = backoffs.find(id);
    if (it != backoffs.end() && !it->second.expired) return false;
    return remote.may_contain(id);
  };
  auto out = co_await dequeue_incomplete(attachments, may_fetch);
  co_return out;
}

// The body of "attachments_queue_cleanup": one pass at start and one after each signal on
// `wake`, each removing, in write transactions of `attachments_clean_queue_max_batch_size`
// entries, the entries whose attachment is gone, complete or already claimed. Ends when the
// component is gone, a pass fails, or `wake` closes.
runtime::Task<void> queue_cleanup(std::weak_ptr<Attachments> attachments, QueueCleanupReceiver wake);

// One pass of the cleanup; how many entries it removed.
runtime::Task<MetaResult<std::uint64_t>> queue_cleanup_pass(const Attachments& attachments);

}  // namespace queue
}  // namespace zelto::peer::attachments
