/*
 * Exercises claiming and cleanup of the fetch queue on a component opened by a test environment,
 * checking which attachments are handed out, which stay queued and which are marked in flight. A
 * test fills the store through `put`, asks through `dequeue` or a spawned task, then reads the
 * queue and the in-flight marks back in fresh read transactions, so it judges committed state.
 * Captured log events reveal steps that leave no other trace, such as the outcome of a claim
 * attempt. Spawned tasks are driven by settling the environment. Some tests release the component,
 * close the environment and open it again to start from other conditions.
 */
#include "peer/attachments/queue/fetch_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/model/model_test_support.h"

namespace zelto::peer::attachments::queue {
namespace {

using testing::attachment_id;

// What the queue holds now, in key order: (class, id).
struct Queued {
  std::uint8_t priority_class;
  types::AttachmentId id;
  friend bool operator==(const Queued&, const Queued&) = default;
};

class FetchQueueTest : public ::testing::Test {
 protected:
  FetchQueueTest() { a = env.open(); }

  // Dereferences `a`, so it must not be called between `a.reset()` and the next `env.open()`.
  AttachmentMetadata& meta() { return a->metadata(); }

  // Writes the records and queue entries in one transaction. `len` 0 with `complete` false means
  // no record at all.
  struct Setup {
    std::string name;
    // Plays no part when `record` is false.
    std::uint64_t len = 10;
    bool complete = false;
    bool host = false;  // queued in the host class, else in the background class
    // This flag alone decides whether a record is saved. False leaves a queue entry whose
    // attachment has no record, as after a garbage collection.
    bool record = true;
  };
  void put(const std::vector<Setup>& items) {
    // The closure is a temporary that captures by reference, so the task has to end within this
    // call to `run`. Checks inside are EXPECT, not ASSERT: ASSERT expands to a plain `return`,
    // which a coroutine does not allow.
    env.run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await meta().write_transaction());
      for (const auto& s : items) {
        const auto id = attachment_id(s.name);
        if (s.record) {
          const Attachment record = s.complete ? Attachment::complete(s.len) : Attachment(s.len);
          EXPECT_TRUE((co_await meta().save_attachment(*txn, id, record)).has_value());
        }
        // Keys are stamped in call order, so within a class the order of `items` becomes the order
        // of the queue.
        if (s.host) {
          EXPECT_TRUE((co_await meta().prioritize(*txn, id)).has_value());
        } else {
          EXPECT_TRUE((co_await meta().enqueue(*txn, id)).has_value());
        }
      }
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
  }

  std::vector<Queued> queued() {
    return env.run([&]() -> runtime::Task<std::vector<Queued>> {
      std::vector<Queued> out;
      auto txn = std::move(*co_await meta().read_transaction());
      // The `true` asks for background entries as well, whatever `attachments_auto_fetch` says, so
      // tests also see entries that a claim would not consider.
      auto stream = co_await meta().queue_stream(*txn, std::nullopt, true);
      for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        EXPECT_TRUE(item->has_value());
        if (!*item) break;
        out.push_back(Queued{(*item)->key.priority_class(), (*item)->id});
      }
      co_return out;
    }());
  }

  bool inflight(const std::string& name) {
    return env.run([&]() -> runtime::Task<bool> {
      auto txn = std::move(*co_await meta().read_transaction());
      auto r = co_await meta().is_inflight(*txn, attachment_id(name));
      // A failed read is reported as not in flight.
      co_return r.value_or(false);
    }());
  }

