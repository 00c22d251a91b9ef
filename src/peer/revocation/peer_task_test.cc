/*
 * Drives one peer task, the revocation service and the check of live connections on a virtual
 * clock, with a remote played by the test. In the task tests, start() wires a task to an in-memory
 * storage, a far channel end, a ping sender and a command queue; give() then feeds it messages and
 * sent() collects what it writes. The storage and the shared watermarks stay reachable from the
 * test, which sets them to steer the task and reads the storage to see what was applied. Time
 * moves only when a test advances it, so a silence can be checked right up to the second before a
 * timer fires.
 */
#include "peer/revocation/peer_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/revocation/revocation_test_support.h"
#include "peer/revocation/live_connections.h"
#include "peer/revocation/service.h"
#include "peer/service/replication/replication_test_support.h"
#include "time/virtual_time.h"

namespace zelto::peer::revocation {
namespace peer_task_test {

namespace ar = auth::revocation;
using service::replication::testing::channel_with_far_end;
using service::replication::testing::FarEnd;
using service::replication::testing::identity_of;

// One creation time shared by the entries built here, so they differ by id, filter and commit id
// but never by age.
constexpr std::int64_t kT0 = 1'800'000'000;

// Equal `n` gives equal keys. The service test relies on this to make two separate channels look
// like the same remote.
base::PeerPubkey key_of(std::uint8_t n) { return base::PeerPubkey(std::vector<std::uint8_t>{0x02, n}); }

// The storage's contract kept in memory: the task only speaks to the interface.
class MemoryStorage final : public ar::RevocationStorage {
 public:
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  // Reports no matching entry, whatever the query, and never calls the check.
  runtime::Task<ar::StorageResult<std::optional<ar::RevocationEntry>>> query_with_check(ar::RevocationQuery,
                                                                                        ar::EntryCheck) const override {
    co_return std::nullopt;
  }
  runtime::Task<ar::StorageResult<ar::SignedEntries>> query_signed(ar::RevocationQuery q) const override {
    // Entries and `max` are read under one lock, so an answer can't pair a new watermark with an
    // older set of entries.
    std::lock_guard lock(mu);
    ar::SignedEntries out{{}, max};
    for (const auto& [e, s] : stored) {
      if (q.admits(e.created_at, e.gp_commit_id)) out.entries.push_back(s);
    }
    co_return out;
  }
  runtime::Task<ar::StorageResult<std::uint64_t>> current_max_gp_commit_id() const override {
    std::lock_guard lock(mu);
    co_return max;
  }
  // Returns just the entries that were new. Each is appended before the next is looked up, so a
  // repeated id is dropped within one batch as well as across calls.
  runtime::Task<ar::StorageResult<std::vector<ar::RevocationEntry>>> process_input(
      std::vector<std::pair<ar::RevocationEntry, ar::SignedRevocationEntry>> pairs) const override {
    std::lock_guard lock(mu);
    std::vector<ar::RevocationEntry> out;
    for (auto& p : pairs) {
      bool known = false;
      for (const auto& [e, s] : stored) known = known || e.revocation_id == p.first.revocation_id;
      if (known) continue;
      // The copy for the caller has to be taken before the pair is moved into `stored`.
      out.push_back(p.first);
      stored.push_back(std::move(p));
    }
    co_return out;
  }
  runtime::Task<ar::StorageResult<void>> advance_max_gp_commit_id(std::uint64_t value) const override {
    std::lock_guard lock(mu);
    // The watermark never goes down: advancing to 3 while it stands at 5 leaves 5.
    max = std::max(max, value);
    co_return ar::StorageResult<void>{};
  }

  // Ids come in the order of storing, not of commit id, so an entry that was held back and stored
  // later is listed last.
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [e, s] : stored) out.push_back(e.revocation_id);
    return out;
  }
  std::uint64_t watermark() const {
    std::lock_guard lock(mu);
    return max;
  }

  // The interface is const and the task holds a pointer to const, hence the mutable state. No
  // method suspends while it holds the lock.
  mutable std::mutex mu;
  mutable std::vector<std::pair<ar::RevocationEntry, ar::SignedRevocationEntry>> stored;
  mutable std::uint64_t max = 0;
};

