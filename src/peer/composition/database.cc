#include "peer/composition/database.h"

#include "auth/identity_source.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::peer {
namespace {
constexpr std::string_view kTarget = "zelto_peer::subsystems::database";
}  // namespace

runtime::Task<std::expected<void, std::string>> ReplicationGc::run_manual(GcMode) const {
  co_return std::expected<void, std::string>{};
}

void ReplicationGc::enqueue_fire_and_forget(GcMode) const {}

runtime::Task<std::expected<DatabaseSubsystem, types::ZeltoError>> DatabaseSubsystem::new_lume_peer(
    service_registry::ServiceRegistry registry, std::shared_ptr<const app::ApplicationRepo> app_repo,
    shutdown::KeepAlive keep_alive) {
  auto identity = registry.get<auth::identity_source::IdentitySource>();
  std::string app_id = (*identity)->app_id();
  auto app = co_await app_repo->get_or_create(std::move(app_id));
  if (!app) co_return std::unexpected(std::move(app.error()));
  co_return DatabaseSubsystem(std::move(app_repo), std::move(*app), std::move(keep_alive));
}

const std::shared_ptr<app::Application>& DatabaseSubsystem::default_app() const {
  if (!default_app_ || !*default_app_) zelto::panic("default app should exist for lume peer");
  return *default_app_;
}

void DatabaseSubsystem::fire_and_forget_replication_gc_task(GcMode mode) const {
  auto gc = gc_.try_borrow_to("fire-and-forget replication gc task");
  if (!gc) {
    ZLOG_DEBUG(kTarget, "Failed to borrow garbage collector: UntilShutdownError(\"" + std::string(gc.error().action()) + "\")");
    return;
  }
  (*gc)->enqueue_fire_and_forget(mode);
}

runtime::Task<shutdown::Residue> DatabaseSubsystem::shutdown() const {
  std::vector<shutdown::Residue> parts;
  shutdown::Residue repo = co_await app_repo_->shutdown();
  parts.push_back(std::move(repo));
  if (default_app_ && *default_app_) {
    shutdown::Residue app = co_await (*default_app_)->shutdown();
    parts.push_back(std::move(app));
  } else {
    parts.emplace_back();
  }
  shutdown::Residue gc = co_await gc_.shutdown();
  parts.push_back(std::move(gc));
  shutdown::Residue keep_alive = co_await keep_alive_.shutdown();
  parts.push_back(std::move(keep_alive));
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer
