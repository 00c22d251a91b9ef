// The remote file request handler: watches this peer's own document in `__lume_peer_info`, runs
// the fulfiller of every request that still needs work, one at a time, attaches the produced file
// and writes the answer back into the same document. Requests reach the device by replication:
// the handler subscribes to its own document so that what others write into it is pulled here.
//
// Anyone allowed to write the document may ask; what a request may cost is bounded by the
// fulfillers (the flame graph's own limits), not by who asked.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/remote_files/fulfiller.h"
#include "peer/remote_files/records.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "store/document.h"
#include "utils/kron.h"

namespace zelto::peer::attachments {
class Attachments;
}

namespace zelto::peer::remote_files {

using PeerStore = lume_peer_store::lume_peer_store::LumePeerStore;
using SharedAttachments = std::shared_ptr<const attachments::Attachments>;
// Adds a local sync subscription: collection name and query text.
using SubscriptionChange = std::function<void(std::string_view collection, std::string_view query)>;

class RemoteFileRequestHandler {
 public:
  // Must run on the instance's runtime. `fulfillers` holds at most one per kind; a kind without
  // one is left unanswered.
  static runtime::Task<Result<RemoteFileRequestHandler>> create(
      PeerStore store, SharedAttachments attachments, service_registry::ServiceRegistry registry,
      std::string peer_id_text, SubscriptionChange subscription_change,
      std::vector<std::shared_ptr<const RemoteFileFulfiller>> fulfillers);

  // Ends the task wherever it waits, a fulfilment or a write included; nothing is written then.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  explicit RemoteFileRequestHandler(utils::KronTaskHandle<void> task) : task_(std::move(task)) {}
  shutdown::UntilShutdown<utils::KronTaskHandle<void>> task_;
};

// The outcome of one kind's request: nothing to record, or what to remember for the kind.
using HandledRequest = std::optional<std::variant<LastRequestedInvalid, ValidatedRemoteFileRequestTime>>;

// Handles the request of the fulfiller's kind in `document`, writing the answer when there is one.
runtime::Task<Result<HandledRequest>> handle_one_remote_file_request(
    const store::document::Document& document, service_registry::ServiceRegistry registry, const PeerStore& store,
    const SharedAttachments& attachments, const lume_peer_store::collection::Collection& collection,
    const RemoteFileFulfiller& fulfiller, const LastRequestedFile& last);

// Stores what `change` makes of the document as stored (an empty one when none is) in one write
// transaction, timing it: a requester's write never carries a copy read before other writes.
runtime::Task<Result<void>> write_remote_file_requests(
    const PeerStore& store, const lume_peer_store::collection::Collection& collection, types::DocumentId id,
    std::function<Result<store::document::Document>(store::document::Document)> change);

}  // namespace zelto::peer::remote_files
