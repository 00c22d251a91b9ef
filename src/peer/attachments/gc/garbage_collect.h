#pragma once
// One garbage collection of an attachment store: first the document links whose document no
// longer references the attachment, then the attachments (record, in-flight marker, links, file)
// that no link references and nobody uses, orphan files (no record) among them, then the shard
// directories that became empty.
//
// An attachment is deleted only once it has been seen unreferenced for at least
// `attachments_garbage_collect_unlinked_grace_secs`: a host creates an attachment before it
// commits the document that references it, and a collection in between must not take it. The
// first sighting is remembered in `GcState`, kept by the janitor across collections (a restart
// forgets it, which only delays a deletion).
//
// Links are deleted only after a second check of their document made while the metadata write
// transaction is held; attachments only after a check of their links inside it, and only while
// their entry can be taken at once: a busy attachment is skipped and looked at again later.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "configuration/store.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/gc/janitor.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments::gc {

// What a collection works on; the blob store is borrowed for the collection's length.
struct GcTarget {
  std::shared_ptr<AttachmentMetadata> metadata;
  const EntryCache* entries = nullptr;
  std::shared_ptr<configuration::ParameterStore> params;
  const blob_storage::DynamicBlobStore* blobs = nullptr;
  // <shard>/<id text>, relative to the blob store's root.
  std::function<std::filesystem::path(const types::AttachmentId&)> path_of;
  // Tells the fetch requests waiting for the id that it is gone, and ends them.
  std::function<runtime::Task<void>(types::AttachmentId)> notify_deleted;
};

// What the janitor keeps between collections: when each unreferenced attachment was first seen.
struct GcState {
  std::map<types::AttachmentId, time::Instant> unlinked_since;
};

runtime::Task<MetaResult<GcCounts>> garbage_collect(const GcTarget& target, const links::CheckDocHasAttachment& docs,
                                                    GcState& state);

}  // namespace zelto::peer::attachments::gc
