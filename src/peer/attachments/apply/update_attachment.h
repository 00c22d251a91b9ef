#pragma once
// Applying one run of received bytes (a contiguous range of one attachment) to the store: the
// bytes go into the attachment's file at their offset, the record's valid ranges grow, and the
// run that completes the attachment has the whole file verified against the id before the
// record says complete. A run past the attachment's end, or a completed file that does not hash
// to its id, is refused and the attachment goes back on the fetch queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blob_storage/blob_store.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/error.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

class Attachments;

namespace apply {

inline constexpr std::string_view kApplyLogTarget = "zelto_peer::attachments::apply";

// After this many completions in a row whose file did not hash to the id, the attachment is no
// longer put back on the fetch queue: some peer keeps sending wrong bytes, and fetching it again
// would loop. A new link of the attachment (its document changed) clears the count and queues
// it again.
inline constexpr std::uint64_t kMaxCorruptCompletions = 3;

struct UpdateOutcome {
  // The attachment after the update; none when it has no record any more.
  std::optional<AttachmentHandle> handle;
  // The run added bytes that were not valid before (or, for a corrupt file, cleared them).
  bool changed = false;
  // The run was in bounds and stored and, when it completed the attachment, verified.
  bool written = false;
};

// The bytes of one run, in the pieces they arrived in, shared with the blocking jobs that hash and
// write them.
using RunBytes = blob_storage::BytePieces;

// Applies `bytes` at `offset` of the attachment `id`. The caller holds no handle on the
// attachment meanwhile: the write waits for the exclusive handle. Runs that extend the file's
// first bytes in order are hashed as they are written, so the run completing such an
// attachment only finishes that hash; otherwise the completed file is read again.
runtime::Task<MetaResult<UpdateOutcome>> update_attachment(const Attachments& attachments, types::AttachmentId id,
                                                           std::uint64_t offset, RunBytes bytes);

// Whether [offset, offset + count) lies inside an attachment of `len` bytes; no sum is formed,
// so numbers from a peer cannot wrap around.
constexpr bool run_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t len) noexcept {
  return count <= len && offset <= len - count;
}

// "512 B", "1.50 KiB", "3.00 MiB", ...
std::string human_size(std::uint64_t bytes);

}  // namespace apply
}  // namespace zelto::peer::attachments
