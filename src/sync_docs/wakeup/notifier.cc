#include "sync_docs/wakeup/notifier.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>
#include <variant>

#include "logging/log.h"
#include "runtime/select.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/documents_peer/session_cache.h"

namespace zelto::sync_docs::wakeup {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::wakeup::notifier";

// Pending for good: the sender lives in the same frame, so only abandoning the wait ends it.
runtime::Task<void> wait_forever() {
  auto channel = runtime::oneshot::channel<std::monostate>();
  (void)co_await channel.second.recv();
}

// One trip through the executor's queue: whatever was already queued runs first.
runtime::Task<void> yield_once() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace

// Each source writes only its own fields, so the waits on the two broadcasts and on the
// permission may run side by side on different threads of the session's runtime.
struct detail::NotifierSources {
  std::optional<CommitReceiver> commits;
  std::optional<SubscriptionChangeReceiver> subscriptions;
  std::optional<documents_peer::PermissionSource> remote;
  update::CompiledPermissionCache permission_cache;

  // A commit taken from the broadcast whose documents are not checked yet: kept here, so that a
  // wait abandoned during the check leaves it for the next wait.
  store::wakeup::SharedCommitEvent unchecked_commit;
  std::optional<DbChange> pending_commit;
  bool commits_ended = false;

  std::optional<LocalSubChange> pending_subscription;
  bool subscriptions_ended = false;

  bool permission_changed = false;
  bool permissions_ended = false;

