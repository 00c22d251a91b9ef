/*
 * Drives a DocumentsEventNotifier on virtual time and checks what ends a wait, what is waited past
 * and what is dropped with a wake-up. The harness keeps the sending halves of two broadcasts and
 * an identity watch and gives the receiving halves to the notifier. A test sends, then runs the
 * clock until idle and looks at whether the wait has ended, so nothing hangs on real time. A wait
 * that is still pending is carried over to the next look, and has to be abandoned before a new one
 * can start. The check of read rules is also tested alone, as a static function.
 */
#include "sync_docs/wakeup/notifier.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/permissions/permission.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "cbor/codec.h"
#include "runtime/channel.h"
#include "sync_docs/diagnostics/metrics.h"
#include "time/virtual_time.h"

namespace zelto::sync_docs::wakeup {
namespace {

using namespace std::chrono_literals;
using store::wakeup::AffectedDocs;
using store::wakeup::CommitEvent;
using store::wakeup::SharedCommitEvent;
namespace dm = diagnostics::sync_metrics;

// The bytes are fixed, 0x02 and then 41 up to 72, so two identities built here differ in their
// permission and in nothing else.
base::PeerPubkey remote_key() {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(40 + i);
  return base::PeerPubkey::from_bytes(key);
}

// Read rules by collection, in the older query language.
auth::Permission reads(std::map<std::string, std::vector<std::string>> rules) {
  // A collection missing from `rules` gets no entry, which is how the tests make one unreadable.
  auth::Permission p;
  for (auto& [collection, texts] : rules) p.read.queries_by_collection[collection] = texts;
  return p;
}

// The permission travels inside the identity data as CBOR, so the permission source has to decode
// it before it can answer what the remote may read.
auth::identity_data::IdentityData identity(const auth::Permission& permission) {
  return auth::identity_data::IdentityData::create("app.test", 1, remote_key(), std::nullopt,
                                                   auth::identity_data::Permission{cbor::to_bytes(permission)}, {});
}

// (collection, id) pairs; none at all is a commit that did not list its documents.
SharedCommitEvent commit(std::uint64_t id, time::Instant at,
                         std::optional<std::vector<std::pair<std::string, std::string>>> docs) {
  // Nothing and an empty vector give different commits: the first has an unknown set of documents,
  // the second a known set with no members. Under the three-rule permission below the first
  // affects the remote and the second does not.
  AffectedDocs affected = docs ? AffectedDocs::known() : AffectedDocs::unknown();
  if (docs) {
    for (auto& [collection, doc] : *docs) affected.insert(collection, types::DocumentId::from_trusted_str(doc), 100);
  }
  return std::make_shared<const CommitEvent>(CommitEvent{std::move(affected), id, at});
}

// A notifier over two broadcasts and a watch of the remote's identity data, on virtual time.
class Harness {
 public:
  explicit Harness(auth::Permission permission = reads({{"cars", {"true"}}})) {
    // Sixteen slots are more than the largest burst sent below, ten commits, so no receiver falls
    // behind and the first commit sent is the first one read.
    auto commits = reriziduv::channel<SharedCommitEvent>(16);
    auto subscriptions = reriziduv::channel<time::Instant>(16);
    // The watch starts out holding an identity, so a permission is there from the first wait on
    // without counting as a change.
    auto remote = runtime::watch::channel<auth::identity_data::IdentityData>(identity(permission));
    commits_.emplace(std::move(commits.first));
    subscriptions_.emplace(std::move(subscriptions.first));
    identity_.emplace(std::move(remote.first));
    notifier_.emplace(std::move(commits.second), std::move(subscriptions.second),
                      documents_peer::PermissionSource(
                          documents_peer::PermissionSource::IdentityDataWatch{std::move(remote.second)}));
  }
  // A pending wait is still inside next_event, so it is cancelled while the notifier and the clock
  // exist.
  ~Harness() { abandon(); }

