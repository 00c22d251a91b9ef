#pragma once
// A host's request for an attachment's content ("resolving" it), and the return of an attachment
// that a peer stopped fetching to the fetch queue.
#include <cstdint>
#include <functional>
#include <optional>

#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/fetch/resolve_callbacks.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"
#include "types/ids/peer_id.h"

namespace zelto::peer::attachments {

// What a fetch request works on: the component's parts.
struct FetchParts {
  const EntryCache& entries;
  const AttachmentMetadata& metadata;
  const ResolveCallbacks& callbacks;
  // Runs the completion from a shared blob store (may be empty: none configured).
  CompleteFromShared complete_from_shared;
  // Wakes the transfers that wait for work.
  std::function<void()> on_queue_changed;
};

// Answers at once when the attachment is complete (Completed) or no document references it
// (Deleted), and does nothing for an id without a record: none in all three cases. Otherwise
// registers the callback under a fresh token, moves the attachment to the front of the fetch
// queue (on its first request) and returns the token.
runtime::Task<MetaResult<std::optional<std::uint64_t>>> resolve_attachment(const FetchParts& parts,
                                                                           types::AttachmentId id,
                                                                           ResolveCallback callback);

// Puts an attachment that was in flight back on the queue under the key it had; whether it went
// back (not when it completed meanwhile).
runtime::Task<MetaResult<bool>> return_to_queue_if_incomplete(const AttachmentMetadata& metadata,
                                                              const types::PeerId& local_peer,
                                                              types::AttachmentId id,
                                                              const std::function<void()>& on_queue_changed);

}  // namespace zelto::peer::attachments