ar::RevocationEntry entry(std::string id, std::uint64_t commit) {
  return ar::RevocationEntry{std::move(id), "userID = 'nobody'", "r", ar::testing::at(kT0), commit};
}

// One peer task on the virtual clock, its channel's far end held by the test.
class PeerTaskTest : public ::testing::Test {
 protected:
  // Takes the `storage` pointer as it is at the call, so a test that wants another storage must
  // swap it in first. On return the task has run until idle, and a Lume Peer's first request is
  // already made; most tests call sent() once to clear it away.
  void start(RevocationRole role, std::uint32_t limit = 1000, time::Duration interval = std::chrono::seconds(600)) {
    auto [channel, far] = channel_with_far_end(identity_of(key_of(9)), 27);
    far_.emplace(std::move(far));
    auto [ping_tx, ping_rx] = runtime::watch::channel<std::uint64_t>(0);
    ping_.emplace(std::move(ping_tx));
    auto [cmd_tx, cmd_rx] = runtime::mpsc::channel<RevocationCommand>(kCommandCapacity);
    commands_.emplace(std::move(cmd_rx));
    // Only `trusted` is known at the start. A test makes `untrusted` acceptable later by replacing
    // the list through keys_tx_.
    auto [keys_tx, keys_rx] = runtime::watch::channel(std::vector<auth::keys::RemotePeerKey>{trusted.pub_key()});
    keys_tx_.emplace(std::move(keys_tx));
    RevocationServiceConfig config{.executor = utils::TaskExecutor(vt.handle()),
                                   .app_id = "app",
                                   .local_peer = key_of(1),
                                   .periodic_getdiff_interval = interval,
                                   .channel_repo = {},
                                   .trusted_keys = std::make_shared<const runtime::watch::Receiver<
                                       std::vector<auth::keys::RemotePeerKey>>>(std::move(keys_rx)),
                                   .params = std::nullopt,
                                   .query_limit = limit,
                                   .role = role};
    // The ping is a fresh subscription, which leaves ping_ as the sole sender: dropping it is how
    // a test makes the service disappear.
    PeerTaskInputs inputs{config, std::move(channel), key_of(9), storage, ping_->subscribe(), std::move(cmd_tx),
                          watermarks};
    task_.emplace(vt.spawn("revocation_peer_handler", run_peer_task(std::move(inputs))));
    vt.run_until_idle();
  }

  // Every message the task wrote, in order, taking each as it comes.
  std::vector<ar::RevocationMessageV1> sent() {
    std::vector<ar::RevocationMessageV1> out;
    for (;;) {
      // Has to run again after each take: the task encodes the next chunk only once the previous
      // one has left, so a single run would show just the first message of a longer answer.
      vt.run_until_idle();
      auto bytes = far_->take();
      if (!bytes) return out;
      auto m = ar::Decoder{}.decode_bytes(bytes->span());
      EXPECT_TRUE(m.has_value());
      if (m) out.push_back(std::move(*m));
    }
  }
  void give(const ar::RevocationMessageV1& m) {
    auto bytes = ar::Encoder{}.encode_to_vec(m);
    ASSERT_TRUE(far_->give(channels::SharedBytes(std::move(*bytes))));
    // The task has dealt with the message when this returns, so a test may look at the storage
    // straight away, without calling sent().
    vt.run_until_idle();
  }
  // Drains the queue, so each call counts the commands since the previous call; other kinds of
  // command are discarded.
  std::size_t propagates() {
    std::size_t n = 0;
    while (auto c = commands_->try_recv()) n += std::holds_alternative<Propagate>(*c) ? 1 : 0;
    return n;
  }
  ar::SignedRevocationEntry signed_by(const auth::keys::LocalPeerKey& k, const ar::RevocationEntry& e) {
    return ar::testing::sign_entry(k, e);
  }

