// What the peer holds of its data: the application repository, the Lume Peer's one application and
// the replication-state garbage collector.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "peer/app/application.h"
#include "peer/app/application_repo.h"
#include "peer/tasks/gc/garbage_collector.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "types/error.h"

namespace zelto::peer {

class DatabaseSubsystem {
 public:
  // Asks the repository for the application of the identity's app id (built on first use). A
  // store or disk failure while it is built is an error of the opening.
  static runtime::Task<std::expected<DatabaseSubsystem, types::ZeltoError>> new_lume_peer(
      service_registry::ServiceRegistry registry, std::shared_ptr<const app::ApplicationRepo> app_repo,
      shutdown::KeepAlive keep_alive);

  DatabaseSubsystem(DatabaseSubsystem&&) noexcept = default;

  const std::shared_ptr<const app::ApplicationRepo>& app_repo() const noexcept { return app_repo_; }
  // The Lume Peer's application; its absence is a fault of the composition.
  const std::shared_ptr<app::Application>& default_app() const;

  // Hands the collector a request without waiting; after shutdown the request is dropped with a
  // debug line.
  void fire_and_forget_replication_gc_task(tasks::gc::GCMode mode) const;
  // A manual run over every application, cleaning up as if every document had been evicted,
  // without waiting for the debounce window. The collector is borrowed only to queue the request:
  // a shutdown meanwhile ends the run (as a failure) instead of waiting for it.
  runtime::Task<tasks::gc::GcResult> run_manual_replication_gc() const;
  // The collector's cell, for a component that queues requests itself (the remote queries'
  // evictions); it is emptied by this subsystem's shutdown.
  std::shared_ptr<const shutdown::UntilShutdown<tasks::gc::GarbageCollector>> gc_cell() const noexcept { return gc_; }

  // The repository, the application, then the collector and keep-alive cells are emptied.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  DatabaseSubsystem(std::shared_ptr<const app::ApplicationRepo> repo, std::shared_ptr<app::Application> app,
                    tasks::gc::GarbageCollector gc, shutdown::KeepAlive keep_alive)
      : app_repo_(std::move(repo)),
        default_app_(std::move(app)),
        gc_(std::make_shared<shutdown::UntilShutdown<tasks::gc::GarbageCollector>>(std::move(gc))),
        keep_alive_(std::move(keep_alive)) {}

  std::shared_ptr<const app::ApplicationRepo> app_repo_;
  std::optional<std::shared_ptr<app::Application>> default_app_;
  std::shared_ptr<shutdown::UntilShutdown<tasks::gc::GarbageCollector>> gc_;
  shutdown::UntilShutdown<shutdown::KeepAlive> keep_alive_;
};

}  // namespace zelto::peer
