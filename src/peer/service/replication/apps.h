#pragma once
// What the channel replication service needs of the peer's applications: the application of the
// app both peers route to, and on it the context of a new doc-sync session with one remote peer.
// The peer composition adapts its application repository to these two calls; each failure comes
// back as the text the service logs.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/identity_data/identity_data.h"
#include "base/peer_pubkey.h"
#include "auth/permissions/compiled_permission.h"
#include "channels/channel.h"
#include "peer/transfer/session/blob_session.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/protocol/version.h"

namespace zelto::peer::service::replication {

// Everything a replication channel knows of its remote peer, handed to the activation.
struct DocSessionActivation {
  // The protocol flags of the virtual connection the channel runs on.
  channels::ProtocolFlags remote_flags;
  base::PeerPubkey remote_peer;
  // The remote's current verified identity, and the watch that reports its replacements.
  std::shared_ptr<const auth::identity_data::IdentityData> remote_identity;
  runtime::watch::Receiver<std::shared_ptr<const auth::identity_data::IdentityData>> remote_identity_changes;
  sync_docs::protocol::ProtocolVersion protocol_version;
};

class ReplicationApp {
 public:
  virtual ~ReplicationApp() = default;
  // Combines the local flags with the remote's and claims the pair's session storage (waiting for
  // an earlier session with the same peer to let go of it).
  virtual runtime::Task<std::expected<sync_docs::engine::DocSessionContext, std::string>> activate_doc_session(
      DocSessionActivation activation) = 0;
  // The attachment session with `remote`, for a channel whose protocol also carries attachments;
  // null when the application has no attachment store; refused with the store's error (a session
  // with that peer exists already, say).
  virtual runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>>
  create_blob_session(types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
                      transfer::SessionPeers peers) = 0;
};

class ReplicationApps {
 public:
  virtual ~ReplicationApps() = default;
  // The one application of `app_id`, built on first use.
  virtual runtime::Task<std::expected<std::shared_ptr<ReplicationApp>, std::string>> get_or_create(
      std::string app_id) = 0;
};

}  // namespace zelto::peer::service::replication