  // Declared first and so destroyed last: the task handle and the channel ends below are gone
  // before the clock they run on.
  time::VirtualTime vt;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  Watermarks watermarks;
  auth::keys::LocalPeerKey trusted = auth::keys::LocalPeerKey::random();
  auth::keys::LocalPeerKey untrusted = auth::keys::LocalPeerKey::random();
  std::optional<FarEnd> far_;
  std::optional<runtime::watch::Sender<std::uint64_t>> ping_;
  std::optional<runtime::mpsc::Receiver<RevocationCommand>> commands_;
  std::optional<runtime::watch::Sender<std::vector<auth::keys::RemotePeerKey>>> keys_tx_;
  std::optional<runtime::JoinHandle<void>> task_;
};

TEST_F(PeerTaskTest, ALumePeerAsksAtOnceAndEveryPeriod) {
  storage->max = 4;
  start(RevocationRole::LumePeer);
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  // The request names the watermark the storage holds, 4, not zero.
  EXPECT_EQ(std::get<ar::GetDiff>(first[0]).since_gp_commit_id, 4u);
  vt.advance(std::chrono::seconds(599));
  EXPECT_TRUE(sent().empty());
  vt.advance(std::chrono::seconds(1));
  ASSERT_EQ(sent().size(), 1u);
}

// A period of zero could never move the timer on; the configuration takes the default instead.
TEST_F(PeerTaskTest, APeriodOfZeroStandsForTheDefault) {
  storage->max = 4;
  start(RevocationRole::LumePeer, 1000, time::Duration::zero());
  ASSERT_EQ(sent().size(), 1u);
  // Quiet at 599 seconds and one request at 600: the default that takes the place of zero is ten
  // minutes.
  vt.advance(std::chrono::seconds(599));
  EXPECT_TRUE(sent().empty());
  vt.advance(std::chrono::seconds(1));
  ASSERT_EQ(sent().size(), 1u);
}

TEST_F(PeerTaskTest, AGromPeerNeverAsksAndIgnoresNotifications) {
  start(RevocationRole::GromPeer);
  EXPECT_TRUE(sent().empty());
  give(ar::VersionNotification{7});
  // 700 seconds outlast both the 600 second period and the recheck delay, so a request from either
  // timer would have shown up.
  vt.advance(std::chrono::seconds(700));
  EXPECT_TRUE(sent().empty());
}

TEST_F(PeerTaskTest, AnswersGoOutInBoundedChunksFromOneQuery) {
  struct Case {
    std::uint32_t limit;
    std::size_t entries;
    std::vector<std::size_t> chunks;
  };
  // 2500 entries at a limit of 1000 make chunks of 1000, 1000 and 500. A limit of 0 acts as 1,
  // since chunks of nothing would never finish. With no entries one empty Diff still goes out, so
  // the remote gets its reply and the watermark.
  const std::vector<Case> cases = {{1000, 2500, {1000, 1000, 500}}, {0, 3, {1, 1, 1}}, {1000, 0, {0}}};
  for (const auto& c : cases) {
    storage = std::make_shared<MemoryStorage>();
    for (std::size_t i = 0; i < c.entries; ++i) {
      auto e = entry("e" + std::to_string(i), i + 1);
      // Placed in `stored` directly, past process_input; the test looks at chunk sizes, flags and
      // watermarks, not at the entries themselves.
      storage->stored.emplace_back(e, ar::SignedRevocationEntry{ar::testing::encode_payload(e), {}, key_of(3)});
    }
    storage->max = c.entries;
    start(RevocationRole::GromPeer, c.limit);
    give(ar::GetDiff{0});
    auto answer = sent();
    ASSERT_EQ(answer.size(), c.chunks.size()) << c.entries;
    for (std::size_t i = 0; i < answer.size(); ++i) {
      const auto& d = std::get<ar::Diff>(answer[i]);
      EXPECT_EQ(d.entries.size(), c.chunks[i]);
      EXPECT_EQ(d.has_more, i + 1 < answer.size());
      // Each chunk carries the final watermark, so a receiver has to go by has_more to know when
      // it may advance.
      EXPECT_EQ(d.max_gp_commit_id, c.entries);
    }
    task_.reset();
  }
}