  // The id handed out (its handle released at once), none, or the error's text.
  std::optional<types::AttachmentId> dequeue(const MayFetch& may_fetch = [](const types::AttachmentId&) { return true; }) {
    // The ask ends inside this call, so the default `may_fetch`, a temporary of the caller's
    // expression, outlives the coroutine that refers to it. A failed ask records a test failure
    // and then also comes back as none.
    auto got = env.run(dequeue_incomplete(*a, may_fetch));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got || !*got) return std::nullopt;
    EXPECT_FALSE((*got)->attachment().is_complete());
    // Returning destroys the handle but not the claim: the id stays in flight, so a later ask does
    // not hand it out again.
    return (*got)->id();
  }

  // One text per claim attempt, in order, taken from the debug events of `dequeue_next`. Message
  // and field name are matched literally, so rewording that log line would empty the result.
  std::vector<std::string> dequeue_statuses() const {
    std::vector<std::string> out;
    for (const auto& e : sink->events()) {
      if (e.message != "Dequeuing item") continue;
      for (const auto& f : e.fields) {
        if (f.name != "status") continue;
        if (const auto* text = std::get_if<std::string>(&f.value)) out.push_back(*text);
      }
    }
    return out;
  }

  // Declaration order matters. The sink is in place before the environment exists, so events
  // logged while the component opens are captured too, and destruction runs in reverse, so `a`
  // lets go of the component before `env` goes away.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
  testing::ComponentEnv env;
  std::shared_ptr<Attachments> a;
};

TEST_F(FetchQueueTest, HostRequestsComeFirstAndBackgroundOnesOnlyWithAutoFetch) {
  struct Case {
    bool auto_fetch;
    std::vector<std::string> handed_out;
  };
  // `c` is put last yet comes first, because class 0 sorts ahead of 255. With auto-fetch off the
  // second ask already returns none; with it on, `a` and `b` follow in the order they were put.
  const Case cases[] = {{false, {"c"}}, {true, {"c", "a", "b"}}};
  for (const auto& c : cases) {
    // Entries and claims of the previous case would carry over in the store, so the component is
    // released and the environment closed before its directory is emptied.
    a.reset();
    env.close();
    std::filesystem::remove_all(env.directory());
    std::filesystem::create_directories(env.directory());
    ASSERT_TRUE(env.params().set<bool>("attachments_auto_fetch", c.auto_fetch).has_value());
    a = env.open();
    put({{.name = "a"}, {.name = "b"}, {.name = "c", .host = true}});
    std::vector<std::string> got;
    // Five rounds for three entries: an empty answer should end the loop, and an id handed out
    // twice would show up in `got`.
    for (int i = 0; i < 5; ++i) {
      auto id = dequeue();
      if (!id) break;
      for (const auto* n : {"a", "b", "c"}) {
        if (*id == attachment_id(n)) got.push_back(n);
      }
    }
    EXPECT_EQ(got, c.handed_out) << c.auto_fetch;
    for (const auto& n : c.handed_out) EXPECT_TRUE(inflight(n)) << n;
  }
}

TEST_F(FetchQueueTest, EntriesThePeerCannotServeAreSkippedAndStayQueued) {
  // The template overload needs no more than an `expired` flag in the map's values and a
  // `may_contain` on the remote, so these local types are enough.
  struct Backoff {
    bool expired = false;
  };
  struct Remote {
    std::set<types::AttachmentId> held;
    bool may_contain(const types::AttachmentId& id) const { return held.contains(id); }
  };
  put({{.name = "backed-off", .host = true},
       {.name = "not-there", .host = true},
       {.name = "expired", .host = true},
       {.name = "next", .host = true}});
  // `backed-off` is refused although the remote holds it, since its back-off still runs.
  // `not-there` has no back-off but fails `may_contain`. `expired` passes both checks, as does
  // `next`, which has no back-off entry.
  std::map<types::AttachmentId, Backoff> backoffs{{attachment_id("backed-off"), Backoff{false}},
                                                  {attachment_id("expired"), Backoff{true}}};
  Remote remote{{attachment_id("backed-off"), attachment_id("expired"), attachment_id("next")}};

  auto first = env.run(dequeue_incomplete(*a, backoffs, remote));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->id(), attachment_id("expired"));
  first->reset();
  auto second = env.run(dequeue_incomplete(*a, backoffs, remote));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->id(), attachment_id("next"));
  second->reset();
  auto third = env.run(dequeue_incomplete(*a, backoffs, remote));
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());
  EXPECT_EQ(queued(), (std::vector<Queued>{{0, attachment_id("backed-off")}, {0, attachment_id("not-there")}}));
}

