/*
 * Exercises the entry's versions, the handles, the cache and the status and transfer lookups
 * against a test metadata store. Many cases run a coroutine in virtual time; the sweep moves the
 * clock by hand, and one case runs writers and readers on a multi-threaded runtime. Records are
 * written record(len, held), so record(10, 4) is a partial one and record(10, 10) a complete one.
 * Several steps drop a handle on purpose before the next ask, because a task that waits for an
 * entry it still holds could wait on itself forever.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/entry/entry_test_support.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "time/virtual_time.h"

namespace zelto::peer::attachments::entry_test {

using runtime::Task;
using testing::attachment_id;
using testing::MetaStore;
using testing::must;
using testing::record;

// The sweep test counts on this value: its steps of 600 and 400 ms add up to exactly one time-out.
constexpr std::uint64_t kTimeoutMs = 1000;

// The cache can be neither copied nor moved; returning it by value works because the object is
// built in the caller's place.
EntryCache make_cache() {
  return EntryCache([] { return kTimeoutMs; });
}

// The counter is shared by the whole process, so the checks compare versions and name no exact
// number.
TEST(AttachmentEntry, VersionsAreNeverReusedAndAChangeOfACleanEntryTakesANewOne) {
  auto first = AttachmentEntry::make(std::nullopt, true);
  auto second = AttachmentEntry::make(record(10, 4), false);
  auto w1 = first->try_write();
  auto w2 = second->try_write();
  ASSERT_TRUE(w1 && w2);
  EXPECT_LT((**w1).version, (**w2).version);

  // Dirty already: the version stays.
  const auto dirty_version = (**w1).version;
  w1->get_mut().mark_changed();
  EXPECT_EQ((**w1).version, dirty_version);
  EXPECT_TRUE((**w1).dirty);

  // Clean: it becomes dirty under a version newer than every one before.
  const auto clean_version = (**w2).version;
  w2->get_mut().mark_changed();
  EXPECT_TRUE((**w2).dirty);
  EXPECT_GT((**w2).version, clean_version);
  EXPECT_GT(next_entry_version(), (**w2).version);
}

TEST(AttachmentEntry, UniqueOnlyWhileNothingElseRefersToIt) {
  auto entry = AttachmentEntry::make(std::nullopt, true);
  EXPECT_TRUE(AttachmentEntry::is_unique(entry));
  {
    auto handle = AttachmentHandleMut::try_new_non_blocking(attachment_id("a"), entry);
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(AttachmentEntry::is_unique(entry));  // the guard owns a reference
  }
  EXPECT_TRUE(AttachmentEntry::is_unique(entry));
}

// What each way of asking for a handle gives, by the entry's state.
TEST(AttachmentHandles, EachWayOfAskingByTheEntrysState) {
  enum class Shared { none, handle, exclusive };
  using State = HandleForFilling::State;
  // One row is one entry state with what each ask must give. Absent, partial and complete records
  // appear clean, and the dirty rows show that the mark outranks the record: "being changed" is
  // complete yet gives the exclusive handle.
  struct Case {
    const char* name;
    std::optional<Attachment> record;
    bool dirty;
    Shared try_new;
    State try_new_incomplete;
    bool maybe_complete;  // into_maybe_complete of the exclusive handle on it
    bool downgrades;      // the clean exclusive handle downgrades to a shared one
  };
  const std::vector<Case> cases = {
      {"new", std::nullopt, true, Shared::exclusive, State::Dirty, false, false},
      {"not stored", std::nullopt, false, Shared::none, State::Incomplete, false, false},
      {"incomplete", record(10, 4), false, Shared::handle, State::Incomplete, false, true},
      {"complete", record(10, 10), false, Shared::handle, State::Complete, true, true},
      {"empty and complete", record(0, 0), false, Shared::handle, State::Complete, true, true},
      {"being changed", record(10, 10), true, Shared::exclusive, State::Dirty, true, false},
  };
  time::VirtualTime vt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures nothing and gets the row as a parameter; the row belongs to the vector,
    // which outlives the run.
    vt.run([](const Case& c) -> Task<void> {
      auto id = attachment_id(c.name);
      auto entry = AttachmentEntry::make(c.record, c.dirty);

      auto asking = AttachmentHandle::try_new(entry, id);
      auto got = co_await std::move(asking);
      const auto shared = !got ? Shared::none
                          : std::holds_alternative<AttachmentHandle>(*got) ? Shared::handle
                                                                            : Shared::exclusive;
      EXPECT_EQ(shared, c.try_new);
      // A shared handle kept here would block the upgrade to the write lock that the next ask
      // waits for on a partial record.
      got.reset();

      {
        auto filling = AttachmentHandleMut::try_new_incomplete(entry, id);
        auto fill = co_await std::move(filling);
        EXPECT_EQ(fill.state, c.try_new_incomplete);
        EXPECT_EQ(std::holds_alternative<AttachmentHandle>(fill.handle), c.try_new_incomplete == State::Complete);
      }

      // The lock is free again: the non-blocking exclusive handle is granted at once.
      auto exclusive = AttachmentHandleMut::try_new_non_blocking(id, entry);
      EXPECT_TRUE(exclusive.has_value());
      // A failed check has to leave by co_return: the ASSERT macros use a plain return, which a
      // coroutine can't contain.
      if (!exclusive) co_return;
      // While it is held nobody else gets in without waiting.
      EXPECT_FALSE(AttachmentHandleMut::try_new_non_blocking(id, entry).has_value());
      EXPECT_TRUE(std::holds_alternative<AttachmentHandle::Busy>(AttachmentHandle::try_new_non_blocking(entry, id)));

      // Dirty rows stop here, because a downgrade of a dirty handle ends the process.
      if (!c.dirty) {
        auto maybe = std::move(*exclusive).into_maybe_complete();
        EXPECT_EQ(maybe.is_complete(), c.maybe_complete);
        // Only the clean absent and partial rows get here; the first downgrades to none, the
        // second to a shared handle. The complete rows were already downgraded inside
        // into_maybe_complete.
        if (auto* still = maybe.incomplete()) {
          auto down = std::move(*still).downgrade();
          EXPECT_EQ(down.has_value(), c.downgrades);
        }
      }
    }(c));
  }
}

// Counts read claims by trying the write lock: it stays refused until both the claim shared by
// handle and copy and the clone's own claim are gone.
TEST(AttachmentHandles, DowngradeGivesOneReadThatKeepsWritersOutAndClonesShareNothing) {
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto id = attachment_id("x");
    auto entry = AttachmentEntry::make(record(10, 10), false);
    auto exclusive = AttachmentHandleMut::try_new_non_blocking(id, entry);
    auto handle = std::move(*exclusive).downgrade();
    EXPECT_TRUE(handle.has_value());
    if (!handle) co_return;
    EXPECT_EQ(handle->id(), id);
    EXPECT_EQ(handle->attachment(), record(10, 10));
    auto clone = handle->clone_complete_handle();
    auto copy = *handle;  // one read claim shared by both copies
    handle.reset();
    // Resetting the first handle ends nothing, as the copy still holds the same claim.
    EXPECT_FALSE(AttachmentHandleMut::try_new_non_blocking(id, entry).has_value());
    { auto dropped = std::move(copy); }
    EXPECT_FALSE(AttachmentHandleMut::try_new_non_blocking(id, entry).has_value());
    { auto dropped = std::move(clone); }
    EXPECT_TRUE(AttachmentHandleMut::try_new_non_blocking(id, entry).has_value());
    co_return;
  }());
}

// Each statement runs in a child process, so the panic ends that one and the test goes on. The
// threadsafe style starts the test binary afresh for it instead of continuing from a bare fork.
TEST(AttachmentHandlesDeathTest, BrokenInvariantsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto id = attachment_id("x");
  EXPECT_DEATH(
      {
        auto entry = AttachmentEntry::make(record(10, 10), true);
        (void)std::move(*AttachmentHandleMut::try_new_non_blocking(id, entry)).downgrade();
      },
      "Downgrading a dirty handle");
  // The downgrade succeeds, since the entry is clean and has a record; the clone panics because
  // only 4 of 10 bytes are held. The text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        auto entry = AttachmentEntry::make(record(10, 4), false);
        auto handle = std::move(*AttachmentHandleMut::try_new_non_blocking(id, entry)).downgrade();
        (void)handle->clone_complete_handle();
      },
      "assertion failed: self.is_complete\\(\\)");
}

// Shows that one load serves both waiting readers. The store is changed from 4 to 8 held bytes
// after the load, so a reader that went to the store by itself would return 8 and fail.
TEST(EntryCache, ReadersQueuedOnADirtyEntryFindItLoadedByTheFirst) {
  time::VirtualTime vt;
  vt.run([](time::VirtualTime& vt) -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto id = attachment_id("x");
    co_await store.save_record(id, 10, 4);

    auto entry = cache.get_attachment_entry(id);
    auto first = AttachmentHandleMut::try_new_non_blocking(id, entry);
    std::vector<runtime::JoinHandle<std::optional<AttachmentHandle>>> readers;
    for (int i = 0; i < 2; ++i) {
      // The spawned coroutine outlives the closure made here, so it captures nothing and takes its
      // state as parameters. The store and the id are copied; the cache is a reference and stays
      // valid as the readers are joined before it goes.
      readers.push_back(vt.spawn("reader", [](const EntryCache& cache, MetaStore store,
                                             types::AttachmentId id) -> Task<std::optional<AttachmentHandle>> {
        auto txn = co_await store.read();
        auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
        auto got = co_await std::move(asking);
        co_return must(std::move(got), "a shared handle");
      }(cache, store, id)));
    }
    // Gives the readers a turn, in which they get as far as waiting for the entry.
    co_await runtime::yield();
    EXPECT_FALSE(readers[0].is_finished());

    // The first holder loads the record; the store changes afterwards, behind the cache's back.
    auto txn = co_await store.read();
    auto refreshing = EntryCache::refresh_handle(*store.meta, *first, *txn);
    must(co_await std::move(refreshing), "refresh");
    txn.reset();
    const auto version = first->version();
    co_await store.save_record(id, 10, 8);
    // The release lets the readers in one after another; each finds a clean entry and turns its
    // upgradable read into a plain one.
    first.reset();

    for (auto& reader : readers) {
      auto joined = co_await reader.join();
      EXPECT_TRUE(joined.has_value() && joined->has_value());
      if (!joined || !*joined) continue;
      EXPECT_EQ((*joined)->attachment(), record(10, 4));  // not read again
      EXPECT_EQ((*joined)->version(), version);
    }
  }(vt));
}

// Timeline in ms: all three entries expire at 1000; the lookup at 600 moves "used" to 1600. At
// 1000 the idle one goes and the held one stays, at its release it goes too, and at 1600 "used"
// follows. The comparison includes the instant itself, so an entry can go at exactly its expiry.
TEST(EntryCache, SweepDropsOnlyExpiredEntriesThatNobodyHolds) {
  time::VirtualTime vt;
  auto cache = make_cache();
  auto held_id = attachment_id("held");
  auto idle_id = attachment_id("idle");
  auto used_id = attachment_id("used");

  auto held_entry = cache.get_attachment_entry(held_id);
  auto holder = AttachmentHandleMut::try_new_non_blocking(held_id, held_entry);
  // Leaves the handle's guard as the only outside reference, so the test shows that a handle alone
  // keeps an entry.
  held_entry.reset();
  (void)cache.get_attachment_entry(idle_id);
  (void)cache.get_attachment_entry(used_id);
  EXPECT_EQ(cache.len(), 3u);

  vt.advance(std::chrono::milliseconds(600));
  (void)cache.get_attachment_entry(used_id);  // the expiry moves on
  cache.gc_handles();
  EXPECT_EQ(cache.len(), 3u);  // nothing expired yet

  vt.advance(std::chrono::milliseconds(400));  // the first two expire now
  cache.gc_handles();
  EXPECT_EQ(cache.len(), 2u);  // the held one survives its expiry

  holder.reset();
  cache.gc_handles();
  EXPECT_EQ(cache.len(), 1u);  // removed at the first sweep after its release

  vt.advance(std::chrono::milliseconds(600));
  cache.gc_handles();
  EXPECT_EQ(cache.len(), 0u);

  // Made anew: dirty, so its record is read again.
  auto again = cache.get_attachment_entry(used_id);
  auto write = again->try_write();
  ASSERT_TRUE(write.has_value());
  EXPECT_TRUE((**write).dirty);
  EXPECT_FALSE((**write).attachment.has_value());
}

TEST(EntryCache, NonBlockingAsksAnswerWhileATransferHoldsTheEntry) {
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto id = attachment_id("x");
    auto missing = attachment_id("missing");
    co_await store.save_record(id, 10, 4);
    auto txn = co_await store.read();

    // Only 4 of 10 bytes are held, so this gives the exclusive handle, which plays the transfer
    // until it is released below.
    auto filling = cache.get_incomplete_attachment_handle(*store.meta, *txn, id);
    auto transfer = must(co_await std::move(filling), "the handle to fill");
    EXPECT_FALSE(transfer.is_complete());

    auto asking = cache.attachment_exists_non_blocking(*store.meta, *txn, id);
    EXPECT_TRUE(must(co_await std::move(asking), "exists"));
    // No one holds this id's entry: it is new, gets loaded, and turns out to have no record.
    auto asking_missing = cache.attachment_exists_non_blocking(*store.meta, *txn, missing);
    EXPECT_FALSE(must(co_await std::move(asking_missing), "exists"));
    auto trying = cache.get_attachment_handle_mut_non_blocking(*store.meta, *txn, id);
    EXPECT_FALSE(must(co_await std::move(trying), "non-blocking").has_value());

    { auto released = std::move(transfer); }
    auto trying_again = cache.get_attachment_handle_mut_non_blocking(*store.meta, *txn, id);
    auto exclusive = must(co_await std::move(trying_again), "non-blocking");
    EXPECT_TRUE(exclusive.has_value() && exclusive->attachment() == record(10, 4));
  }());
}

// A cached absence is kept by the shared ask but checked again by the asks that fill or change.
// Two ids are used because the first refill would otherwise make the second ask find a loaded
// entry.
TEST(EntryCache, AnEntryFoundWithoutRecordIsReloadedByTheHandlesThatFill) {
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto by_fill = attachment_id("fill");
    auto by_mut = attachment_id("mut");
    auto txn = co_await store.read();
    for (const auto& id : {by_fill, by_mut}) {
      auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
      EXPECT_FALSE(must(co_await std::move(asking), "shared").has_value());
      auto filling = cache.get_incomplete_attachment_handle(*store.meta, *txn, id);
      auto fill = must(co_await std::move(filling), "fill");
      EXPECT_TRUE(fill.incomplete() != nullptr && !fill.incomplete()->attachment().has_value());
    }
    txn.reset();
    // Written without a handle (another writer).
    co_await store.save_record(by_fill, 10, 4);
    co_await store.save_record(by_mut, 10, 4);
    txn = co_await store.read();

    for (const auto& id : {by_fill, by_mut}) {
      auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
      EXPECT_FALSE(must(co_await std::move(asking), "shared").has_value());  // the cache still says none
    }
    auto filling = cache.get_incomplete_attachment_handle(*store.meta, *txn, by_fill);
    auto fill = must(co_await std::move(filling), "fill");
    EXPECT_TRUE(fill.incomplete() != nullptr && fill.incomplete()->attachment() == record(10, 4));
    auto trying = cache.get_attachment_handle_mut_non_blocking(*store.meta, *txn, by_mut);
    auto exclusive = must(co_await std::move(trying), "non-blocking");
    EXPECT_TRUE(exclusive.has_value() && exclusive->attachment() == record(10, 4));
    { auto released = std::move(fill); }
    // Both exclusive handles have to go before the loop, whose shared asks would otherwise wait
    // for this same task.
    exclusive.reset();
    for (const auto& id : {by_fill, by_mut}) {
      auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
      auto shared = must(co_await std::move(asking), "shared");
      EXPECT_TRUE(shared.has_value() && shared->attachment() == record(10, 4));
    }
  }());
}

TEST(EntryCache, AChangeLeftUnsavedIsReloadedByTheNextHolder) {
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto id = attachment_id("x");
    co_await store.save_record(id, 10, 4);
    auto txn = co_await store.read();
    std::uint64_t changed_version = 0;
    {
      auto filling = cache.get_incomplete_attachment_handle(*store.meta, *txn, id);
      auto fill = must(co_await std::move(filling), "fill");
      auto* writer = fill.incomplete();
      EXPECT_TRUE(writer != nullptr);
      if (writer == nullptr) co_return;
      // The mark has to come before the change; without it the dropped handle would leave the
      // changed record looking saved.
      writer->mark_changed();
      (void)writer->entry_mut().attachment->add_range(4, 4);
      changed_version = writer->version();
      // The save fails (or never happens): the handle goes while the entry is dirty.
    }
    auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
    auto shared = must(co_await std::move(asking), "shared");
    EXPECT_TRUE(shared.has_value());
    if (!shared) co_return;
    EXPECT_EQ(shared->attachment(), record(10, 4));
    EXPECT_EQ(shared->version(), changed_version);  // a dirty entry keeps its version when reloaded
  }());
}

TEST(EntryCache, ARecordThatCannotBeReadFailsTheHandleAndLeavesTheEntryDirty) {
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto id = attachment_id("x");
    co_await store.save_corrupt(id);
    auto txn = co_await store.read();
    for (int i = 0; i < 2; ++i) {  // the failure is not cached
      auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
      auto failed = co_await std::move(asking);
      EXPECT_FALSE(failed.has_value());
      if (!failed) {
        EXPECT_EQ(failed.error().message(), "Failed to get attachment metadata for attachment ID (" + id.to_string() + ")");
      }
      auto entry = cache.get_attachment_entry(id);
      // The lock is free only because the failed ask dropped its exclusive handle; this guard in
      // turn goes at the end of the pass, before the next ask.
      auto write = entry->try_write();
      EXPECT_TRUE(write && (**write).dirty);  // released, and still to be loaded
    }
    txn.reset();
    // Once a readable record replaces the bad one, the same dirty entry loads it without any reset
    // of the cache.
    co_await store.save_record(id, 10, 4);
    txn = co_await store.read();
    auto asking = cache.get_attachment_handle(*store.meta, *txn, id);
    auto handle = must(co_await std::move(asking), "shared");
    EXPECT_TRUE(handle && handle->attachment() == record(10, 4));
  }());
}

// Writers that save, writers that give up half-way and readers, all at once on several threads:
// a reader never sees a change that was not saved being taken back, nor a dirty record.
TEST(EntryCache, ConcurrentWritersAndReadersKeepTheDirtyProtocol) {
  auto rt = runtime::testing::make_runtime(4);
  rt.block_on([](runtime::Handle rt) -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = std::make_shared<EntryCache>([] { return kTimeoutMs; });
    auto id = attachment_id("x");
    // Eight tasks of 50 steps each give 400 offsets, but only the odd tasks write, each in its own
    // 50: task 1 covers 50 to 99, task 7 covers 350 to 399. The record therefore can't become
    // complete.
    constexpr std::uint64_t kLen = 400;
    co_await store.save_record(id, kLen, 0);
    // Set from several threads, hence atomic; what the readers find is gathered in one flag and
    // judged after the join.
    auto broken = std::make_shared<std::atomic<bool>>(false);
    std::vector<runtime::JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.push_back(rt.spawn("churn", [](MetaStore store, std::shared_ptr<EntryCache> cache, types::AttachmentId id,
                                           int t, std::shared_ptr<std::atomic<bool>> broken) -> Task<void> {
        std::uint64_t last_held = 0;
        std::uint64_t last_version = 0;
        for (int k = 0; k < 50; ++k) {
          auto txn = co_await store.read();
          if (t % 2 == 0) {  // a reader
            auto asking = cache->get_attachment_handle(*store.meta, *txn, id);
            auto got = must(co_await std::move(asking), "shared");
            if (!got || got->is_dirty()) *broken = true;
            if (got) {
              // A record only grows once saved; a version seen once is never seen older.
              if (got->attachment().valid_len() < last_held || got->version() < last_version) *broken = true;
              last_held = got->attachment().valid_len();
              last_version = got->version();
            }
            // The handle and its read claim are still held across this yield, so writers have to
            // wait for a reader in mid-use.
            co_await runtime::yield();
            continue;
          }
          auto filling = cache->get_incomplete_attachment_handle(*store.meta, *txn, id);
          auto fill = must(co_await std::move(filling), "fill");
          txn.reset();
          auto* writer = fill.incomplete();
          if (writer == nullptr) continue;  // complete already
          writer->mark_changed();
          (void)writer->entry_mut().attachment->add_range(static_cast<std::uint64_t>(t * 50 + k), 1);
          // The entry is changed but unsaved at this point, and the exclusive handle keeps the
          // others out while they get a turn.
          co_await runtime::yield();
          if (k % 3 == 0) continue;  // gives up before saving: the entry stays dirty
          auto a = *writer->attachment();
          auto saving = store.save(id, a);
          co_await std::move(saving);
          // Cleared only after the save has ended; any earlier, a handle dropped during the save
          // would leave an unsaved record marked clean.
          writer->clear_dirty();
        }
      }(store, cache, id, t, broken)));
    }
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      EXPECT_TRUE(joined.has_value());
    }
    EXPECT_FALSE(broken->load());
    // What the cache holds is what was saved.
    auto txn = co_await store.read();
    auto stored = must(co_await store.meta->get_attachment(*txn, id), "stored");
    auto asking = cache->get_attachment_handle(*store.meta, *txn, id);
    // If the last writer gave up, the entry is dirty and this ask reloads it, so the comparison
    // holds in either case.
    auto cached = must(co_await std::move(asking), "shared");
    EXPECT_TRUE(stored && cached && cached->attachment() == *stored);
  }(rt.handle()));
}

TEST(AttachmentStatus, StatusAndTransferHandleByRecord) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  time::VirtualTime vt;
  vt.run([]() -> Task<void> {
    auto store = co_await MetaStore::make();
    auto cache = make_cache();
    auto none = attachment_id("none");
    auto partial = attachment_id("partial");
    auto complete = attachment_id("complete");
    co_await store.save_record(partial, 10, 4);
    co_await store.save_record(complete, 10, 10);

    auto asking_none = get_attachment_status(cache, *store.meta, none);
    EXPECT_FALSE(must(co_await std::move(asking_none), "status").has_value());
    auto asking_partial = get_attachment_status(cache, *store.meta, partial);
    auto progress = must(co_await std::move(asking_partial), "status");
    EXPECT_TRUE(progress && progress->as_progress() && progress->as_progress()->held == 4 &&
                progress->as_progress()->len == 10);
    auto asking_complete = get_attachment_status(cache, *store.meta, complete);
    auto completed = must(co_await std::move(asking_complete), "status");
    EXPECT_TRUE(completed && completed->as_completed() && completed->as_completed()->handle.id() == complete);
    completed.reset();

    // Plays a shared store that has nothing: the handle comes back exclusive and unchanged, and
    // the lookup downgrades it. Of the three ids only the partial one gets this far.
    CompleteFromShared keep = [](AttachmentHandleMut h) -> Task<MetaResult<MaybeCompleteHandle>> {
      co_return MaybeCompleteHandle(std::move(h));
    };
    for (const auto& [id, want] : std::vector<std::pair<types::AttachmentId, std::optional<Attachment>>>{
             {none, std::nullopt}, {partial, record(10, 4)}, {complete, record(10, 10)}}) {
      auto looking = get_attachment_for_transfer(cache, *store.meta, id, keep);
      auto found = must(co_await std::move(looking), "for transfer");
      EXPECT_EQ(found.has_value(), want.has_value());
      if (found && want) {
        EXPECT_EQ(found->attachment(), *want);
      }
    }

    // A shared store that holds the whole file completes a partial one on the way.
    auto shared = std::make_shared<MetaStore>(store);
    // The coroutine reads its capture through the closure, which lives in this variable until the
    // lookup has been awaited. It follows the writer's order: mark, change, save, clear, and only
    // then the downgrade, which would panic on the mark.
    CompleteFromShared fill = [shared](AttachmentHandleMut h) -> Task<MetaResult<MaybeCompleteHandle>> {
      h.mark_changed();
      h.entry_mut().attachment = record(10, 10);
      auto id = h.id();
      co_await shared->save_record(id, 10, 10);
      h.clear_dirty();
      co_return std::move(h).into_maybe_complete();
    };
    auto filling = get_attachment_for_transfer(cache, *store.meta, partial, fill);
    auto filled = must(co_await std::move(filling), "for transfer");
    EXPECT_TRUE(filled && filled->attachment().is_complete());
  }());
  // One line is expected: the status lookup of the partial id logs it, the transfer lookups don't.
  int logged = 0;
  for (const auto& e : sink->events()) logged += e.message == "Attachment incomplete, valid len = 4, total len = 10";
  EXPECT_EQ(logged, 1);
}

}  // namespace zelto::peer::attachments::entry_test
