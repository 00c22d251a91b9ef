#pragma once
// Recording document links: the two kinds of run the links maintainer starts, one at a time.
// A link-job run records the links the maintainer gathered from the store's events; a changes
// scan finds them itself by reading, collection by collection, the documents changed since the
// persisted linked commit id. Both record in batches of `attachments_doc_link_max_batch_size`,
// one metadata write transaction each, and end by persisting the commit id they reached; a job
// without links persists nothing, and the maintainer saves its id once it is idle.
//
// Recording a link to an attachment without a record creates an incomplete record of the length
// the document's handle states and queues the attachment in the background class: that is how
// documents from other peers make their attachments wanted. A stated length above
// `attachments_doc_link_max_len_bytes` records the link only; nothing is created or fetched.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "configuration/store.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/attachments/apply/update_attachment.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/links/link_job.h"
#include "peer/attachments/links/links_maintainer.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "runtime/task.h"

namespace zelto::peer::attachments::links {

// The parts of the attachment store that recording works on.
struct LinkTarget {
  std::shared_ptr<AttachmentMetadata> metadata;
  const EntryCache* entries = nullptr;
  std::shared_ptr<configuration::ParameterStore> params;
  // Wakes the transfer sessions waiting for work; never waits.
  std::function<void()> on_queue_changed;
};

// How often one batch is tried again after it met an attachment entry that someone held: the
// batch is dropped uncommitted and the holder waited for outside the metadata transaction.
inline constexpr int kMaxBusyEntryRetries = 10;

// The corrupt completions after which the fetch side stops asking for an attachment; a new link
// to it then clears the count and queues it again.
inline constexpr std::uint64_t kCorruptCompletionsBeforeGivingUp = apply::kMaxCorruptCompletions;

// Records one batch in one metadata write transaction: every link, and for each linked attachment
// without a record (once per batch) an incomplete record and a background queue entry. All or
// nothing; the sessions are woken only after a commit that queued something.
runtime::Task<MetaResult<void>> add_doc_links(const LinkTarget& target, std::span<const Link> batch);

runtime::Task<MetaResult<std::optional<std::uint64_t>>> get_last_doc_link_commit_id(const LinkTarget& target);
// Persists a higher commit id; an equal one writes nothing; a lower one is
// NonMonotonicLastDocLinkCommitId and writes nothing.
runtime::Task<MetaResult<void>> update_last_doc_link_commit_id(const LinkTarget& target, std::uint64_t commit_id);

// Persists the commit id a link-job run reached; a failure is logged, not returned: the id only
// says where the changes scan of a later start begins.
runtime::Task<void> save_linked_commit_id(const LinkTarget& target, std::uint64_t commit_id);

// The link-job run: the job's commit id.
runtime::Task<MetaResult<std::uint64_t>> process_link_job(LinkTarget target, std::shared_ptr<const LinkJob> job);
// The changes scan: the commit id of the store read transaction it read in.
runtime::Task<MetaResult<std::uint64_t>> process_changes(lume_peer_store::lume_peer_store::LumePeerStore store,
                                                         LinkTarget target);

}  // namespace zelto::peer::attachments::links