  bool has_sources() const { return commits || subscriptions || remote; }
  bool ended() const { return commits_ended || subscriptions_ended || permissions_ended; }
  bool has_event() const { return pending_commit || pending_subscription || permission_changed; }
};

namespace {

using detail::NotifierSources;

// Commits read this many at most in one look at what is ready now; more waits for the next look.
constexpr int kMaxCommitsPerProbe = 4096;

// The remote's permission as of now; when it cannot be had, every document counts.
runtime::Task<std::shared_ptr<const auth::CompiledPermission>> current_permission(NotifierSources* s) {
  if (!s->remote) co_return auth::CompiledPermission::EVERYTHING();
  auto got = co_await s->remote->get_remote_permissions(s->permission_cache);
  if (!got) {
    ZLOG_DEBUG(kTarget, "remote permissions unavailable; every change counts",
               logging::field("error", got.error().message()));
    co_return auth::CompiledPermission::EVERYTHING();
  }
  if (!got->compiled) co_return auth::CompiledPermission::EVERYTHING();
  co_return std::move(got->compiled);
}

// Checks the commit taken last: kept when it touches something the remote may read, counted as
// suppressed otherwise. `permission` is fetched on first need and kept for the rest of the wait.
runtime::Task<void> check_commit(NotifierSources* s, std::shared_ptr<const auth::CompiledPermission>* permission) {
  if (!s->unchecked_commit) co_return;
  if (!*permission) *permission = co_await current_permission(s);
  auto commit = std::exchange(s->unchecked_commit, nullptr);
  if (DocumentsEventNotifier::affects_permitted_docs(*commit, **permission)) {
    diagnostics::sync_metrics::DB_NOTIFICATION_SUCCESSFUL_WAKEUPS.increment(1);
    s->pending_commit = DbChange{commit->commit_id, commit->event_time};
  } else {
    diagnostics::sync_metrics::DB_NOTIFICATION_WAKEUPS_SUPPRESSED.increment(1);
  }
}

runtime::Task<void> receive_commit(NotifierSources* s) {
  auto got = co_await s->commits->recv();
  if (!got) {
    s->commits_ended = true;
    co_return;
  }
  // A commit event is never null; one that were would tell nothing to check.
  if (*got) s->unchecked_commit = std::move(*got);
}

runtime::Task<void> receive_subscription_change(NotifierSources* s) {
  auto got = co_await s->subscriptions->recv();
  if (!got) {
    s->subscriptions_ended = true;
    co_return;
  }
  s->pending_subscription = LocalSubChange{*got};
}

runtime::Task<void> receive_permission_change(NotifierSources* s) {
  auto change = co_await s->remote->permission_change_notifier();
  if (change == documents_peer::PermissionChange::SourceGone) {
    s->permissions_ended = true;
  } else {
    s->permission_changed = true;
  }
}

// Waits until one source delivers something (or ends).
runtime::Task<void> wait_for_any(NotifierSources* s) {
  const bool commits = s->commits && !s->pending_commit && !s->unchecked_commit && !s->commits_ended;
  const bool subscriptions = s->subscriptions && !s->pending_subscription && !s->subscriptions_ended;
  const bool permission = s->remote && !s->permission_changed && !s->permissions_ended;
  auto commit_wait = commits ? receive_commit(s) : wait_forever();
  auto subscription_wait = subscriptions ? receive_subscription_change(s) : wait_forever();
  auto permission_wait = permission ? receive_permission_change(s) : wait_forever();
  auto broadcasts = runtime::select(std::move(commit_wait), std::move(subscription_wait));
  (void)co_await runtime::select(std::move(broadcasts), std::move(permission_wait));
}

// What the subscription broadcast holds right now, without waiting for more.
runtime::Task<void> probe_subscriptions(NotifierSources* s) {
  if (!s->subscriptions || s->pending_subscription || s->subscriptions_ended) co_return;
  auto receive = receive_subscription_change(s);
  auto yield = yield_once();
  (void)co_await runtime::select(std::move(receive), std::move(yield));
}

// The first commit the commit broadcast holds right now that touches what the remote may read.
runtime::Task<void> probe_commits(NotifierSources* s, std::shared_ptr<const auth::CompiledPermission>* permission) {
  for (int i = 0; i < kMaxCommitsPerProbe; ++i) {
    if (!s->commits || s->pending_commit || s->commits_ended) co_return;
    auto receive = receive_commit(s);
    auto yield = yield_once();
    (void)co_await runtime::select(std::move(receive), std::move(yield));
    if (!s->unchecked_commit) co_return;
    co_await check_commit(s, permission);
  }
}

// The event of this wait: of two broadcast events the earlier (the commit on a tie), else the
// permission change; none when nothing was delivered.
std::optional<DocumentsEvent> choose_event(const NotifierSources& s) {
  if (s.pending_commit && s.pending_subscription) {
    if (s.pending_subscription->instant < s.pending_commit->instant) return *s.pending_subscription;
    return *s.pending_commit;
  }
  if (s.pending_commit) return *s.pending_commit;
  if (s.pending_subscription) return *s.pending_subscription;
  if (s.permission_changed) return RemoteIdentityChange{time::Instant::now()};
  return std::nullopt;
}

}  // namespace

DocumentsEventNotifier::DocumentsEventNotifier(std::unique_ptr<detail::NotifierSources> sources)
    : sources_(std::move(sources)) {}

DocumentsEventNotifier::DocumentsEventNotifier(CommitReceiver commits,
                                               SubscriptionChangeReceiver local_subscription_changes,
                                               documents_peer::PermissionSource remote)
    : sources_(std::make_unique<detail::NotifierSources>()) {
  sources_->commits.emplace(std::move(commits));
  sources_->subscriptions.emplace(std::move(local_subscription_changes));
  sources_->remote.emplace(std::move(remote));
}

DocumentsEventNotifier DocumentsEventNotifier::without_sources() {
  return DocumentsEventNotifier(std::make_unique<detail::NotifierSources>());
}

DocumentsEventNotifier::DocumentsEventNotifier(DocumentsEventNotifier&&) noexcept = default;
DocumentsEventNotifier::~DocumentsEventNotifier() = default;

bool DocumentsEventNotifier::affects_permitted_docs(const store::wakeup::CommitEvent& change,
                                                    const auth::CompiledPermission& permissions) {
  if (!change.affected_docs.is_known()) return true;
  const auth::CompiledPermissionRules& read = permissions.read;
  if (read.everything()) return true;
  for (const auto& [collection, id] : change.affected_docs.docs()) {
    if (read.matches(collection, id.view())) return true;
    auto rules = read.rules().find(collection);
    if (rules == read.rules().end()) continue;
    for (const auto& rule : rules->second) {
      if (!rule.decided_by_id) return true;
    }
  }
  return false;
}

runtime::Task<std::optional<DocumentsEvent>> DocumentsEventNotifier::next_event() {
  NotifierSources* s = sources_.get();
  if (!s->has_sources()) {
    co_await wait_forever();
    co_return std::nullopt;
  }
  std::shared_ptr<const auth::CompiledPermission> permission;
  // Every round but the last waits for a delivery: a commit that touches nothing the remote
  // may read is waited past.
  for (;;) {
    co_await check_commit(s, &permission);
    if (s->has_event() || s->ended()) break;
    co_await wait_for_any(s);
  }
  // A broadcast that gave nothing yet may hold something already: both count for the choice.
  co_await probe_subscriptions(s);
  co_await probe_commits(s, &permission);
  auto event = choose_event(*s);
  if (event) clear_notified();
  co_return event;
}

void DocumentsEventNotifier::clear_notified() {
  NotifierSources& s = *sources_;
  if (s.commits) s.commits = s.commits->resubscribe();
  if (s.subscriptions) s.subscriptions = s.subscriptions->resubscribe();
  s.unchecked_commit.reset();
  s.pending_commit.reset();
  s.pending_subscription.reset();
  s.permission_changed = false;
}

}  // namespace zelto::sync_docs::wakeup
