// The channel replication service's view of the peer's applications: the repository's application
// of an app id, and on it the context of a doc-sync session with the remote peer whose key the
// channel's connection verified.
#pragma once

#include <memory>
#include <string>

#include "auth/identity_source.h"
#include "peer/app/application.h"
#include "peer/composition/blob_apps.h"
#include "peer/app/application_repo.h"
#include "peer/service/replication/apps.h"
#include "runtime/channel.h"
#include "sync_docs/protocol/version.h"
#include "utils/task_executor.h"

namespace zelto::peer {

namespace detail {

using IdentityData = auth::identity_data::IdentityData;

// Follows the identity the remote presents on its connection into the watch the session reads,
// until either side goes away.
inline runtime::Task<void> follow_remote_identity(
    runtime::watch::Receiver<std::shared_ptr<const IdentityData>> source, runtime::watch::Sender<IdentityData> sink) {
  for (;;) {
    auto changed = co_await source.changed();
    if (!changed || sink.receiver_count() == 0) co_return;
    std::shared_ptr<const IdentityData> next = *source.borrow_and_update();
    if (next) sink.send_replace(*next);
  }
}

}  // namespace detail

class ReplicationApp final : public service::replication::ReplicationApp {
 public:
  ReplicationApp(std::shared_ptr<app::Application> app, auth::identity_source::IdentitySource identity,
                 utils::TaskExecutor executor)
      : app_(std::move(app)), identity_(std::move(identity)), executor_(std::move(executor)) {}

  runtime::Task<std::expected<sync_docs::engine::DocSessionContext, std::string>> activate_doc_session(
      service::replication::DocSessionActivation activation) override {
    std::shared_ptr<app::Application> app = app_;
    auto flags = sync_docs::protocol::ProtocolFlags::from_raw(activation.remote_flags);
    // The remote's rights are those of the identity it presented (and proved) on its connection;
    // without one, the local identity's answer for the key its connection proved.
    using Source = sync_docs::documents_peer::PermissionSource;
    std::optional<sync_docs::engine::RemoteIdentity> remote;
    if (activation.remote_identity) {
      auto [sink, watch] = runtime::watch::channel<detail::IdentityData>(*activation.remote_identity);
      (void)executor_.spawn_unscoped(utils::TaskSpan::named("remote_identity_follower"),
                                     detail::follow_remote_identity(std::move(activation.remote_identity_changes),
                                                                    std::move(sink)));
      remote.emplace(std::in_place_type<Source::IdentityDataWatch>, Source::IdentityDataWatch{std::move(watch)});
    } else {
      remote.emplace(std::in_place_type<Source::PeerIdWithIdentitySource>,
                     Source::PeerIdWithIdentitySource{activation.remote_peer, identity_});
    }
    auto context = co_await app->activate_doc_session(std::move(flags), std::move(*remote), {},
                                                      activation.protocol_version);
    if (!context) co_return std::unexpected(context.error().message());
    co_return std::move(*context);
  }

  runtime::Task<std::expected<std::unique_ptr<transfer::BlobSession>, attachments::AttachmentPeerError>>
  create_blob_session(types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission,
                      transfer::SessionPeers peers) override {
    auto making = make_blob_session(app_, std::move(remote), std::move(permission), std::move(peers));
    auto made = co_await std::move(making);
    co_return made;
  }

 private:
  std::shared_ptr<app::Application> app_;
  auth::identity_source::IdentitySource identity_;
  utils::TaskExecutor executor_;
};

class ReplicationApps final : public service::replication::ReplicationApps {
 public:
  ReplicationApps(std::weak_ptr<const app::ApplicationRepo> repo, auth::identity_source::IdentitySource identity,
                  utils::TaskExecutor executor)
      : repo_(std::move(repo)), identity_(std::move(identity)), executor_(std::move(executor)) {}

  runtime::Task<std::expected<std::shared_ptr<service::replication::ReplicationApp>, std::string>> get_or_create(
      std::string app_id) override {
    // Weak: the service must not keep the repository (and its stores) alive past the peer.
    std::shared_ptr<const app::ApplicationRepo> repo = repo_.lock();
    if (!repo) co_return std::unexpected(std::string("the application repository is gone"));
    auto app = co_await repo->get_or_create(std::move(app_id));
    if (!app) co_return std::unexpected(app.error().message());
    co_return std::make_shared<ReplicationApp>(std::move(*app), identity_, executor_);
  }

 private:
  std::weak_ptr<const app::ApplicationRepo> repo_;
  auth::identity_source::IdentitySource identity_;
  utils::TaskExecutor executor_;
};

}  // namespace zelto::peer
