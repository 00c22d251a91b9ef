#pragma once
// Replication over the overlay: the document service on "__zelto_docsync" and the attachment
// service on "__zelto_blob", each one session per peer pair over the shared carrier, started by
// the overlay link events of the mesh state. The mesh builds them only when both overlay
// parameters are on.
//
// Who is at the other end of a stream is what its link verified: the peer key its link
// certificate proved and the metadata block it announced there. What that peer may read and write
// is what the permission registry grants the key, never more: both services look it up there,
// the document session whenever it checks, the attachment session once when it starts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link2/host/datastreams.h"
#include "peer/overlay/doc_sync_stream.h"
#include "peer/overlay/overlay_sessions.h"
#include "peer/service/replication/apps.h"
#include "peer/transfer/service/blob_service.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/kron.h"

namespace zelto::peer::overlay {

inline constexpr std::string_view kDocSyncService = "ovl_doc_sync";
inline constexpr std::string_view kBlobService = "ovl_blob_sync";

struct OverlayReplicationInputs {
  // Holds the task executor, the parameter store, the identity source and the protocol-version
  // chooser.
  service_registry::ServiceRegistry registry;
  std::shared_ptr<service::replication::ReplicationApps> apps;
  // None: no attachment service over the overlay.
  std::shared_ptr<transfer::BlobApps> blob_apps;
  std::weak_ptr<link2::host::IEndpoint> endpoint;
  std::shared_ptr<transports::MeshStateTracker> tracker;
};

// The local protocol range and flags a document session negotiates from.
struct LocalProtocol {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  sync_docs::protocol::ProtocolFlags flags;
};

class OverlayReplication {
 public:
  // Publishes the local negotiation field in the identity's metadata block (before any link
  // announces it), binds both topics and starts the listeners of the mesh's overlay link events.
  // A chooser that cannot say the active flags, or a topic that cannot be bound, is a broken
  // invariant.
  static runtime::Task<std::shared_ptr<OverlayReplication>> create(OverlayReplicationInputs inputs);

  OverlayReplication(const OverlayReplication&) = delete;
  OverlayReplication& operator=(const OverlayReplication&) = delete;
  ~OverlayReplication();

  // The listeners stop first, then every session ends; the topics are released with them.
  runtime::Task<shutdown::Residue> shutdown();

  const std::shared_ptr<OverlaySessions>& doc_sessions() const { return docs_; }
  // Null when no attachment service runs.
  const std::shared_ptr<OverlaySessions>& blob_sessions() const { return blobs_; }
  const LocalProtocol& local_protocol() const { return local_; }

  struct Parts;
  explicit OverlayReplication(Parts parts);

 private:
  LocalProtocol local_;
  std::shared_ptr<OverlaySessions> blobs_;
  std::shared_ptr<OverlaySessions> docs_;
  std::optional<utils::KronTaskHandle<void>> blob_listener_;
  std::optional<utils::KronTaskHandle<void>> doc_listener_;
};

// The mesh's overlay events for one service: a link up with its flag set may dial, a link down
// starts the service's loss handling; legacy events are not the overlay's.
runtime::Task<void> overlay_event_listener(transports::MeshEventStream events, std::weak_ptr<OverlaySessions> sessions);

}  // namespace zelto::peer::overlay
