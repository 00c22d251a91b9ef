#pragma once
// The application: everything that replicates for one app id (its document store, its doc-sync
// engine, its attachments), and the one place where a replication session with a remote peer is
// started on the application's side.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_variant.h"
#include "lume_peer_store/lume_peer_store.h"
#include "peer/app/application_delegate.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/worker/attachments_tasks.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/engine/doc_sync.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/protocol/version.h"

namespace zelto::peer::app {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

// The kinds of DocSessionActivationError, in order.
struct DocSessionActivationErrorKinds {
  struct DelegateDropped {};
  using Variant = std::variant<ChooserError, DelegateDropped, sync_docs::protocol::FlagCombinationError,
                               sync_docs::error::SessionContextCreationError>;
};

// Why a doc-sync session could not be activated; the text of each is its cause's.
class DocSessionActivationError : public base::ErrorVariant<DocSessionActivationErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  static DocSessionActivationError delegate_dropped() { return DocSessionActivationError(DelegateDropped{}); }

  // The inner error's text; "ApplicationDelegate has been dropped, cannot activate documents peer".
  std::string message() const;
  // Protocol(...), DelegateDropped, FlagCombination(...), SessionContextCreation(...).
  std::string debug() const;
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  // What the application is built from. The observer cell starts empty.
  struct Parts {
    std::shared_ptr<const std::string> app_id;
    // The store access the doc-sync engine runs on; the flag operations reach the store through it.
    Store store;
    std::shared_ptr<sync_docs::engine::DocSync> doc_sync;
    std::shared_ptr<const attachments::Attachments> attachments;
    // The tasks that record document links and collect attachments; none in applications built
    // without them.
    std::shared_ptr<const attachments::AttachmentsTasks> attachment_tasks{};
    std::weak_ptr<const ApplicationDelegate> delegate{};
  };

  explicit Application(Parts parts);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const std::string& app_id() const noexcept { return *app_id_; }
  const std::shared_ptr<const std::string>& shared_app_id() const noexcept { return app_id_; }
  // The store until the application is shut down; afterwards the until-shutdown error naming
  // `action`.
  std::expected<shutdown::GuardSome<Store>, shutdown::UntilShutdownError> store(std::string_view action) const {
    return store_.try_borrow_to(action);
  }
  const std::shared_ptr<sync_docs::engine::DocSync>& doc_sync() const noexcept { return doc_sync_; }
  const std::shared_ptr<const attachments::Attachments>& attachments() const noexcept { return attachments_; }
  // What the peer later keeps alive for as long as the application: empty after the build, emptied
  // by the application's shutdown.
  const shutdown::UntilShutdown<std::shared_ptr<const shutdown::Shutdown>>& observer_cell() const noexcept {
    return observer_cell_;
  }

  // The context of a doc-sync session with a remote peer: the local flags combined with the
  // remote's, the CRDT version of local writes, and a storage claimed for the pair by the doc-sync
  // engine. `diagnostics` are the doc-sync aggregates the session updates; `caller_handle` travels
  // through untouched. Nothing is kept here: the caller builds the session from the context.
  runtime::Task<std::expected<sync_docs::engine::DocSessionContext, DocSessionActivationError>> activate_doc_session(
      ProtocolFlags remote_flags, sync_docs::engine::RemoteIdentity remote,
      sync_docs::documents_peer::DocumentsPeer::SessionHandles diagnostics,
      sync_docs::protocol::ProtocolVersion protocol_version, std::shared_ptr<const void> caller_handle = nullptr) const;

  // Completes once the attachments' links maintainer has recorded the links of every change the
  // store had committed when it was called; the error's text otherwise (the store closed, the
  // maintainer stopped). Nothing to wait for without attachment tasks.
  runtime::Task<std::expected<void, std::string>> wait_attachments_observe() const;

  // The parts one after another: the store (let go), the doc-sync engine, the attachments, the
  // observer cell (emptied), and last the delegate, when it still lives.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  static runtime::Task<shutdown::Residue> shut_down(const Application* app, std::weak_ptr<const ApplicationDelegate> weak);

  std::shared_ptr<const std::string> app_id_;
  shutdown::UntilShutdown<Store> store_;
  std::shared_ptr<sync_docs::engine::DocSync> doc_sync_;
  std::shared_ptr<const attachments::Attachments> attachments_;
  std::shared_ptr<const attachments::AttachmentsTasks> attachment_tasks_;
  shutdown::UntilShutdown<std::shared_ptr<const shutdown::Shutdown>> observer_cell_;
  std::weak_ptr<const ApplicationDelegate> delegate_;
};

}  // namespace zelto::peer::app