TEST_F(FetchQueueTest, TwoPeersAskingForTheOneQueuedAttachmentGetItOnce) {
  put({{.name = "only", .host = true}});
  // `dequeue_incomplete` takes the predicate by reference and keeps using it after suspending, so
  // it has to be a named object that outlives both tasks, not a temporary in the `spawn` call.
  MayFetch any = [](const types::AttachmentId&) { return true; };
  auto one = env.vt().spawn("one", dequeue_incomplete(*a, any));
  auto two = env.vt().spawn("two", dequeue_incomplete(*a, any));
  env.settle();
  ASSERT_TRUE(one.is_finished() && two.is_finished());
  auto r1 = one.blocking_join();
  auto r2 = two.blocking_join();
  ASSERT_TRUE(r1 && r1->has_value() && r2 && r2->has_value());
  // Which task wins is left open. The loser must end with an empty answer rather than an error, so
  // both results are checked for success before the handles are counted.
  const int given = (r1->value().has_value() ? 1 : 0) + (r2->value().has_value() ? 1 : 0);
  EXPECT_EQ(given, 1);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(inflight("only"));
}

TEST_F(FetchQueueTest, ASecondEntryOfAClaimedAttachmentIsDroppedNotHandedOut) {
  ASSERT_TRUE(env.params().set<bool>("attachments_auto_fetch", true).has_value());
  put({{.name = "x"}});
  ASSERT_EQ(dequeue(), attachment_id("x"));
  // `x` is still in flight, so this adds a host entry for an attachment that is already claimed.
  // Its record is incomplete, so the scan offers it, and the claim then answers "already
  // inflight". That status counts as a removal, so the transaction commits and the entry
  // disappears although nothing is handed out.
  put({{.name = "x", .host = true}});
  EXPECT_EQ(dequeue(), std::nullopt);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(inflight("x"));
  EXPECT_EQ(dequeue_statuses(), (std::vector<std::string>{"success", "already inflight"}));
}

TEST_F(FetchQueueTest, CompleteAndCollectedAttachmentsAreNotHandedOut) {
  // Both unwanted entries sort ahead of `wanted`, so the scan has to step over a complete record
  // and a missing one before it finds a candidate.
  put({{.name = "done", .complete = true, .host = true},
       {.name = "gone", .host = true, .record = false},
       {.name = "wanted", .host = true}});
  EXPECT_EQ(dequeue(), attachment_id("wanted"));
  EXPECT_EQ(dequeue(), std::nullopt);
  // The scan passes over them; the cleanup removes them.
  EXPECT_EQ(queued(), (std::vector<Queued>{{0, attachment_id("done")}, {0, attachment_id("gone")}}));
}

TEST_F(FetchQueueTest, AnAttachmentInUseIsLeftQueuedAndTheNextOneClaimed) {
  put({{.name = "busy", .host = true}, {.name = "free", .host = true}});
  // Somebody holds the first exclusively (as the host's creation would).
  auto held = env.run([&]() -> runtime::Task<MaybeCompleteHandle> {
    auto txn = std::move(*co_await meta().read_transaction());
    auto h = co_await a->entries().get_incomplete_attachment_handle(meta(), *txn, attachment_id("busy"));
    co_return std::move(*h);
  }());
  ASSERT_FALSE(held.is_complete());
  // `busy` is tried first: its entry is taken, the exclusive handle is refused, and because the
  // stored record is incomplete the entry goes back under its old key. The scan resumes after that
  // key, so it reaches `free` instead of meeting `busy` again. Since `free` is claimed, the ask
  // returns without waiting for the holder.
  EXPECT_EQ(dequeue(), attachment_id("free"));
  EXPECT_EQ(queued(), (std::vector<Queued>{{0, attachment_id("busy")}}));
  EXPECT_FALSE(inflight("busy"));
  { auto released = std::move(held); }
  EXPECT_EQ(dequeue(), attachment_id("busy"));
}

