#pragma once
// The application repository: the shared application of an app id, built once through the
// repository's delegate (the single-app builder on a Lume Peer). Every component that needs the
// application asks here with the local identity's app id and receives the same one.
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer/app/application.h"
#include "peer/app/application_delegate.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "types/error.h"

namespace zelto::peer::app {

class ApplicationRepo {
 public:
  using Application = app::Application;
  using CreationError = types::ZeltoError;

  explicit ApplicationRepo(std::shared_ptr<const ApplicationDelegate> delegate) : delegate_(std::move(delegate)) {}
  ApplicationRepo(const ApplicationRepo&) = delete;
  ApplicationRepo& operator=(const ApplicationRepo&) = delete;

  // The application of `app_id`; the first call builds it, holding the write lock across the
  // build, so that concurrent first calls build once and all receive the same application. A
  // failed build leaves nothing behind and returns the build's error: the next call builds again.
  runtime::Task<std::expected<std::shared_ptr<Application>, types::ZeltoError>> get_or_create(std::string app_id) const;

  const std::shared_ptr<const ApplicationDelegate>& delegate() const noexcept { return delegate_; }

  // Every application built so far, in no particular order; the map's lock is held only while it
  // is copied.
  runtime::Task<std::vector<std::shared_ptr<Application>>> applications() const;

  // The delegate first, then every application built (entries stay in the map).
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<Application>>;

  std::shared_ptr<const ApplicationDelegate> delegate_;
  mutable runtime::RwLock<Map> apps_;
};

}  // namespace zelto::peer::app
