/*
 * Ties one application's parts together: it activates document sessions, waits for attachment
 * links to catch up, and shuts the parts down in order. Activation asks the delegate for the
 * document version and the local flags, combines those flags with the remote's, and hands the
 * outcome to the doc-sync engine. The delegate is held weakly, so it can be gone at each use, and
 * activation and shutdown both check for that. Expected failures travel as error values through
 * the tasks.
 */
#include "peer/app/application.h"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "shutdown/shutdown.h"

namespace zelto::peer::app {

namespace proto = sync_docs::protocol;

// ------------------------------------------------------------------ DocSessionActivationError

std::string DocSessionActivationError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DelegateDropped>) {
          return "ApplicationDelegate has been dropped, cannot activate documents peer";
        } else {
          // The other kinds supply their own text, so a new kind needs a `message()` or a branch
          // here.
          return v.message();
        }
      },
      get());
}

std::string DocSessionActivationError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DelegateDropped>) {
          return "DelegateDropped";
        } else if constexpr (std::is_same_v<V, ChooserError>) {
          return "Protocol(" + v.debug() + ")";
        } else if constexpr (std::is_same_v<V, proto::FlagCombinationError>) {
          return "FlagCombination(" + v.message() + ")";
        } else {
          // The last kind is reached by elimination: a kind added without its own branch would be
          // labelled SessionContextCreation.
          return "SessionContextCreation(" + v.debug() + ")";
        }
      },
      get());
}

// -------------------------------------------------------------------------------- Application

Application::Application(Parts parts)
    : app_id_(std::move(parts.app_id)),
      store_(std::move(parts.store)),
      doc_sync_(std::move(parts.doc_sync)),
      attachments_(std::move(parts.attachments)),
      attachment_tasks_(std::move(parts.attachment_tasks)),
      observer_cell_(std::shared_ptr<const shutdown::Shutdown>()),
      delegate_(std::move(parts.delegate)) {
  // The cell is constructed around a null pointer and emptied at once, so that it starts out empty
  // instead of holding a null observer.
  observer_cell_.remove();
}

// The coroutine reads members through `this` after suspending, so the application must stay alive
// until the task completes.
runtime::Task<std::expected<void, std::string>> Application::wait_attachments_observe() const {
  if (!attachment_tasks_) co_return std::expected<void, std::string>{};
  std::uint64_t commit = 0;
  {
    auto store = store_.try_borrow_to("wait for the attachments' links maintainer");
    if (!store) co_return std::unexpected(store.error().message());
    auto reading = (*store)->read_transaction();
    auto txn = co_await std::move(reading);
    if (!txn) co_return std::unexpected(txn.error().message());
    // The read transaction's id marks the point to wait for; changes committed later do not
    // prolong the wait. The borrow and the transaction both end with this block, so neither is
    // held while the maintainer catches up.
    commit = txn->id();
  }
  const bool caught_up = co_await attachment_tasks_->wait_linked(commit);
  if (!caught_up) co_return std::unexpected(std::string("the attachments' links maintainer has stopped"));
  co_return std::expected<void, std::string>{};
}