TEST_F(FetchQueueTest, AClaimThatFindsItsOnlyAttachmentHeldWaitsForTheHolder) {
  // Nobody signals the queue when a holder lets go: an ask that gave up here would leave its
  // peer waiting for a change that never comes.
  put({{.name = "held", .host = true}});
  // Either kind of handle blocks the exclusive one that a claim needs, so both must lead to the
  // same wait.
  for (const bool shared : {true, false}) {
    // A host's request holds a shared handle, a writer the exclusive one.
    std::optional<AttachmentHandle> reader;
    std::optional<MaybeCompleteHandle> writer;
    env.run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await meta().read_transaction());
      if (shared) {
        reader = std::move(*co_await a->entries().get_attachment_handle(meta(), *txn, attachment_id("held")));
      } else {
        writer.emplace(std::move(*co_await a->entries().get_incomplete_attachment_handle(meta(), *txn,
                                                                                        attachment_id("held"))));
      }
    }());
    ASSERT_TRUE(reader.has_value() || writer.has_value());
    MayFetch any = [](const types::AttachmentId&) { return true; };
    auto asking = env.vt().spawn("ask", dequeue_incomplete(*a, any));
    env.settle();
    // The ask is suspended on the entry's write lock. It has already undone its claim and ended
    // the transaction, which is why `held` is not in flight while it waits.
    EXPECT_FALSE(asking.is_finished()) << shared;
    EXPECT_FALSE(inflight("held")) << shared;
    // One of the two is empty in each round, and resetting an empty optional does nothing. Once
    // the real holder is gone, the ask gets the lock, drops it and starts over with a new scan.
    reader.reset();
    writer.reset();
    env.settle();
    ASSERT_TRUE(asking.is_finished()) << shared;
    auto got = asking.blocking_join();
    ASSERT_TRUE(got && got->has_value()) << shared;
    std::optional<AttachmentHandle> claimed = std::move(got->value());
    ASSERT_TRUE(claimed.has_value()) << shared;
    EXPECT_EQ(claimed->id(), attachment_id("held"));
    claimed.reset();
    EXPECT_TRUE(inflight("held"));
    EXPECT_TRUE(queued().empty());
    // Back on the queue for the next case.
    auto back = env.run(a->return_to_queue_if_incomplete(attachment_id("held")));
    ASSERT_TRUE(back.has_value() && *back);
  }
}

TEST_F(FetchQueueTest, AHeldAttachmentIsJudgedByItsStoredRecordWithoutWaiting) {
  put({{.name = "read", .host = true}});
  // A transfer holds the entry (as the host's creation would) while the stored record became
  // complete behind the cached one.
  auto held = env.run([&]() -> runtime::Task<MaybeCompleteHandle> {
    auto txn = std::move(*co_await meta().read_transaction());
    auto h = co_await a->entries().get_incomplete_attachment_handle(meta(), *txn, attachment_id("read"));
    co_return std::move(*h);
  }());
  // Saves the complete record directly in the metadata, past the held handle, and adds a second
  // entry for the same id in the background class. Hence two entries are expected below. `held`
  // lives until the end of the test, so an ask that waited for it could not return.
  put({{.name = "read", .complete = true}});
  // Complete in the store: passed over, and left for the cleanup.
  EXPECT_EQ(dequeue(), std::nullopt);
  EXPECT_EQ(queued(), (std::vector<Queued>{{0, attachment_id("read")}, {255, attachment_id("read")}}));
  EXPECT_FALSE(inflight("read"));
}

TEST_F(FetchQueueTest, CleanupRemovesWhatNeedsNoFetchInBatches) {
  for (std::uint64_t batch : {1u, 2u, 50u}) {
    a.reset();
    env.close();
    std::filesystem::remove_all(env.directory());
    std::filesystem::create_directories(env.directory());
    ASSERT_TRUE(env.params().set<std::uint64_t>("attachments_clean_queue_max_batch_size", batch).has_value());
    a = env.open();
    put({{.name = "claimed", .host = true}});
    ASSERT_EQ(dequeue(), attachment_id("claimed"));
    put({{.name = "done", .complete = true},
         {.name = "gone", .record = false},
         {.name = "claimed"},
         {.name = "waiting"},
         {.name = "done-host", .complete = true, .host = true}});
    // In key order the queue is `done-host`, `done`, `gone`, `claimed`, `waiting`, and the first
    // four are stale. Batch size 1 removes them in four transactions, size 2 in two and size 50 in
    // one. In each case a last scan from the cursor finds just `waiting` and ends the pass.
    // `claimed` is incomplete but goes because it is in flight.
    auto removed = env.run(queue_cleanup_pass(*a));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(*removed, 4u) << batch;
    EXPECT_EQ(queued(), (std::vector<Queued>{{255, attachment_id("waiting")}})) << batch;
    // Cleanup deletes the surplus queue entry and leaves the claim itself alone.
    EXPECT_TRUE(inflight("claimed"));
  }
}

