#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer/attachments/entry/entry_test_support.h"
#include "peer/attachments/fetch/resolve.h"
#include "peer/attachments/fetch/resolve_callbacks.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"

namespace zelto::peer::attachments::fetch_test {

using runtime::Task;
using testing::attachment_id;
using testing::MetaStore;
using testing::must;
using testing::record;

// What one callback heard, in order: "completed", "progress 4/10", "deleted".
struct Heard {
  std::mutex mu;
  std::vector<std::string> events;

  ResolveCallback callback(std::shared_ptr<Heard> self) {
    return [self](AttachmentStatus status) {
      std::string text = status.is_deleted() ? "deleted"
                         : status.as_completed()
                             ? "completed"
                             : "progress " + std::to_string(status.as_progress()->held) + "/" +
                                   std::to_string(status.as_progress()->len);
      std::lock_guard lk(self->mu);
      self->events.push_back(std::move(text));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

std::shared_ptr<Heard> heard() { return std::make_shared<Heard>(); }

// The component's parts for the fetch operations, with a count of the queue-changed signals.
struct Fixture {
  MetaStore store;
  std::shared_ptr<EntryCache> cache = std::make_shared<EntryCache>([] { return std::uint64_t{6000}; });
  std::shared_ptr<ResolveCallbacks> callbacks = std::make_shared<ResolveCallbacks>();
  std::shared_ptr<std::atomic<int>> queue_changes = std::make_shared<std::atomic<int>>(0);

  FetchParts parts(CompleteFromShared complete = {}) const {
    return FetchParts{*cache, *store.meta, *callbacks, std::move(complete), [c = queue_changes] { ++*c; }};
  }

  Task<std::optional<std::uint64_t>> resolve(types::AttachmentId id, ResolveCallback callback) const {
    auto p = parts();
    auto resolving = resolve_attachment(p, std::move(id), std::move(callback));
    auto token = co_await std::move(resolving);
    co_return must(std::move(token), "resolve");
  }
  // A shared handle as a flush would give it to the notification.
  Task<AttachmentHandle> handle(types::AttachmentId id) const {
    auto txn = co_await store.read();
    auto asking = cache->get_attachment_handle(*store.meta, *txn, std::move(id));
    auto got = co_await std::move(asking);
    auto handle = must(std::move(got), "a shared handle");
    if (!handle) zelto::panic("a shared handle on a stored record");
    co_return std::move(*handle);
  }
  // Writes the record through the exclusive handle, as received data is written.
  Task<void> write_record(types::AttachmentId id, std::uint64_t len, std::uint64_t held) const {
    auto a = record(len, held);
    auto txn = co_await store.read();
    auto filling = cache->get_incomplete_attachment_handle(*store.meta, *txn, id);
    auto fill = must(co_await std::move(filling), "the handle to fill");
    txn.reset();
    auto* writer = fill.incomplete();
    if (writer == nullptr) zelto::panic("a record to fill");
    writer->mark_changed();
    writer->entry_mut().attachment = a;
    auto saving = store.save(id, a);
    co_await std::move(saving);
    writer->clear_dirty();
  }
};

Task<Fixture> fixture() {
  auto store = co_await MetaStore::make();
  co_return Fixture{std::move(store)};
}

TEST(ResolveAttachment, AnswersAtOnceWhenThereIsNothingToWaitFor) {
  struct Case {
    const char* name;
    std::optional<Attachment> stored;
    bool linked;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"complete", record(10, 10), true, {"completed"}},
      {"complete without links", record(10, 10), false, {"completed"}},
      {"unreferenced", record(10, 4), false, {"deleted"}},
      {"no record", std::nullopt, true, {}},
  };
  auto rt = runtime::testing::make_runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt.block_on([](const Case& c) -> Task<void> {
      auto f = co_await fixture();
      auto id = attachment_id(c.name);
      if (c.stored) {
        auto saving = f.store.save(id, *c.stored);
        co_await std::move(saving);
      }
      if (c.linked) co_await f.store.link(id);
      auto h = heard();
      auto resolving = f.resolve(id, h->callback(h));
      auto token = co_await std::move(resolving);
      EXPECT_FALSE(token.has_value());
      EXPECT_EQ(h->take(), c.heard);  // before resolve returned
      auto queue = co_await f.store.queue();
      EXPECT_TRUE(queue.empty());
      EXPECT_EQ(f.queue_changes->load(), 0);
    }(c));
  }
}

TEST(ResolveAttachment, RequestsShareOnePrioritisationAndHearEveryEventUntilCompletion) {
  auto rt = runtime::testing::make_runtime(2);
  rt.block_on([]() -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);
    auto a = heard();
    auto b = heard();
    auto resolving_a = f.resolve(id, a->callback(a));
    auto ta = co_await std::move(resolving_a);
    auto resolving_b = f.resolve(id, b->callback(b));
    auto tb = co_await std::move(resolving_b);
    EXPECT_TRUE(ta && tb);
    if (!ta || !tb) co_return;
    EXPECT_EQ(*tb, *ta + 1);
    auto queue = co_await f.store.queue();
    EXPECT_EQ(queue.size(), 1u);  // prioritised once, in the host class
    if (!queue.empty()) {
      EXPECT_EQ(queue[0].key.bytes()[0], 0);
    }
    EXPECT_EQ(f.queue_changes->load(), 1);

    auto partial = co_await f.handle(id);
    auto notifying = f.callbacks->notify_callbacks_progress(partial);
    co_await std::move(notifying);
    { auto released = std::move(partial); }
    co_await f.write_record(id, 10, 10);
    auto whole = co_await f.handle(id);
    for (int i = 0; i < 2; ++i) {  // a second completion path finds nobody left to tell
      auto completing = f.callbacks->notify_callbacks_progress(whole);
      co_await std::move(completing);
    }
    const std::vector<std::string> want = {"progress 4/10", "completed"};
    EXPECT_EQ(a->take(), want);
    EXPECT_EQ(b->take(), want);
    auto left = co_await f.callbacks->registered(id);
    EXPECT_EQ(left, 0u);
  }());
}