TEST_F(PeerTaskTest, RequestsThatComeMeanwhileAreAnsweredOnceAtTheAllowedPace) {
  storage->max = 0;
  start(RevocationRole::GromPeer);
  // The request names 5 while the storage is at 0: a remote that is ahead still gets an answer.
  give(ar::GetDiff{5});
  ASSERT_EQ(sent().size(), 1u);
  for (std::uint64_t s : {9u, 3u, 7u}) give(ar::GetDiff{s});
  // The clock has not moved since the first answer, so the one second pause holds all three
  // requests back.
  EXPECT_TRUE(sent().empty());
  vt.advance(kAnswerInterval);
  auto later = sent();
  ASSERT_EQ(later.size(), 1u);  // three requests, one answer
  EXPECT_TRUE(std::holds_alternative<ar::Diff>(later[0]));
}

TEST_F(PeerTaskTest, OnlyASubscribedPeerHearsOfNewRevocations) {
  start(RevocationRole::GromPeer);
  // No request has come on this channel yet, so the remote is not subscribed and the ping passes
  // unheard.
  ping_->send_modify([](std::uint64_t& v) { ++v; });
  EXPECT_TRUE(sent().empty());
  give(ar::GetDiff{0});
  EXPECT_EQ(sent().size(), 1u);
  storage->max = 12;
  // Several pings before the task looks give one notification, with the watermark then.
  ping_->send_modify([](std::uint64_t& v) { ++v; });
  // The task does not run between the two pings, so it sees one change. The notification carries
  // 12, read from the storage, and not the ping's own counter, which is at 3.
  ping_->send_modify([](std::uint64_t& v) { ++v; });
  auto notes = sent();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(std::get<ar::VersionNotification>(notes[0]).max_gp_commit_id, 12u);
  // The service going away ends the task.
  ping_.reset();
  vt.run_until_idle();
  EXPECT_TRUE(task_->is_finished());
}

TEST_F(PeerTaskTest, NotificationsAskOnlyWhenTheyBringSomethingNew) {
  storage->max = 5;
  start(RevocationRole::LumePeer);
  (void)sent();  // the first request
  // 5 is what the storage already holds, so there is nothing to ask for.
  give(ar::VersionNotification{5});
  EXPECT_TRUE(sent().empty());
  give(ar::VersionNotification{0});  // nothing to compare: asks
  EXPECT_EQ(sent().size(), 1u);
  // 8 is above the 5 held and no other channel has asked that far, so the request goes out at
  // once.
  give(ar::VersionNotification{8});
  EXPECT_EQ(sent().size(), 1u);
  // Another channel already asked up to 9: this one waits and asks only if nothing arrived.
  watermarks.requested_through->store(9);
  give(ar::VersionNotification{9});
  EXPECT_TRUE(sent().empty());
  // After the delay the storage is still at 5 and `received` at 0, both below 9, so this channel
  // asks itself.
  vt.advance(kRecheckDelay);
  ASSERT_EQ(sent().size(), 1u);
  // 11 covers the coming 10, so that the notification is suppressed again and the recheck decides.
  watermarks.requested_through->store(11);
  give(ar::VersionNotification{10});
  // The storage stays at 5; a diff received elsewhere that reached 10 is enough to call the
  // request off.
  watermarks.received->store(10);
  vt.advance(kRecheckDelay);
  EXPECT_TRUE(sent().empty());
}