  void send_commit(SharedCommitEvent c) { (void)commits_->send(std::move(c)); }
  void send_subscription_change(time::Instant at) { (void)subscriptions_->send(at); }
  void change_permission(const auth::Permission& p) { identity_->send_replace(identity(p)); }
  // Destroying the sender is what closes the channel. The optional is empty afterwards, so nothing
  // may be sent on that source again.
  void close_commits() { commits_.reset(); }
  void close_subscriptions() { subscriptions_.reset(); }
  void close_identity() { identity_.reset(); }

  // Starts a wait and runs what is ready: the wait's answer when it ended.
  std::optional<std::optional<DocumentsEvent>> wait() {
    // An earlier wait that is still pending is continued, not replaced. Of the two optionals
    // returned, the outer is empty while the wait is pending and the inner is the notifier's own
    // answer, empty once a source has ended.
    if (!waiting_) waiting_.emplace(vt_.spawn("next_event", notifier_->next_event()));
    vt_.run_until_idle();
    if (!waiting_->is_finished()) return std::nullopt;
    auto joined = waiting_->blocking_join();
    // Cleared before the result is looked at, so the next call starts a new wait whatever this one
    // gave.
    waiting_.reset();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(joined.has_value());
    if (!joined) return std::nullopt;
    return std::move(*joined);
  }
  // Gives up a wait that is still pending, as a session does when a message wins the race.
  void abandon() {
    if (!waiting_) return;
    waiting_->abort();
    // Running the clock lets the cancellation take effect before another wait is started on the
    // same notifier.
    vt_.run_until_idle();
    waiting_.reset();
  }
  bool is_waiting() const { return waiting_.has_value(); }
  DocumentsEventNotifier& notifier() { return *notifier_; }
  time::Instant now() const { return vt_.now(); }
  std::uint64_t counted(const dm::MetricsCounter& c) const { return metrics_.counter(c.info().key, {}); }

