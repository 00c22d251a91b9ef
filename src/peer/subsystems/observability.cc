#include "peer/subsystems/observability.h"

#include "logging/log.h"
#include "logging/panic.h"
#include "peer/app/application.h"
#include "peer/remote_files/diagnostic_query.h"
#include "peer/remote_files/fulfillers.h"
#include "sync_docs/engine/doc_sync.h"

namespace zelto::peer::subsystems {

namespace {

runtime::Task<std::optional<remote_files::RemoteFileRequestHandler>> start_remote_files(
    service_registry::ServiceRegistry registry, std::shared_ptr<app::Application> app,
    remote_files::PeerStore store, std::string peer_id, std::filesystem::path working_directory) {
  std::weak_ptr<sync_docs::engine::DocSync> doc_sync = app->doc_sync();
  remote_files::SubscriptionChange subscribe = [doc_sync](std::string_view collection, std::string_view query) {
    const auto sync = doc_sync.lock();
    if (!sync || !sync->subscriptions()) return;
    (void)sync->subscriptions()->modify_local_subscriptions_with(
        sync_docs::local_subscriptions::change::AddInternal{std::string(collection), std::string(query)});
  };
  auto creating = remote_files::RemoteFileRequestHandler::create(
      std::move(store), app->attachments(), registry, std::move(peer_id), std::move(subscribe),
      remote_files::default_fulfillers(working_directory));
  auto created = co_await std::move(creating);
  if (!created) {
    // The device answers no remote file requests then; the peer itself still works.
    ZLOG_ERROR("zelto_peer::remote_file_request", "remote file request handler not started",
               logging::field("error", created.error().message()));
    co_return std::nullopt;
  }
  co_return std::move(*created);
}

}  // namespace

runtime::Task<ObservabilitySubsystem> ObservabilitySubsystem::new_lume_peer(
    service_registry::ServiceRegistry registry, std::shared_ptr<app::Application> app, std::string peer_id,
    std::optional<std::filesystem::path> working_directory) {
  if (!app) co_return ObservabilitySubsystem(std::nullopt, std::nullopt);
  auto store = app->store("start the lume peer info publisher");
  if (!store) co_return ObservabilitySubsystem(std::nullopt, std::nullopt);
  auto publisher = lume_peer_info::publish::LumePeerInfoPublisher::start(registry, (*store)->retain(), peer_id);
  // A peer id's text is always a document id.
  if (!publisher) zelto::panic("lume peer info publisher");
  // The diagnostic bundle's statements take the road of other peers' statements. A peer built
  // without a query engine (only tests build one so) has no diagnostic queries.
  if (auto engine = registry.try_get<zql::engine::Engine>()) {
    remote_files::register_diagnostic_query_service(
        registry, remote_files::DiagnosticQueryService::for_application(std::move(engine), app, registry));
  }
  std::optional<remote_files::RemoteFileRequestHandler> handler;
  if (working_directory) {
    auto starting = start_remote_files(registry, app, (*store)->retain(), peer_id, *working_directory);
    auto started = co_await std::move(starting);
    if (started) handler.emplace(std::move(*started));
  }
  co_return ObservabilitySubsystem(std::move(*publisher), std::move(handler));
}

runtime::Task<shutdown::Residue> ObservabilitySubsystem::shutdown() const {
  // The handler first: its answers write into the document the publisher writes too.
  std::vector<shutdown::Residue> parts;
  if (remote_files_) {
    auto stopping = remote_files_->shutdown();
    parts.push_back(co_await std::move(stopping));
  }
  if (publisher_) {
    auto stopping = publisher_->shutdown();
    parts.push_back(co_await std::move(stopping));
  }
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer::subsystems
