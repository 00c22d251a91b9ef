#pragma once
// Requests to the attachments worker: work that the code which wants it done cannot wait for
// where it stands (a dropped transfer state machine returning its claim, a later lookup in the
// shared blob store).
#include <cstdint>
#include <variant>

#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

struct WorkerMsg {
  // Put a claimed attachment back on the fetch queue unless it completed meanwhile.
  struct ReturnToQueue {
    types::AttachmentId id;
  };
  // Ask the shared blob store again; `attempt` is the number of the attempt that found nothing
  // plus one.
  struct FillFromShared {
    types::AttachmentId id;
    std::uint32_t attempt = 0;
  };
  std::variant<ReturnToQueue, FillFromShared> msg;
};

}  // namespace zelto::peer::attachments