TEST_F(PeerTaskTest, ADiffIsVerifiedStoredAndTheWatermarkStaysBelowWhatCouldNotBeVerified) {
  start(RevocationRole::LumePeer);
  (void)sent();
  // Entries 1 and 3 verify; 2 is signed by a key this peer does not trust (yet).
  ar::Diff first{{signed_by(trusted, entry("one", 1)), signed_by(untrusted, entry("two", 2)),
                  signed_by(trusted, entry("three", 3))},
                 3,
                 false};
  give(first);
  EXPECT_EQ(storage->ids(), (std::vector<std::string>{"one", "three"}));
  // The diff reaches 3, but entry 2 was held back, so the watermark stops at 1. Entry 3 is stored
  // all the same, above the watermark.
  EXPECT_EQ(storage->watermark(), 1u);
  // One command for the whole diff, although it stored two entries.
  EXPECT_EQ(propagates(), 1u);
  // Once the key is trusted the next request asks from below the entry and stores it.
  keys_tx_->send_replace({trusted.pub_key(), untrusted.pub_key()});
  // The new key list prompts no request by itself; the periodic one picks the entry up.
  vt.advance(std::chrono::seconds(600));
  auto asked = sent();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<ar::GetDiff>(asked[0]).since_gp_commit_id, 1u);
  give(ar::Diff{{signed_by(untrusted, entry("two", 2)), signed_by(trusted, entry("three", 3))}, 3, false});
  // "three" arrives a second time and is dropped by its id, so only "two" is added. With nothing
  // held back the watermark goes to 3.
  EXPECT_EQ(storage->ids(), (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(storage->watermark(), 3u);
  EXPECT_EQ(propagates(), 1u);
}

TEST_F(PeerTaskTest, ChunksAdvanceTheWatermarkOnlyWithTheLast) {
  start(RevocationRole::LumePeer);
  (void)sent();
  give(ar::Diff{{signed_by(trusted, entry("a", 1))}, 2, true});
  // "a" is already stored, but the watermark waits: were the channel to close here, the next
  // request would still cover the chunks that never came.
  EXPECT_EQ(storage->watermark(), 0u);
  give(ar::Diff{{signed_by(trusted, entry("b", 2))}, 2, false});
  EXPECT_EQ(storage->watermark(), 2u);
  EXPECT_EQ(storage->ids(), (std::vector<std::string>{"a", "b"}));
  // Not above ours: skipped unread, nothing stored or announced.
  give(ar::Diff{{signed_by(trusted, entry("c", 2))}, 2, false});
  EXPECT_EQ(storage->ids().size(), 2u);
  // One for each of the two stored chunks, none for the skipped diff.
  EXPECT_EQ(propagates(), 2u);
  // A diff whose entries all fail stores nothing and announces nothing.
  give(ar::Diff{{signed_by(untrusted, entry("d", 5))}, 6, false});
  EXPECT_EQ(propagates(), 0u);
  // Nothing was stored, yet the watermark moves: the diff reaches 6 and the held back entry is 5,
  // which allows 4.
  EXPECT_EQ(storage->watermark(), 4u);
}

TEST_F(PeerTaskTest, BadMessagesAreIgnoredAndAClosedChannelEndsTheTask) {
  start(RevocationRole::LumePeer);
  (void)sent();
  ASSERT_TRUE(far_->give(channels::SharedBytes(std::vector<std::uint8_t>{0xff, 0x00})));
  vt.run_until_idle();
  give(ar::UnknownMessage{});
  EXPECT_FALSE(task_->is_finished());
  // A zero notification always draws a request, so the reply shows that the task still reads and
  // acts after both bad messages.
  give(ar::VersionNotification{0});
  EXPECT_EQ(sent().size(), 1u);
  far_->inbound.reset();
  vt.run_until_idle();
  EXPECT_TRUE(task_->is_finished());
}

TEST(RevocationAdvanceTarget, StaysBelowTheLowestHeldBackEntry) {
  EXPECT_EQ(advance_target(9, std::nullopt), 9u);
  // The target is the lower of the diff's watermark and the held back id less one: 4 gives 3,
  // while 7 gives 6 and leaves a diff at 2 alone.
  EXPECT_EQ(advance_target(9, 4), 3u);
  EXPECT_EQ(advance_target(2, 7), 2u);
  // Zero must not hold anything back: taking one from it would wrap around in an unsigned number.
  EXPECT_EQ(advance_target(9, 0), 9u);
}

// ------------------------------------------------------------------ the service and live connections

class RevocationServiceTest : public ::testing::Test {
 protected:
  // Fields not named here take their defaults. As a Grom Peer the tasks send no requests of their
  // own.
  RevocationServiceConfig config(std::shared_ptr<channels::ChannelRepo> repo = nullptr) {
    return RevocationServiceConfig{.executor = utils::TaskExecutor(vt.handle()),
                                   .app_id = "app",
                                   .local_peer = key_of(1),
                                   .channel_repo = repo,
                                   .role = RevocationRole::GromPeer};
  }
  time::VirtualTime vt;
};

TEST_F(RevocationServiceTest, ANewerChannelFromTheSameSideReplacesTheOlder) {
  auto service = RevocationService::start(config(), std::make_shared<MemoryStorage>(), std::nullopt);
  auto [first, first_far] = channel_with_far_end(identity_of(key_of(9)), 27);
  auto [second, second_far] = channel_with_far_end(identity_of(key_of(9)), 27);
  auto [other, other_far] = channel_with_far_end(identity_of(key_of(8)), 27);
  service->channel_opened(std::move(first));
  vt.run_until_idle();
  EXPECT_EQ(service->peer_task_count(), 1u);
  service->channel_opened(std::move(second));
  service->channel_opened(std::move(other));
  vt.run_until_idle();
  // Three channels were opened but two tasks remain: the second channel took the place of the
  // first, and the one from another key stands beside it.
  EXPECT_EQ(service->peer_task_count(), 2u);
  EXPECT_TRUE(first_far.close_notices.try_recv().has_value());  // the replaced channel was let go
  EXPECT_FALSE(second_far.close_notices.try_recv().has_value());
  vt.run(service->shutdown());
  EXPECT_EQ(service->peer_task_count(), 0u);
  // After shutdown a channel is dropped at once.
  auto [late, late_far] = channel_with_far_end(identity_of(key_of(7)), 27);
  service->channel_opened(std::move(late));
  EXPECT_TRUE(late_far.close_notices.try_recv().has_value());
  // Sending after shutdown reports false instead of waiting for a service that no longer reads.
  EXPECT_FALSE(vt.run(service->send(Propagate{})));
}

TEST_F(RevocationServiceTest, LiveConnectionsThatARevocationMatchesAreDropped) {
  auto repo = channels::ChannelRepo::create(utils::TaskExecutor(vt.handle()));
  // Keeps the receiving ends alive, so the connections stay open for as long as the test runs.
  std::vector<runtime::mpsc::Receiver<channels::RepoRequest>> queues;
  auto connect = [&](std::uint8_t n, std::optional<std::string> user) {
    auto [tx, rx] = runtime::mpsc::channel<channels::RepoRequest>(1);
    queues.push_back(std::move(rx));
    auto identity = identity_of(key_of(n));
    // Takes a copy of the fields, so that the user id can be set or left out before a new identity
    // is made from them.
    auth::identity_data::IdentityDataFields f = *identity.operator->();
    f.user_id = std::move(user);
    vt.run(repo->add_peer(key_of(n), std::move(tx), auth::identity_data::IdentityData(std::move(f))));
  };
  connect(2, "alice");
  connect(3, "bob");
  connect(4, std::nullopt);
  auto with_filter = [](std::string id, std::string filter) {
    return ar::RevocationEntry{std::move(id), std::move(filter), "r", ar::testing::at(kT0), 1};
  };
  auto cfg = config(repo);
  struct Case {
    std::vector<ar::RevocationEntry> entries;
    std::uint64_t aborted;
    std::size_t left;
  };
  // The cases share one repo and must run in this order, as each starts with the connections the
  // previous one left. In the third, the filter that does not parse is passed over without
  // stopping the rest, and two entries matching bob count one dropped connection. The last drops
  // the connection without a user id, and alice remains.
  const std::vector<Case> cases = {
      {{}, 0, 3},
      {{with_filter("x", "userID = 'nobody'")}, 0, 3},
      {{with_filter("bad", "userID ="), with_filter("bob", "userID = 'bob'"), with_filter("bob2", "userID = 'bob'")}, 1, 2},
      {{with_filter("bad", "userID =")}, 0, 2},
      {{with_filter("missing", "userID IS MISSING")}, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vt.run(check_revocations_against_connections(cfg, c.entries)), c.aborted);
    EXPECT_EQ(vt.run(repo->peer_identities()).size(), c.left);
  }
  vt.run(repo->shutdown());
}

}  // namespace peer_task_test
}  // namespace zelto::peer::revocation