TEST(ResolveAttachment, RacingCompletionsTellEachCallbackOnce) {
  auto rt = runtime::testing::make_runtime(4);
  rt.block_on([](runtime::Handle rt) -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);
    std::vector<std::shared_ptr<Heard>> all;
    for (int i = 0; i < 8; ++i) {
      all.push_back(heard());
      auto resolving = f.resolve(id, all.back()->callback(all.back()));
      (void)co_await std::move(resolving);
    }
    co_await f.write_record(id, 10, 10);
    auto whole = co_await f.handle(id);
    std::vector<runtime::JoinHandle<void>> paths;
    for (int i = 0; i < 4; ++i) {
      paths.push_back(rt.spawn("complete", [](std::shared_ptr<ResolveCallbacks> callbacks,
                                             AttachmentHandle handle) -> Task<void> {
        auto completing = callbacks->notify_callbacks_progress(handle);
        co_await std::move(completing);
      }(f.callbacks, whole)));
    }
    for (auto& p : paths) (void)co_await p.join();
    for (auto& h : all) EXPECT_EQ(h->take(), std::vector<std::string>{"completed"});
  }(rt.handle()));
}

TEST(ResolveAttachment, CancellationEndsARegistrationAndUnissuedTokensAreRefused) {
  auto rt = runtime::testing::make_runtime(2);
  rt.block_on([]() -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    auto other = attachment_id("other");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);

    const auto next = f.callbacks->next_token();
    for (auto token : {next, next + 1, std::uint64_t{1} << 63}) {
      auto refused = f.callbacks->cancel_resolve(id, token);
      EXPECT_FALSE(refused.has_value());
      if (!refused) {
        EXPECT_EQ(refused.error().kind(), AttachmentPeerError::Kind::TokenNeverIssued);
        EXPECT_EQ(refused.error().message(), "Token `" + std::to_string(token) + "` was never issued");
      }
    }

    auto cancelled = heard();
    auto resolving = f.resolve(id, cancelled->callback(cancelled));
    auto token = co_await std::move(resolving);
    EXPECT_TRUE(token.has_value());
    if (!token) co_return;
    // Twice, and under another id: never an error.
    EXPECT_TRUE(f.callbacks->cancel_resolve(id, *token).has_value());
    EXPECT_TRUE(f.callbacks->cancel_resolve(id, *token).has_value());
    EXPECT_TRUE(f.callbacks->cancel_resolve(other, *token).has_value());

    // The id's entry stays: a new request registers without prioritising again, and the queue
    // entry of the first request is still there.
    auto later = heard();
    auto resolving_later = f.resolve(id, later->callback(later));
    auto later_token = co_await std::move(resolving_later);
    EXPECT_TRUE(later_token.has_value() && *later_token == *token + 1);
    auto queue = co_await f.store.queue();
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(f.queue_changes->load(), 1);

    auto partial = co_await f.handle(id);
    auto notifying = f.callbacks->notify_callbacks_progress(partial);
    co_await std::move(notifying);
    auto deleting = f.callbacks->notify_callbacks_deleted(id);
    co_await std::move(deleting);
    EXPECT_EQ(cancelled->take(), std::vector<std::string>{});
    EXPECT_EQ(later->take(), (std::vector<std::string>{"progress 4/10", "deleted"}));
  }());
}