namespace {

using Activated = std::expected<sync_docs::engine::DocSessionContext, DocSessionActivationError>;

// Takes its arguments by value so that the coroutine frame owns them across suspensions. Each
// failing step returns at once, and the engine is asked last, so it creates no session context
// when the delegate is gone or the flags do not combine.
runtime::Task<Activated> activate(std::shared_ptr<const Application> app, std::weak_ptr<const ApplicationDelegate> weak,
                                  std::shared_ptr<sync_docs::engine::DocSync> doc_sync, ProtocolFlags remote_flags,
                                  sync_docs::engine::RemoteIdentity remote,
                                  sync_docs::documents_peer::DocumentsPeer::SessionHandles diagnostics,
                                  proto::ProtocolVersion protocol_version, std::shared_ptr<const void> caller_handle) {
  // The delegate is held only for each question, so that a repository shut down meanwhile is
  // noticed before the second one.
  crdt::CRDTVersion version{};
  {
    auto delegate = weak.lock();
    if (!delegate) co_return std::unexpected(DocSessionActivationError::delegate_dropped());
    // The delegate takes the application as the repository shares it.
    std::shared_ptr<Application> shared = std::const_pointer_cast<Application>(app);
    // The strong reference to the delegate spans this await, so the delegate cannot be destroyed
    // while it answers.
    auto current = co_await delegate->current_crdt_version(std::move(shared));
    if (!current) co_return std::unexpected(DocSessionActivationError(std::move(current.error())));
    version = *current;
  }
  ProtocolFlags local;
  {
    auto delegate = weak.lock();
    if (!delegate) co_return std::unexpected(DocSessionActivationError::delegate_dropped());
    std::shared_ptr<Application> shared = std::const_pointer_cast<Application>(app);
    auto flags = co_await delegate->active_flags(std::move(shared));
    if (!flags) co_return std::unexpected(DocSessionActivationError(std::move(flags.error())));
    local = std::move(*flags);
  }
  // Both flag sets are moved into the combination; from here on only `combined` may be used.
  auto combined = proto::CombinedFlags::try_combine(std::move(local), std::move(remote_flags));
  if (!combined) co_return std::unexpected(DocSessionActivationError(combined.error()));

  sync_docs::engine::SessionRequest request{
      .remote = std::move(remote),
      .flags = std::move(*combined),
      .protocol_version = protocol_version,
      .crdt_document_version = static_cast<std::uint8_t>(crdt::version_number(version)),
      .session_handles = std::move(diagnostics),
      .caller_handle = std::move(caller_handle),
  };
  auto context = co_await doc_sync->create_session_context(std::move(request));
  if (!context) co_return std::unexpected(DocSessionActivationError(std::move(context.error())));
  co_return std::move(*context);
}

}  // namespace

// An ordinary function that returns the coroutine's task: the handles are copied before it
// returns, so the task does not depend on `this` when the application is owned by a shared
// pointer.
runtime::Task<Activated> Application::activate_doc_session(
    ProtocolFlags remote_flags, sync_docs::engine::RemoteIdentity remote,
    sync_docs::documents_peer::DocumentsPeer::SessionHandles diagnostics, proto::ProtocolVersion protocol_version,
    std::shared_ptr<const void> caller_handle) const {
  // The delegate is asked about the application through its shared handle.
  std::shared_ptr<const Application> self = weak_from_this().lock();
  // An application not owned by a shared pointer gets a handle that points to it without owning
  // it. The caller must then keep the application alive until the task completes.
  if (!self) self = std::shared_ptr<const Application>(std::shared_ptr<const Application>(), this);
  return activate(std::move(self), delegate_, doc_sync_, std::move(remote_flags), std::move(remote),
                  std::move(diagnostics), protocol_version, std::move(caller_handle));
}

// Awaits each part before starting the next. Only the delegate pointer is passed by value; `app`
// is a plain pointer, so the caller must hold the application until the task ends. Absent parts
// add no residue, so a residue's position in the list does not tell which part it came from.
runtime::Task<shutdown::Residue> Application::shut_down(const Application* app,
                                                        std::weak_ptr<const ApplicationDelegate> weak) {
  std::vector<shutdown::Residue> parts;
  parts.push_back(shutdown::Residue());  // the app id needs nothing
  parts.push_back(co_await app->store_.shutdown());
  if (app->doc_sync()) parts.push_back(co_await app->doc_sync()->shutdown());
  // The attachment tasks first: they work on the attachments.
  if (app->attachment_tasks_) parts.push_back(co_await app->attachment_tasks_->shutdown());
  if (app->attachments()) parts.push_back(co_await app->attachments()->shutdown());
  parts.push_back(co_await app->observer_cell().shutdown());
  // The locked pointer keeps the delegate alive until its shutdown has completed; a delegate
  // already gone is passed over.
  if (auto delegate = weak.lock()) parts.push_back(co_await delegate->shutdown());
  co_return shutdown::make_composite(std::move(parts));
}

runtime::Task<shutdown::Residue> Application::shutdown() const { return shut_down(this, delegate_); }

}  // namespace zelto::peer::app
