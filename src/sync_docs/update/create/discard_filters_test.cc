// The discard filters of a session sync over a real store and session metadata: which documents
// the filter of evicted documents names and how the store is asked about them, and which records
// a session sync carries for each combination of epoch change, offline cleanup and policy.
#include "sync_docs/update/create/discard_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/update/create/discard_filters_test_support.h"

namespace zelto::sync_docs::update {
namespace {

using discard_filter::DocFilter;
using discard_filter::MetadataDiscardFilter;
using discard_filter::MetadataDiscardFlags;
using lume_peer_store::testing::live_row;
using lume_peer_store::testing::string_id;
using protocol::ProtocolVersion;
using subscription::ItemChangeAnalysis;
using testing::key_text;
using testing::summary_of;

// A document as the tests name it; `id` is readable text that goes through string_id before it
// meets a filter.
struct Key {
  std::string collection;
  std::string id;
};

// Has room for 100 keys at a false positive rate of 0.01, far more than the one key the callers
// insert, so a wrong match on another test key is very unlikely.
DocFilter filter_of(const std::vector<Key>& keys) {
  DocFilter f(100, 0.01);
  for (const auto& k : keys) f.insert(k.collection, string_id(k.id).bytes());
  return f;
}

// "filter{cars/b, cars/c} miu": the candidate keys the scope may contain, and the set flags.
std::string describe(const MetadataDiscardFilter& f, const std::vector<Key>& candidates) {
  // One place for each flag, in the order m, i, u, with a dash when it is off: a filter that only
  // has the receiver discard remote summaries reads "m--".
  std::string flags = std::string(f.flags.receiver_discards_remote_summaries ? "m" : "-") +
                      (f.flags.receiver_discards_remote_id_subs ? "i" : "-") +
                      (f.flags.sender_discards_remote_summaries ? "u" : "-");
  // Has to come before the loop, which dereferences scope.filter() and so needs a scope that holds
  // a filter.
  if (f.scope.is_everything()) return "everything " + flags;
  std::string names;
  // A Bloom filter cannot list its keys, so it is probed with the candidates. Names come out in
  // candidate order, and a key missing from `candidates` would go unseen.
  for (const auto& k : candidates) {
    if (!f.scope.filter()->may_contain(k.collection, string_id(k.id).bytes())) continue;
    if (!names.empty()) names += ", ";
    names += k.collection + "/" + k.id;
  }
  return "filter{" + names + "} " + flags;
}

// Keeps the order of the records, so a comparison with the result also checks which filter was
// written first.
std::vector<std::string> discards(const std::vector<record::Record>& records, const std::vector<Key>& candidates) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (const auto* d = r.get_if<record::DiscardDocMetadataRecord>()) {
      out.push_back(describe(d->filter, candidates));
    } else {
      // A record of another kind stays in the list as its debug text, so that it breaks the
      // comparison instead of passing unnoticed.
      out.push_back(r.debug());
    }
  }
  return out;
}

// Runs the filter creation against the store and session of the base fixture, once for each
// backend named at the end of the file.
class FiltersDiscard : public testing::StoreAndSession {
 protected:
  // Opens its own transactions and commits neither, so what a test stored must be committed before
  // the call, and repeated calls start from the same state. The outer result tells of failure, the
  // inner optional of whether any document was evicted.
  error::Result<std::optional<DocFilter>> evicted(const DocFilter* existing, EvictionFilterPolicy policy) {
    auto txn = write_meta();
    auto store_txn = read_txn();
    return run(create_from_evicted_documents(existing, policy, sync(), store_txn, session(), txn));
  }
};