// The host's callbacks run without the registry's lock: one may cancel its own token or wait
// while others register and cancel.
TEST(ResolveCallbacks, HostCallbacksRunOutsideTheRegistryLock) {
  auto rt = runtime::testing::make_runtime(2);
  rt.block_on([](runtime::Handle rt) -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);

    // A callback that cancels itself at its first event.
    auto self_token = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto callbacks = f.callbacks;
    auto resolving = f.resolve(id, [callbacks, id, self_token, calls](AttachmentStatus) {
      ++*calls;
      (void)callbacks->cancel_resolve(id, self_token->load());
    });
    auto token = co_await std::move(resolving);
    EXPECT_TRUE(token.has_value());
    if (!token) co_return;
    self_token->store(*token);

    // A callback that blocks until the test lets it go.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto resolving_blocker = f.resolve(id, [entered, released](AttachmentStatus) mutable {
      if (entered) {
        entered->set_value();
        entered.reset();
        (void)released.wait_for(std::chrono::seconds(10));
      }
    });
    auto blocker = co_await std::move(resolving_blocker);
    EXPECT_TRUE(blocker.has_value());
    auto entered_future = entered->get_future();

    auto partial = co_await f.handle(id);
    auto notifying = rt.spawn("notify", [](std::shared_ptr<ResolveCallbacks> callbacks,
                                           AttachmentHandle handle) -> Task<void> {
      auto notifying = callbacks->notify_callbacks_progress(handle);
      co_await std::move(notifying);
    }(f.callbacks, partial));
    const bool in_callback =
        runtime::block_in_place([&] { return entered_future.wait_for(std::chrono::seconds(10)); }) ==
        std::future_status::ready;
    EXPECT_TRUE(in_callback);

    // Meanwhile the registry serves everybody else.
    auto newcomer = heard();
    const auto newcomer_token = f.callbacks->issue_token();
    {
      auto locking = f.callbacks->lock();
      auto locked = co_await std::move(locking);
      locked.insert(id, newcomer_token, newcomer->callback(newcomer));
    }
    EXPECT_TRUE(f.callbacks->cancel_resolve(id, newcomer_token).has_value());
    release->set_value();
    (void)co_await notifying.join();

    EXPECT_EQ(calls->load(), 1);
    auto again = f.callbacks->notify_callbacks_progress(partial);
    co_await std::move(again);
    EXPECT_EQ(calls->load(), 1);  // cancelled itself
    EXPECT_EQ(newcomer->take(), std::vector<std::string>{});
    auto left = co_await f.callbacks->registered(id);
    EXPECT_EQ(left, 1u);  // the blocker
  }(rt.handle()));
}