TEST_F(FetchQueueTest, CleanupTaskRunsAtStartOnSignalAndEndsWithItsComponent) {
  put({{.name = "done", .complete = true}});
  auto [signal, wake] = queue_cleanup_channel();
  // `a` is converted to a weak pointer, so the task does not keep the component alive and
  // `a.reset()` below can release it.
  auto task = env.vt().spawn("attachments_queue_cleanup", queue_cleanup(a, std::move(wake)));
  env.settle();
  EXPECT_TRUE(queued().empty());
  put({{.name = "done", .complete = true}});
  EXPECT_EQ(queued().size(), 1u);
  (void)signal.send(std::monostate{});
  env.settle();
  EXPECT_TRUE(queued().empty());
  // After a pass the task sleeps on `wake`; it does not end when the queue is empty.
  EXPECT_FALSE(task.is_finished());
  // Releasing the component does not wake the sleeping task. It notices the loss after the next
  // signal, when locking the weak pointer fails.
  a.reset();
  env.close();
  (void)signal.send(std::monostate{});
  env.settle();
  EXPECT_TRUE(task.is_finished());
  // The task also ends silently when `wake` closes or with a warning when a pass fails, so the
  // message is what shows that it ended for the lost component.
  bool logged = false;
  for (const auto& e : sink->events()) logged |= e.message == "Attachments is gone, stopping queue cleanup";
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace zelto::peer::attachments::queue

namespace zelto::peer::attachments::queue {
namespace {

// A shared store that holds complete copies of the attachments named at construction.
class FakeShared final : public SharedBlobStore {
 public:
  explicit FakeShared(std::vector<types::AttachmentId> held) : held_(std::move(held)) {}
  std::string type_name() const override { return "FakeShared"; }
  runtime::Task<std::expected<std::optional<std::uint64_t>, blob_storage::BlobStoreError>> lookup(
      std::filesystem::path internal_path) const override {
    for (const auto& id : held_) {
      // Ids are compared through the internal path computed for them. The 10 equals the default
      // `len` in `Setup`, so the answer agrees with the records that `put` saves.
      if (Attachments::internal_attachment_path(id) == internal_path) co_return std::optional<std::uint64_t>(10);
    }
    co_return std::optional<std::uint64_t>();
  }

 private:
  std::vector<types::AttachmentId> held_;
};

TEST_F(FetchQueueTest, AnAttachmentTheSharedStoreCompletesIsNotHandedOut) {
  a.reset();
  env.close();
  a = env.open(std::make_shared<FakeShared>(std::vector<types::AttachmentId>{attachment_id("shared")}));
  put({{.name = "shared", .host = true}, {.name = "peer", .host = true}});
  // A single ask covers both entries. It claims `shared`, finds it completed from the shared
  // store, and tries the same candidate again; that entry is gone, so the scan moves on past its
  // key and claims `peer`.
  EXPECT_EQ(dequeue(), attachment_id("peer"));
  bool logged = false;
  for (const auto& e : sink->events()) logged |= e.message == "Dequeued item completed by shared backend";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(queued().empty());
  EXPECT_FALSE(inflight("shared"));
  // Read from the metadata rather than through a handle, to show that the completion was stored. A
  // failed read turns into a missing record and fails the assertion below.
  auto record = env.run([&]() -> runtime::Task<std::optional<Attachment>> {
    auto txn = std::move(*co_await meta().read_transaction());
    co_return (co_await meta().get_attachment(*txn, attachment_id("shared"))).value_or(std::nullopt);
  }());
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->is_complete());
}

}  // namespace
}  // namespace zelto::peer::attachments::queue
