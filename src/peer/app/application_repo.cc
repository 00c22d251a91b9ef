/*
 * Keeps one shared application per app id, building it through the delegate on first request.
 * Lookups share a read lock, while a build holds the write lock from the second lookup to the
 * insertion, so concurrent requests for one id get the same application.
 */
#include "peer/app/application_repo.h"

#include <utility>
#include <vector>

namespace zelto::peer::app {

runtime::Task<std::expected<std::shared_ptr<Application>, types::ZeltoError>> ApplicationRepo::get_or_create(
    std::string app_id) const {
  {
    // The block releases the read lock before the write lock is requested.
    auto apps = co_await apps_.read();
    if (auto found = apps->find(app_id); found != apps->end()) co_return found->second;
  }
  auto apps = co_await apps_.write();
  // Another caller may have built it between the two locks.
  if (auto found = apps->find(app_id); found != apps->end()) co_return found->second;
  std::weak_ptr<const ApplicationDelegate> weak = delegate_;
  auto built = co_await delegate_->build(app_id, std::move(weak));
  // A failed build stores nothing, so the next request for the id tries again.
  if (!built) co_return std::unexpected(std::move(built.error()));
  apps->emplace(std::move(app_id), *built);
  co_return std::move(*built);
}

// Returns a snapshot: the shared pointers keep the applications alive after the lock is released,
// and later additions do not appear.
runtime::Task<std::vector<std::shared_ptr<Application>>> ApplicationRepo::applications() const {
  std::vector<std::shared_ptr<Application>> out;
  auto apps = co_await apps_.read();
  out.reserve(apps->size());
  for (const auto& [id, app] : *apps) out.push_back(app);
  co_return out;
}

runtime::Task<shutdown::Residue> ApplicationRepo::shutdown() const {
  std::vector<shutdown::Residue> parts;
  // The delegate goes first. An application that still reaches it through its weak pointer shuts
  // it down again, so a delegate can see more than one shutdown.
  parts.push_back(co_await delegate_->shutdown());
  {
    auto apps = co_await apps_.read();
    std::vector<shutdown::Residue> each;
    for (const auto& [id, app] : *apps) each.push_back(co_await app->shutdown());
    parts.push_back(shutdown::make_list(std::move(each)));
  }
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer::app