// cars/a's stored summary is its current one; cars/b's names a change the store never saw;
// cars/c, cars/f, cars/x and boats/d are gone from the store; cars/e has only an id
// subscription, cars/b both.
TEST_P(FiltersDiscard, EvictedDocumentsAreAskedForInBatchesAndFilled) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 1), live_row("e", 1)});
  // The third member is the acknowledged local summary that the store's current one must descend.
  // cars/f has none and is evicted all the same: that summary is only consulted for documents the
  // store returns, and the store does not return cars/f.
  store_summaries({{"cars", "a", current_summary("cars", "a"), std::nullopt},
                   {"cars", "b", summary_of(99, 1), std::nullopt},
                   {"cars", "c", summary_of(7, 1), std::nullopt},
                   {"cars", "f", std::nullopt, summary_of(7, 1)},
                   {"cars", "x", summary_of(7, 1), std::nullopt}});
  // The order given here does not matter, as the keys are read back in key order: boats/d comes
  // first, and the two entries for cars/b meet in the merge.
  store_id_subs({{"boats", "d"}, {"cars", "e"}, {"cars", "b"}});
  // cars/x is skipped before it reaches a batch, so it shows up neither in the queries nor among
  // the insertions.
  const DocFilter existing = filter_of({{"cars", "x"}});
  const auto d = key_text("boats", "d"), a = key_text("cars", "a"), b = key_text("cars", "b"),
             c = key_text("cars", "c"), e = key_text("cars", "e"), f = key_text("cars", "f");

  // `asked` lists the expected queries, one inner list per batch. `first_capacity` is the larger
  // of `min_capacity` and the number of evicted keys in the first batch that has any. With three
  // ids per query that batch is d, a, b; a is current, which leaves two evicted keys and a
  // capacity of 2.
  struct Case {
    std::uint64_t ids_per_query;
    std::uint64_t min_capacity;
    std::vector<std::vector<std::string>> asked;
    std::uint64_t first_capacity;
  };
  const std::vector<Case> cases = {
      // The first evicted batch holds boats/d alone.
      {2, 1, {{d, a}, {b, c}, {e, f}}, 1},
      {3, 1, {{d, a, b}, {c, e, f}}, 2},
      {5000, 100, {{d, a, b, c, e, f}}, 100},
      // A zero from the parameter still moves on, one key at a time.
      {0, 1, {{d}, {a}, {b}, {c}, {e}, {f}}, 1},
  };
  // The store's record of queries grows over the whole test; this is how many of them belong to
  // earlier cases.
  std::size_t calls = 0;
  for (const auto& k : cases) {
    auto filter = evicted(&existing, EvictionFilterPolicy{0.01, k.min_capacity, k.ids_per_query});
    ASSERT_TRUE(filter.has_value()) << filter.error().message();
    ASSERT_TRUE(filter->has_value());
    auto asked = sync().asked();
    // Cuts off the queries of earlier cases, so that each case is compared with its own batches
    // only.
    std::vector<std::vector<std::string>> mine(asked.begin() + calls, asked.end());
    calls = asked.size();
    EXPECT_EQ(mine, k.asked) << "ids per query " << k.ids_per_query;
    EXPECT_EQ((*filter)->est_insertions(), k.first_capacity) << "ids per query " << k.ids_per_query;
    // The four are boats/d, cars/b, cars/c and cars/f. cars/b counts once although both folders
    // name it: with three ids per query the batch d, a, b is already checked and emptied when the
    // second cars/b arrives, and only the comparison with the last key keeps it from being asked
    // about again.
    EXPECT_EQ((*filter)->inserts(), 4u);
    for (const auto& [key, in] : std::vector<std::pair<Key, bool>>{{{"boats", "d"}, true},
                                                                   {{"cars", "b"}, true},
                                                                   {{"cars", "c"}, true},
                                                                   {{"cars", "f"}, true},
                                                                   {{"cars", "a"}, false},
                                                                   {{"cars", "e"}, false},
                                                                   {{"cars", "x"}, false}}) {
      // Small filters answer some absent keys; only the roomy one is asked about those.
      if (!in && k.first_capacity < 100) continue;
      // Inserted keys must be found at every capacity, even where four keys went into a filter
      // first sized for one, because a Bloom filter has no false negatives.
      EXPECT_EQ((*filter)->may_contain(key.collection, string_id(key.id).bytes()), in)
          << key.collection << "/" << key.id << " with ids per query " << k.ids_per_query;
    }
  }

  // Without an existing filter cars/x is asked about and evicted too.
  auto all = evicted(nullptr, EvictionFilterPolicy{});
  ASSERT_TRUE(all.has_value() && all->has_value());
  EXPECT_TRUE((*all)->may_contain("cars", string_id("x").bytes()));
  // The default policy fits all seven distinct keys into one query, the last one recorded: the six
  // from before and cars/x.
  EXPECT_EQ(sync().asked().back().size(), 7u);
}

