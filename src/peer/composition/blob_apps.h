// The blob service's view of the peer's applications, and the one place where an application's
// attachment store gives a blob session with a remote peer: the blob channel service and the
// replication channels of the older protocols both take their sessions here.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "auth/permissions/compiled_permission.h"
#include "peer/app/application.h"
#include "peer/app/application_repo.h"
#include "peer/transfer/service/blob_service.h"
#include "runtime/task.h"
#include "types/ids/peer_id.h"

namespace zelto::peer {

// A session over the application's attachments with `remote`, whose requests are checked against
// `permission` and the application's documents; null when the application has no attachment
// store; refused with the store's error (a session with that remote exists already, say).
runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>> make_blob_session(
    std::shared_ptr<app::Application> app, types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
    transfer::SessionPeers peers);

class BlobApp final : public transfer::BlobApp {
 public:
  explicit BlobApp(std::shared_ptr<app::Application> app) : app_(std::move(app)) {}

  runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>> create_session(
      types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
      transfer::SessionPeers peers) override;

 private:
  std::shared_ptr<app::Application> app_;
};

class BlobApps final : public transfer::BlobApps {
 public:
  explicit BlobApps(std::weak_ptr<const app::ApplicationRepo> repo) : repo_(std::move(repo)) {}

  runtime::Task<std::expected<std::shared_ptr<transfer::BlobApp>, std::string>> get_or_create(std::string app_id) override;

 private:
  // Weak: the service must not keep the repository (and its stores) alive past the peer.
  std::weak_ptr<const app::ApplicationRepo> repo_;
};

}  // namespace zelto::peer
