#pragma once
// The protocol wrapper: the application's protocol-flag answers as three shared callbacks, for the
// protocol version chooser (the active flags) and the virtual connections (whether a remote peer's
// flags force a blocking upgrade, and the upgrade itself).
//
// The callbacks hold only a weak reference to the application repository, which lives in the peer
// and is shut down with it: they never keep it alive, and a call made once it is gone fails with
// AppRepoDropped. Each call holds the repository (and the application it got from it) only for its
// own length. The callbacks never retry; their errors are the dropped repository, a failed
// application build (AppCreationFailed) and the delegate's own errors, passed through.
#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "runtime/task.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/protocol/chooser.h"
#include "sync_docs/protocol/version.h"

namespace zelto::peer::protocol {

using sync_docs::protocol::ChooserError;
using sync_docs::protocol::ProtocolFlags;
template <class T>
using FlagResult = std::expected<T, ChooserError>;

// The callbacks, each taking the app id of the application asked about.
using ActiveFlagsCallback = std::function<runtime::Task<FlagResult<ProtocolFlags>>(std::string app_id)>;
using ShouldPerformBlockingUpgradeCallback =
    std::function<runtime::Task<FlagResult<bool>>(std::string app_id, ProtocolFlags remote)>;
using PerformBlockingUpgradeCallback =
    std::function<runtime::Task<FlagResult<void>>(std::string app_id, ProtocolFlags remote)>;

// What the wrapper needs of the application repository: the shared application of an app id
// (built on first use), and the repository's delegate, which answers the flag questions about an
// application. The creation error needs a message() (and may have debug() and source()).
template <class Repo>
concept ApplicationRepository =
    requires(const Repo& repo, std::string app_id, ProtocolFlags remote,
             const std::shared_ptr<typename Repo::Application>& app) {
      typename Repo::Application;
      typename Repo::CreationError;
      { repo.get_or_create(app_id) } -> std::same_as<runtime::Task<
          std::expected<std::shared_ptr<typename Repo::Application>, typename Repo::CreationError>>>;
      { repo.delegate()->active_flags(app) } -> std::same_as<runtime::Task<FlagResult<ProtocolFlags>>>;
      { repo.delegate()->should_perform_blocking_upgrade(app, remote) } -> std::same_as<runtime::Task<FlagResult<bool>>>;
      { repo.delegate()->perform_blocking_upgrade(app, remote) } -> std::same_as<runtime::Task<FlagResult<void>>>;
    };

namespace detail {

// Steps 1 and 2 of every call: the live repository and the application of the app id.
template <class Repo>
struct Reached {
  std::shared_ptr<const Repo> repo;
  std::shared_ptr<typename Repo::Application> app;
};

template <class Repo>
runtime::Task<FlagResult<Reached<Repo>>> reach(std::weak_ptr<const Repo> weak, std::string app_id) {
  std::shared_ptr<const Repo> repo = weak.lock();
  if (!repo) co_return std::unexpected(ChooserError::app_repo_dropped());
  auto app = co_await repo->get_or_create(std::move(app_id));
  if (!app) co_return std::unexpected(ChooserError::app_creation_failed(sync_docs::error::wrap(std::move(app.error()))));
  co_return Reached<Repo>{std::move(repo), std::move(*app)};
}

template <class Repo>
runtime::Task<FlagResult<ProtocolFlags>> active_flags(std::weak_ptr<const Repo> weak, std::string app_id) {
  auto reached = co_await reach<Repo>(std::move(weak), std::move(app_id));
  if (!reached) co_return std::unexpected(std::move(reached.error()));
  auto delegate = reached->repo->delegate();
  auto flags = co_await delegate->active_flags(reached->app);
  co_return flags;
}

template <class Repo>
runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(std::weak_ptr<const Repo> weak, std::string app_id,
                                                                ProtocolFlags remote) {
  auto reached = co_await reach<Repo>(std::move(weak), std::move(app_id));
  if (!reached) co_return std::unexpected(std::move(reached.error()));
  auto delegate = reached->repo->delegate();
  auto should = co_await delegate->should_perform_blocking_upgrade(reached->app, std::move(remote));
  co_return should;
}

template <class Repo>
runtime::Task<FlagResult<void>> perform_blocking_upgrade(std::weak_ptr<const Repo> weak, std::string app_id,
                                                         ProtocolFlags remote) {
  auto reached = co_await reach<Repo>(std::move(weak), std::move(app_id));
  if (!reached) co_return std::unexpected(std::move(reached.error()));
  auto delegate = reached->repo->delegate();
  auto performed = co_await delegate->perform_blocking_upgrade(reached->app, std::move(remote));
  co_return performed;
}

}  // namespace detail

// A cheap value: copies share the same three callbacks.
class ProtocolWrapper {
 public:
  // A reference that already dangles is accepted; every call then fails with AppRepoDropped.
  template <ApplicationRepository Repo>
  explicit ProtocolWrapper(std::weak_ptr<Repo> repo) {
    std::weak_ptr<const Repo> weak = std::move(repo);
    // Each callback owns its own weak reference; the calls are coroutines of their own whose
    // frames hold their arguments, so a call outlives the callback object it came from.
    active_flags_ = std::make_shared<const ActiveFlagsCallback>(
        [weak](std::string app_id) { return detail::active_flags<Repo>(weak, std::move(app_id)); });
    should_perform_blocking_upgrade_ = std::make_shared<const ShouldPerformBlockingUpgradeCallback>(
        [weak](std::string app_id, ProtocolFlags remote) {
          return detail::should_perform_blocking_upgrade<Repo>(weak, std::move(app_id), std::move(remote));
        });
    perform_blocking_upgrade_ = std::make_shared<const PerformBlockingUpgradeCallback>(
        [weak](std::string app_id, ProtocolFlags remote) {
          return detail::perform_blocking_upgrade<Repo>(weak, std::move(app_id), std::move(remote));
        });
  }

  // For the protocol version chooser.
  const std::shared_ptr<const ActiveFlagsCallback>& active_flags() const noexcept { return active_flags_; }
  // For the virtual connections.
  const std::shared_ptr<const ShouldPerformBlockingUpgradeCallback>& should_perform_blocking_upgrade() const noexcept {
    return should_perform_blocking_upgrade_;
  }
  const std::shared_ptr<const PerformBlockingUpgradeCallback>& perform_blocking_upgrade() const noexcept {
    return perform_blocking_upgrade_;
  }

 private:
  std::shared_ptr<const ActiveFlagsCallback> active_flags_;
  std::shared_ptr<const ShouldPerformBlockingUpgradeCallback> should_perform_blocking_upgrade_;
  std::shared_ptr<const PerformBlockingUpgradeCallback> perform_blocking_upgrade_;
};

}  // namespace zelto::peer::protocol
