/*
 * Builds the peer's database side, queues garbage collection requests and takes everything down in
 * a fixed order. new_lume_peer resolves the application first, then gives the collector the
 * repository, the registry and a session cleanup callback. The collector sits in an UntilShutdown
 * cell: both collection entry points borrow it just long enough to queue a request, and get an
 * error instead once the cell is shut down. shutdown awaits one part at a time and joins the
 * residues into a composite.
 */
#include "peer/composition/database.h"

#include "auth/identity_source.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/storage/cleanup.h"
#include "sync_docs/storage/repo.h"

namespace zelto::peer {
namespace {
constexpr std::string_view kTarget = "zelto_peer::subsystems::database";

// One application's share of a sweep: the retention cleanup of its session storages, with the
// eviction cleanup of retained sessions after a local eviction.
tasks::gc::SessionCleanup session_cleanup_of(service_registry::ServiceRegistry registry) {
  // The captured registry lives in the closure, not in the coroutine frame, so whoever stores this
  // callback must keep it alive until the task it returned has ended. The other arguments are
  // taken by value and live in the frame.
  return [registry = std::move(registry)](tasks::gc::GcApp app, tasks::gc::EvictedItems evicted,
                                          std::chrono::seconds ttl, std::uint32_t server_limit,
                                          std::uint32_t mesh_limit) -> runtime::Task<tasks::gc::GcResult> {
    namespace cleanup = sync_docs::storage::cleanup;
    if (!app.doc_sync) co_return tasks::gc::GcResult{};
    std::optional<cleanup::EvictionRequest> eviction;
    // An empty optional means that nothing was evicted, while a request holding a null list means
    // that everything was. The two must stay distinct.
    switch (evicted.kind()) {
      case tasks::gc::EvictedItems::Kind::None:
        break;
      case tasks::gc::EvictedItems::Kind::All:
        eviction = cleanup::EvictionRequest{nullptr};
        break;
      case tasks::gc::EvictedItems::Kind::List:
        eviction = cleanup::EvictionRequest{evicted.shared_items()};
        break;
    }
    const auto& owned = app.doc_sync->session_storage_repo();
    std::shared_ptr<const sync_docs::storage::SessionStorageRepo> repo = owned;
    auto cache = owned->cache_ptr();
    std::shared_ptr<const configuration::ParameterStore> params = registry.get<configuration::ParameterStore>();
    auto done = co_await cleanup::run_session_cleanup(std::move(repo), std::move(cache), std::move(params), ttl,
                                                      std::move(eviction), server_limit, mesh_limit);
    if (!done) co_return std::unexpected(tasks::gc::GcError(done.error().chain_text()));
    co_return tasks::gc::GcResult{};
  };
}

}  // namespace

runtime::Task<std::expected<DatabaseSubsystem, types::ZeltoError>> DatabaseSubsystem::new_lume_peer(
    service_registry::ServiceRegistry registry, std::shared_ptr<const app::ApplicationRepo> app_repo,
    shutdown::KeepAlive keep_alive) {
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  std::string app_id = (*identity)->app_id();
  auto app = co_await app_repo->get_or_create(std::move(app_id));
  if (!app) co_return std::unexpected(std::move(app.error()));
  // The order of the copies matters: session_cleanup_of copies the registry before the next
  // statement moves it away, and the collector copies app_repo before the return moves that.
  auto cleanup = session_cleanup_of(registry);
  auto gc = tasks::gc::GarbageCollector::create(app_repo, tasks::gc::GCMode::all_apps(), std::move(registry),
                                                std::move(cleanup));
  co_return DatabaseSubsystem(std::move(app_repo), std::move(*app), std::move(gc), std::move(keep_alive));
}

const std::shared_ptr<app::Application>& DatabaseSubsystem::default_app() const {
  // Two levels are checked, since the optional may be empty and the pointer inside it may be null.
  if (!default_app_ || !*default_app_) zelto::panic("default app should exist for lume peer");
  return *default_app_;
}

void DatabaseSubsystem::fire_and_forget_replication_gc_task(tasks::gc::GCMode mode) const {
  auto gc = gc_->try_borrow_to("fire-and-forget replication gc task");
  if (!gc) {
    ZLOG_DEBUG(kTarget, "Failed to borrow garbage collector: UntilShutdownError(\"" + std::string(gc.error().action()) + "\")");
    return;
  }
  (*gc)->enqueue_fire_and_forget(std::move(mode));
}

runtime::Task<tasks::gc::GcResult> DatabaseSubsystem::run_manual_replication_gc() const {
  using Queued = std::expected<tasks::gc::ReplyReceiver, tasks::gc::GcError>;
  // The lambda bounds the borrow: the guard ends with it, so the wait for the reply below holds
  // nothing of the cell. Only the reply receiver outlives it.
  Queued queued = [&]() -> Queued {
    auto gc = gc_->try_borrow_to("prepare replication gc task");
    if (!gc) return std::unexpected(tasks::gc::GcError(gc.error().message()));
    return (*gc)->enqueue_awaited(tasks::gc::GCMode::all_apps().assuming_everything_evicted());
  }();
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  co_return co_await tasks::gc::wait_for_reply(std::move(*queued));
}

runtime::Task<shutdown::Residue> DatabaseSubsystem::shutdown() const {
  std::vector<shutdown::Residue> parts;
  shutdown::Residue repo = co_await app_repo_->shutdown();
  parts.push_back(std::move(repo));
  if (default_app_ && *default_app_) {
    shutdown::Residue app = co_await (*default_app_)->shutdown();
    parts.push_back(std::move(app));
  } else {
    // An empty residue holds the place of a missing part, so the composite has four entries in
    // every case: repository, application, collector, keep-alive.
    parts.emplace_back();
  }
  if (gc_) {
    shutdown::Residue gc = co_await gc_->shutdown();
    parts.push_back(std::move(gc));
  } else {
    parts.emplace_back();
  }
  shutdown::Residue keep_alive = co_await keep_alive_.shutdown();
  parts.push_back(std::move(keep_alive));
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer
