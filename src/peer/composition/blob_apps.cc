/*
 * Builds blob sessions from an application's attachment store and looks applications up for the
 * blob service. BlobApps turns an id into a BlobApp that holds the application, and its
 * create_session goes through make_blob_session, which joins an attachments peer for the remote
 * with a permission checker over the application's documents. The two differ on a missing
 * attachment store: make_blob_session reports it as a null session, create_session as an error.
 */
#include "peer/composition/blob_apps.h"

#include <utility>

#include "peer/attachments/attachments.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "peer/transfer/peer/attachments_peer.h"
#include "peer/transfer/peer/permission_checker.h"
#include "peer/transfer/session/blob_session.h"

namespace zelto::peer {

using attachments::AttachmentPeerError;
using Made = std::expected<std::unique_ptr<transfer::BlobSession>, AttachmentPeerError>;

runtime::Task<Made> make_blob_session(std::shared_ptr<app::Application> app, types::PeerId remote,
                                      std::shared_ptr<const auth::CompiledPermission> permission,
                                      transfer::SessionPeers peers) {
  std::shared_ptr<const attachments::Attachments> atts = app->attachments();
  // A success that holds null, not an error, so a caller can tell a missing attachment store from
  // a refusal.
  if (!atts) co_return std::unique_ptr<transfer::BlobSession>();
  auto store = app->store("check the documents of an attachment transfer");
  // The document store is obtained before the peer is created, so a failure here returns without
  // having made a peer for the remote.
  if (!store) co_return std::unexpected(AttachmentPeerError::other(store.error().message()));
  auto documents = std::make_shared<const attachments::links::StoreDocChecker>(**store);
  auto peer = atts->create_peer(remote);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  transfer::PermissionChecker checker(std::move(permission), std::move(documents));
  using Session = transfer::PeerBlobSession<std::unique_ptr<transfer::AttachmentsPeer>, transfer::PermissionChecker>;
  co_return std::make_unique<Session>(std::move(*peer), std::move(checker), atts->watch_data_sync_enabled(),
                                      std::move(peers));
}

runtime::Task<Made> BlobApp::create_session(types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
                                            transfer::SessionPeers peers) {
  auto making = make_blob_session(app_, std::move(remote), std::move(permission), std::move(peers));
  auto made = co_await std::move(making);
  // Tests both layers: the result has a value, but the pointer in it is null. Real errors pass
  // through unchanged below.
  if (made && !*made) co_return std::unexpected(AttachmentPeerError::other("the application has no attachment store"));
  co_return made;
}

runtime::Task<std::expected<std::shared_ptr<transfer::BlobApp>, std::string>> BlobApps::get_or_create(std::string app_id) {
  // The strong reference lasts only for this call, long enough to keep the repository alive across
  // the await; the BlobApp returned holds the application alone.
  std::shared_ptr<const app::ApplicationRepo> repo = repo_.lock();
  if (!repo) co_return std::unexpected(std::string("the application repository is gone"));
  auto getting = repo->get_or_create(std::move(app_id));
  auto app = co_await std::move(getting);
  if (!app) co_return std::unexpected(app.error().message());
  co_return std::make_shared<BlobApp>(std::move(*app));
}

}  // namespace zelto::peer