 private:
  // Declared first and so destroyed last: the wait, the notifier and the channels go before the
  // clock they run on.
  time::VirtualTime vt_;
  // One capture per harness, which lets the tests expect exact totals instead of differences.
  backend_sqlite3::testing::MetricsCapture metrics_;
  std::optional<reriziduv::Sender<SharedCommitEvent>> commits_;
  std::optional<reriziduv::Sender<time::Instant>> subscriptions_;
  std::optional<runtime::watch::Sender<auth::identity_data::IdentityData>> identity_;
  std::optional<DocumentsEventNotifier> notifier_;
  std::optional<runtime::JoinHandle<std::optional<DocumentsEvent>>> waiting_;
};

TEST(NotifierPermittedDocs, WhatTheRemoteMayReadDecides) {
  const auto at = time::Instant(5, 0);
  // One rule of each kind: a yes for the whole collection, one that the id decides, and one on a
  // field, which cannot be decided from an id and therefore counts as a yes.
  auto compiled = auth::CompiledPermission::create(reads({{"cars", {"true"}},
                                                          {"boats", {"_id == 'b1'"}},
                                                          {"planes", {"colour == 'red'"}}}));
  ASSERT_TRUE(compiled.has_value());
  struct Case {
    const char* what;
    std::optional<std::vector<std::pair<std::string, std::string>>> docs;
    bool affects;
  } cases[] = {
      {"no document list", std::nullopt, true},
      {"a readable collection", {{{"cars", "a"}}}, true},
      {"a collection without read rules", {{{"secrets", "a"}}}, false},
      {"an id the id rule admits", {{{"boats", "b1"}}}, true},
      {"an id the id rule refuses", {{{"boats", "b2"}}}, false},
      {"a rule on a field the commit does not carry", {{{"planes", "p"}}}, true},
      {"one readable document among others", {{{"secrets", "a"}, {"boats", "b2"}, {"cars", "z"}}}, true},
      {"an empty list", {{}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DocumentsEventNotifier::affects_permitted_docs(*commit(1, at, c.docs), **compiled), c.affects) << c.what;
    // Under the permission for everything each row affects the remote, even the empty list that
    // the rules above turn down.
    EXPECT_TRUE(DocumentsEventNotifier::affects_permitted_docs(*commit(1, at, c.docs),
                                                               *auth::CompiledPermission::EVERYTHING()))
        << c.what;
  }
}

TEST(NotifierWait, CommitsWakeOnlyForWhatTheRemoteMayRead) {
  Harness h;
  EXPECT_FALSE(h.wait().has_value());
  // This commit is consumed inside the pending wait, which goes on; the same wait then answers
  // commit 2.
  h.send_commit(commit(1, h.now(), {{{"secrets", "a"}}}));
  EXPECT_FALSE(h.wait().has_value()) << "a commit of unreadable documents wakes nothing";
  EXPECT_EQ(h.counted(dm::DB_NOTIFICATION_WAKEUPS_SUPPRESSED), 1u);
  EXPECT_EQ(h.counted(dm::DB_NOTIFICATION_SUCCESSFUL_WAKEUPS), 0u);

  // Three seconds ahead of the clock, so the comparison shows that the event carries the commit's
  // own instant and not the time of the wake-up.
  const auto at = h.now() + 3s;
  h.send_commit(commit(2, at, {{{"cars", "a"}}}));
  auto woke = h.wait();
  ASSERT_TRUE(woke.has_value());
  ASSERT_TRUE(woke->has_value());
  EXPECT_EQ(**woke, DocumentsEvent(DbChange{2, at}));
  EXPECT_EQ(h.counted(dm::DB_NOTIFICATION_SUCCESSFUL_WAKEUPS), 1u);

  h.send_commit(commit(3, at, std::nullopt));
  woke = h.wait();
  ASSERT_TRUE(woke && *woke);
  EXPECT_EQ(**woke, DocumentsEvent(DbChange{3, at})) << "a commit without its documents wakes";
}

TEST(NotifierWait, ABurstOfCommitsIsOneWakeUp) {
  Harness h;
  // All ten are queued before the first wait starts. That wait ends on commit 1, and the skip to
  // the newest message takes 2 to 10 with it.
  for (std::uint64_t id = 1; id <= 10; ++id) h.send_commit(commit(id, h.now(), {{{"cars", std::to_string(id)}}}));
  auto woke = h.wait();
  ASSERT_TRUE(woke && *woke);
  EXPECT_EQ(std::get<DbChange>(**woke).commit_id, 1u);
  EXPECT_FALSE(h.wait().has_value()) << "the other nine were dropped with the wake-up";
  EXPECT_EQ(h.counted(dm::DB_NOTIFICATION_SUCCESSFUL_WAKEUPS), 1u);

  // clear_notified drops what arrived before it.
  h.abandon();
  h.send_commit(commit(11, h.now(), {{{"cars", "x"}}}));
  h.send_subscription_change(h.now());
  // Each broadcast holds one message at this point, so the next wait would end if either of them
  // were left alone.
  h.notifier().clear_notified();
  EXPECT_FALSE(h.wait().has_value());
}

TEST(NotifierWait, OfACommitAndASubscriptionChangeTheEarlierWins) {
  // The first row puts the two instants one nanosecond apart, which must be enough to decide.
  const auto t = time::Instant(1'000'100, 500);
  struct Case {
    const char* what;
    time::Instant commit_at, subscription_at;
    bool subscription_first;  // sent first
    DocumentsEvent expected;
  } cases[] = {
      {"commit earlier", t, t + 1ns, false, DbChange{7, t}},
      {"subscription change earlier", t + 1s, t, false, LocalSubChange{t}},
      {"subscription change earlier, sent first", t + 1s, t, true, LocalSubChange{t}},
      {"equal instants: the commit", t, t, true, DbChange{7, t}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Both messages are queued before the wait begins, so the notifier has to choose. The sending
    // order varies to show that arrival does not matter: in the last row the subscription change
    // is sent first, yet the commit wins the tie.
    if (c.subscription_first) h.send_subscription_change(c.subscription_at);
    h.send_commit(commit(7, c.commit_at, {{{"cars", "a"}}}));
    if (!c.subscription_first) h.send_subscription_change(c.subscription_at);
    auto woke = h.wait();
    ASSERT_TRUE(woke && *woke) << c.what;
    EXPECT_EQ(**woke, c.expected) << c.what;
    EXPECT_FALSE(h.wait().has_value()) << c.what << ": the other one was dropped";
  }
}

TEST(NotifierWait, APermissionChangeCountsWhenNothingElseCame) {
  Harness h;
  EXPECT_FALSE(h.wait().has_value());
  h.change_permission(reads({{"boats", {"true"}}}));
  auto woke = h.wait();
  ASSERT_TRUE(woke && *woke);
  // The watch carries identity data without an instant, so the one expected here is the clock's.
  EXPECT_EQ(**woke, DocumentsEvent(RemoteIdentityChange{h.now()}));

  // The new permission decides what wakes from now on.
  h.send_commit(commit(1, h.now(), {{{"cars", "a"}}}));
  // Cars were readable under the first permission, so this commit would end the wait if the old
  // rules were still in use.
  EXPECT_FALSE(h.wait().has_value());
  h.send_commit(commit(2, h.now(), {{{"boats", "a"}}}));
  woke = h.wait();
  ASSERT_TRUE(woke && *woke);
  EXPECT_EQ(std::get<DbChange>(**woke).commit_id, 2u);
}

TEST(NotifierWait, AnEndedSourceEndsTheWait) {
  struct Case {
    const char* what;
    void (Harness::*close)();
  } cases[] = {
      {"the store's change broadcast", &Harness::close_commits},
      {"the subscriptions' change broadcast", &Harness::close_subscriptions},
      {"the remote's identity", &Harness::close_identity},
  };
  for (const auto& c : cases) {
    Harness h;
    // The wait is already suspended when the source closes, so closing has to wake it.
    EXPECT_FALSE(h.wait().has_value()) << c.what;
    (h.*c.close)();
    auto ended = h.wait();
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_FALSE(ended->has_value()) << c.what;
    // And it stays ended.
    ended = h.wait();
    // This is a new wait on a source that had ended before it began; it must end at once and not
    // hang.
    ASSERT_TRUE(ended.has_value()) << c.what;
    EXPECT_FALSE(ended->has_value()) << c.what;
  }
}

TEST(NotifierWait, AnAbandonedWaitLosesNothing) {
  Harness h;
  EXPECT_FALSE(h.wait().has_value());
  // The receivers belong to the notifier and not to the cancelled wait, so a commit sent while
  // nobody waits stays queued for the next one.
  h.abandon();
  const auto at = h.now();
  h.send_commit(commit(4, at, {{{"cars", "a"}}}));
  auto woke = h.wait();
  ASSERT_TRUE(woke && *woke);
  EXPECT_EQ(**woke, DocumentsEvent(DbChange{4, at}));
}

TEST(NotifierWait, WithoutSourcesTheWaitNeverEnds) {
  time::VirtualTime vt;
  auto notifier = DocumentsEventNotifier::without_sources();
  auto waiting = vt.spawn("next_event", notifier.next_event());
  vt.run_until_idle();
  // A day of virtual time would set off a timer hidden in the wait, had there been one of up to
  // that length.
  vt.advance(24h);
  EXPECT_FALSE(waiting.is_finished());
  // Nothing else ends this wait, so it is cancelled while the notifier it uses still exists.
  waiting.abort();
  vt.run_until_idle();
}

}  // namespace
}  // namespace zelto::sync_docs::wakeup