// A transfer that holds the entry and waits for the write transaction to save, beside a request
// that has the write transaction and wants the entry: neither waits for the other while holding
// what the other needs.
TEST(ResolveAttachment, NeverWaitsForTheEntryWhileHoldingTheWriteTransaction) {
  auto rt = runtime::testing::make_runtime(2);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.handle().spawn("test", [](runtime::Handle rt, std::shared_ptr<std::atomic<bool>> done) -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);
    for (int round = 0; round < 20; ++round) {
      auto transfer = rt.spawn("transfer", [](Fixture f, types::AttachmentId id, int round) -> Task<void> {
        auto txn = co_await f.store.read();
        auto filling = f.cache->get_incomplete_attachment_handle(*f.store.meta, *txn, id);
        auto fill = must(co_await std::move(filling), "the handle to fill");
        txn.reset();
        auto* writer = fill.incomplete();
        if (writer == nullptr) co_return;
        co_await runtime::yield();
        writer->mark_changed();
        (void)writer->entry_mut().attachment->add_range(4 + static_cast<std::uint64_t>(round % 5), 1);
        auto a = *writer->attachment();
        auto saving = f.store.save(id, a);  // needs the write transaction
        co_await std::move(saving);
        writer->clear_dirty();
      }(f, id, round));
      auto h = heard();
      auto resolving = f.resolve(id, h->callback(h));
      auto token = co_await std::move(resolving);
      if (token) (void)f.callbacks->cancel_resolve(id, *token);
      (void)co_await transfer.join();
    }
    done->store(true);
  }(rt.handle(), done));
  for (int i = 0; i < 1000 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(task.is_finished()) << "a request and a transfer waited for each other";
  EXPECT_TRUE(task.blocking_join().has_value());
  EXPECT_TRUE(done->load());
}

TEST(ReturnToQueue, PutsBackOnlyWhatIsInFlight) {
  auto rt = runtime::testing::make_runtime(2);
  rt.block_on([]() -> Task<void> {
    auto f = co_await fixture();
    auto id = attachment_id("x");
    co_await f.store.save_record(id, 10, 4);
    co_await f.store.link(id);
    auto h = heard();
    auto resolving = f.resolve(id, h->callback(h));
    (void)co_await std::move(resolving);
    auto queue = co_await f.store.queue();
    EXPECT_EQ(queue.size(), 1u);
    if (queue.empty()) co_return;
    {
      auto opening = f.store.meta->write_transaction();
      auto txn = must(co_await std::move(opening), "write");
      auto taking = f.store.meta->dequeue(*txn, queue[0].key, id);
      (void)must(co_await std::move(taking), "dequeue");
      auto committing = txn->commit();
      EXPECT_TRUE((co_await std::move(committing)).has_value());
    }
    const auto before = f.queue_changes->load();
    auto local = types::PeerId{};
    std::function<void()> changed = [c = f.queue_changes] { ++*c; };
    auto returning = return_to_queue_if_incomplete(*f.store.meta, local, id, changed);
    EXPECT_TRUE(must(co_await std::move(returning), "return"));
    EXPECT_EQ(f.queue_changes->load(), before + 1);
    auto back = co_await f.store.queue();
    EXPECT_EQ(back.size(), 1u);
    if (!back.empty()) {
      EXPECT_EQ(back[0].key, queue[0].key);  // under the key it had
    }
    auto again = return_to_queue_if_incomplete(*f.store.meta, local, id, changed);
    EXPECT_FALSE(must(co_await std::move(again), "return"));
    EXPECT_EQ(f.queue_changes->load(), before + 1);
  }());
}

}  // namespace zelto::peer::attachments::fetch_test
