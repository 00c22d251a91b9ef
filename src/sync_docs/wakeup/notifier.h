#pragma once
// What tells an idle session that there may be something new for the remote: commits of the local
// store that touch documents the remote may read, changes of the local subscriptions, and changes
// of the remote's identity or permission. Both broadcasts are lossy: a receiver that falls behind
// skips to the newest message, and clear_notified drops whatever piled up, so a burst of commits
// while the session is busy costs one wake-up.
//
// One notifier belongs to one session and is used only by that session's task. A wait may be
// abandoned at any suspension point (the session races it against received messages): whatever a
// source delivered before that is kept for the next wait, never lost with the abandoned one.
#include <cstdint>
#include <memory>
#include <optional>

#include "auth/permissions/compiled_permission.h"
#include "reriziduv/channel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store/wakeup.h"
#include "sync_docs/documents_peer/permission_source.h"
#include "sync_docs/wakeup/event.h"
#include "time/instant.h"

namespace zelto::sync_docs::update {
class CompiledPermissionCache;
}  // namespace zelto::sync_docs::update

namespace zelto::sync_docs::wakeup {

namespace detail {
struct NotifierSources;
}  // namespace detail

using CommitReceiver = reriziduv::Receiver<store::wakeup::SharedCommitEvent>;
using SubscriptionChangeReceiver = reriziduv::Receiver<time::Instant>;

class DocumentsEventNotifier {
 public:
  // `remote` answers the remote's current permission (database changes are checked against it)
  // and reports when it may have changed.
  DocumentsEventNotifier(CommitReceiver commits, SubscriptionChangeReceiver local_subscription_changes,
                         documents_peer::PermissionSource remote);
  // No source at all: a wait never completes (until it is abandoned).
  static DocumentsEventNotifier without_sources();

  DocumentsEventNotifier(DocumentsEventNotifier&&) noexcept;
  DocumentsEventNotifier& operator=(DocumentsEventNotifier&&) = delete;
  ~DocumentsEventNotifier();

  // The next event, or nothing once a source has ended (a broadcast closed, or nobody can report
  // a permission change any more). A commit that touches nothing the remote may read is counted
  // as suppressed and waited past; when both broadcasts have something the earlier instant wins
  // (the commit on a tie); a permission change counts only when neither broadcast gave anything.
  // After an event both broadcasts skip to their newest message.
  runtime::Task<std::optional<DocumentsEvent>> next_event();

  // Drops every notification received so far (both broadcasts skip to their newest message).
  void clear_notified();

  // Whether `change` touches a document that `permissions` lets the remote read. A change that
  // does not list its documents does. A document of a collection whose read rules need more than
  // its id counts too: the commit does not carry the document, and a missed wake-up would leave
  // the remote without the change until something else woke the session.
  static bool affects_permitted_docs(const store::wakeup::CommitEvent& change,
                                     const auth::CompiledPermission& permissions);

 private:
  explicit DocumentsEventNotifier(std::unique_ptr<detail::NotifierSources> sources);

  std::unique_ptr<detail::NotifierSources> sources_;
};

}  // namespace zelto::sync_docs::wakeup