// The filter is only made once a batch yields an evicted key. Here the only stored summary equals
// the current one, so the call succeeds with an empty optional, not with an empty filter.
TEST_P(FiltersDiscard, NothingEvictedGivesNoFilter) {
  commit_rows("cars", {live_row("a", 1)});
  store_summaries({{"cars", "a", current_summary("cars", "a"), std::nullopt}});
  auto none = evicted(nullptr, EvictionFilterPolicy{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

}

// A key that cannot be read ends the key stream early, which looks like its normal end. The
// creation must therefore look at the shared error before it accepts the end, or it would return a
// filter from part of the keys as if it were complete.
TEST_P(FiltersDiscard, UndecodableStoredKeyResetsTheSession) {
  auto txn = write_meta();
  const std::vector<std::uint8_t> null_value{0xF6};
  const store_backend::Bytes not_utf8{0xFF, 0xFE};
  const auto id = string_id("a");
  // The document id is valid, so the collection segment alone makes the key corrupt.
  const std::vector<store_backend::Bytes> path{store_backend::Bytes{'s'}, not_utf8,
                                               store_backend::Bytes(id.bytes().begin(), id.bytes().end())};
  ASSERT_TRUE(run(txn.documents_meta_mut().put_raw(txn.write_backend(), store_backend::Path(path), null_value)));
  // evicted() reads through a transaction of its own and would not see the key without this
  // commit.
  commit(txn);
  auto result = evicted(nullptr, EvictionFilterPolicy{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::Error::Kind::ResetRequired) << result.error().message();
}

TEST_P(FiltersDiscard, SessionSyncCarriesTheFiltersItsStateCallsFor) {
  // cars/b and cars/c are evicted (b's acknowledged summary is not in the store, c is gone).
  commit_rows("cars", {live_row("a", 1), live_row("b", 1)});
  const std::vector<Key> candidates = {{"cars", "a"}, {"cars", "b"}, {"cars", "c"}, {"cars", "z"}};
  // Read once for all cases, which holds because the loop changes session metadata but commits no
  // rows to the store.
  std::uint64_t epoch = 0;
  {
    auto txn = read_txn();
    auto e = run(sync().epoch(txn));
    ASSERT_TRUE(e.has_value());
    epoch = *e;
  }
  // Lacks two flags, so a new filter cannot take it up and it is written separately, after the new
  // one if there is one.
  const MetadataDiscardFilter partial{filter_of({{"cars", "z"}}), MetadataDiscardFlags{true, false, false}};
  const MetadataDiscardFilter all_everything{discard_filter::Everything{}, MetadataDiscardFlags{true, true, true}};
  // Has every flag and can be taken up: it then serves as the existing filter, and cars/b is left
  // out of the new one.
  const MetadataDiscardFilter all_of_b{filter_of({{"cars", "b"}}), MetadataDiscardFlags{true, true, true}};
  using Cleanup = metadata::OfflineCleanupMeta;
  // What is stored once a pending filter was taken out: no filter, and the current epoch in place
  // of the cleanup's own.
  const Cleanup taken_out{std::nullopt, epoch};

  struct Case {
    const char* name;
    ProtocolVersion version;
    ItemChangeAnalysis epoch_part;
    std::optional<Cleanup> cleanup;
    bool policy;
    bool evictions;
    std::vector<std::string> records;
    std::optional<Cleanup> stored_after;
  };
  // Cleanups use epoch + 1 merely as a value unlike the current epoch, since equality stops a new
  // filter from being built. Where all_of_b is pending and there are evictions, cars/b is skipped,
  // cars/a is current and cars/c is evicted, so the new filter names c alone and the consumed one
  // must follow it. Without evictions no new filter arises and the consumed one is written by
  // itself.
  const std::vector<Case> cases = {
      {"older protocols carry none and leave the cleanup alone", ProtocolVersion::V22, ItemChangeAnalysis::Updated,
       Cleanup{partial, epoch + 1}, true, true, {}, Cleanup{partial, epoch + 1}},
      {"an unchanged epoch sends the pending filter as it is", ProtocolVersion::V23, ItemChangeAnalysis::Unchanged,
       Cleanup{partial, epoch + 1}, true, true, {"filter{cars/z} m--"}, taken_out},
      {"a changed epoch without the policy discards everything", ProtocolVersion::V23, ItemChangeAnalysis::Updated,
       std::nullopt, false, true, {"everything miu"}, std::nullopt},
      {"a changed epoch names the evicted documents", ProtocolVersion::V27, ItemChangeAnalysis::Updated,
       std::nullopt, true, true, {"filter{cars/b, cars/c} miu"}, std::nullopt},
      {"nothing evicted and nothing pending writes nothing", ProtocolVersion::V23, ItemChangeAnalysis::Updated,
       std::nullopt, true, false, {}, std::nullopt},
      {"a pending filter without every flag follows the new one", ProtocolVersion::V23, ItemChangeAnalysis::Updated,
       Cleanup{partial, epoch + 1}, true, true, {"filter{cars/b, cars/c} miu", "filter{cars/z} m--"}, taken_out},
      {"a pending everything filter with every flag stands for the new one", ProtocolVersion::V23,
       ItemChangeAnalysis::Updated, Cleanup{all_everything, epoch + 1}, true, true, {"everything miu"}, taken_out},
      {"a consumed pending filter goes along with the filter that skipped its documents", ProtocolVersion::V23,
       ItemChangeAnalysis::Updated, Cleanup{all_of_b, epoch + 1}, true, true,
       {"filter{cars/c} miu", "filter{cars/b} miu"}, taken_out},
      {"a consumed pending filter is sent when nothing else was evicted", ProtocolVersion::V23,
       ItemChangeAnalysis::Updated, Cleanup{all_of_b, epoch + 1}, true, false, {"filter{cars/b} miu"}, taken_out},
      {"a cleanup as of the current epoch builds no new filter", ProtocolVersion::V23, ItemChangeAnalysis::Updated,
       Cleanup{partial, epoch}, true, true, {"filter{cars/z} m--"}, taken_out},
      {"a cleanup without a pending filter is not stored again", ProtocolVersion::V23, ItemChangeAnalysis::Updated,
       Cleanup{std::nullopt, epoch + 1}, true, true, {"filter{cars/b, cars/c} miu"}, Cleanup{std::nullopt, epoch + 1}},
      {"the first epoch of a session is no change", ProtocolVersion::V23, ItemChangeAnalysis::Initialized,
       std::nullopt, true, true, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Cases share one fixture; without the reset, summaries and cleanups of an earlier case would
    // change the later results.
    reset_session();
    if (c.evictions) {
      store_summaries({{"cars", "a", current_summary("cars", "a"), std::nullopt},
                       {"cars", "b", summary_of(99, 1), std::nullopt},
                       {"cars", "c", summary_of(7, 1), std::nullopt}});
    } else {
      store_summaries({{"cars", "a", current_summary("cars", "a"), std::nullopt}});
    }
    // The cleanup is both stored and passed in the inputs. send_discard_filters decides by the
    // inputs alone; the stored copy shows afterwards whether it was replaced.
    if (c.cleanup) {
      auto txn = write_meta();
      ASSERT_TRUE(run(metadata::set_offline_cleanup_meta(txn, *c.cleanup)).has_value());
      commit(txn);
    }
    DiscardFiltersWritten written;
    auto records = write_update(c.version, [&](record::RecordWriter& writer, testing::ReadTransaction& store_txn,
                                                metadata::Transaction& txn) -> runtime::Task<error::Result<void>> {
      DiscardFilterInputs in{c.version, c.cleanup, c.epoch_part, epoch,
                             c.policy ? std::optional<EvictionFilterPolicy>(EvictionFilterPolicy{}) : std::nullopt};
      auto r = co_await send_discard_filters(writer, std::move(in), sync(), store_txn, session(), txn);
      if (!r) co_return std::unexpected(std::move(r.error()));
      // Copied out of the coroutine, because write_update hands back only the records.
      written = *r;
      co_return error::Result<void>{};
    });
    ASSERT_TRUE(records.has_value()) << c.name << ": " << records.error().message();
    EXPECT_EQ(discards(*records, candidates), c.records) << c.name;
    EXPECT_EQ(written.records, c.records.size()) << c.name;
    // One discard record is enough to rule out a nack, so the update stays nackable exactly when
    // no record is expected.
    EXPECT_EQ(written.can_be_nacked, c.records.empty()) << c.name;
    // A new transaction, so the check sees what the finished update left stored, not its
    // uncommitted state.
    auto txn = write_meta();
    auto stored = run(metadata::get_offline_cleanup_meta(txn));
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(*stored, c.stored_after) << c.name;
  }
}

// Taking out the pending filter and writing its record belong to one transaction. If the stored
// cleanup lost its filter while the update failed, no later sync could send it.
TEST_P(FiltersDiscard, FailedSessionSyncLeavesTheCleanupStored) {
  const MetadataDiscardFilter partial{filter_of({{"cars", "z"}}), MetadataDiscardFlags{true, false, false}};
  {
    auto txn = write_meta();
    ASSERT_TRUE(run(metadata::set_offline_cleanup_meta(txn, {partial, 5})).has_value());
    commit(txn);
  }
  // The creation fails after the filters were chosen: its transaction is dropped.
  auto records = write_update(ProtocolVersion::V23, [&](record::RecordWriter& writer, testing::ReadTransaction& store_txn,
                                                         metadata::Transaction& txn) -> runtime::Task<error::Result<void>> {
    // With an unchanged epoch just the pending filter is written, and the store is not queried.
    // Within the transaction the cleanup already reads as no filter and epoch 9.
    DiscardFilterInputs in{ProtocolVersion::V23, metadata::OfflineCleanupMeta{partial, 5},
                           ItemChangeAnalysis::Unchanged, 9, EvictionFilterPolicy{}};
    auto r = co_await send_discard_filters(writer, std::move(in), sync(), store_txn, session(), txn);
    EXPECT_TRUE(r.has_value());
    co_return std::unexpected(error::Error::unexpected_failure(error::dyn_error("a later step failed")));
  });
  ASSERT_FALSE(records.has_value());
  auto txn = write_meta();
  auto stored = run(metadata::get_offline_cleanup_meta(txn));
  ASSERT_TRUE(stored.has_value());
  // Still epoch 5 and the filter, so neither half of the replacement outlived the dropped
  // transaction.
  EXPECT_EQ(*stored, (metadata::OfflineCleanupMeta{partial, 5}));
}

// Runs every test above on both backends, so batching and key order must come out the same in
// memory and on SQLite.
INSTANTIATE_TEST_SUITE_P(Backends, FiltersDiscard,
                         ::testing::Values(lume_peer_store::testing::BackendKind::InMemory,
                                           lume_peer_store::testing::BackendKind::Sqlite),
                         lume_peer_store::testing::BackendKindName());

}  // namespace
}  // namespace zelto::sync_docs::update
