/*
 * Drives reap_tombstones over rows committed beforehand, and checks the remaining rows, the two
 * metadata values, the number of commits and the log. The fixture's meta and state open a fresh
 * read transaction per call, so an assertion sees what is committed at that moment. Exact cutoffs
 * are steered through start_ms, worked out from the removal time read back from a row;
 * before_batch is the point where a test counts batches or lets a writer in. The failure test
 * stands outside the fixture, because it needs a backend that can refuse commits.
 */
#include "lume_peer_store/collection/tombstone_reaping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_in_memory/flaky_backend_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/test_instance.h"
#include "store_backend/metadata.h"
#include "store_write_transaction_context/write_transaction_context.h"

namespace zelto::lume_peer_store::testing::tombstone_reaping_test {
namespace {

namespace sb = store_backend;
using namespace std::chrono_literals;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

// The removal time (ms) of a stored tombstone.
std::uint64_t removed_at(const Bytes& value) {
  // The id does not matter here, only the removal time inside the value.
  auto document = store::document::Document::from_raw_data(string_id("x"), value, std::nullopt);
  EXPECT_TRUE(document.has_value());
  auto t = document->crdt().tombstone_max_timestamp();
  EXPECT_TRUE(t.has_value() && t->has_value());
  return t.value_or(std::nullopt).value_or(0);
}

collection::ReapOptions starting_at(std::uint64_t start_ms) {
  collection::ReapOptions o;
  o.start_ms = start_ms;
  return o;
}
collection::ReapOptions before_each_batch(std::function<runtime::Task<void>()> hook) {
  collection::ReapOptions o;
  o.before_batch = std::move(hook);
  return o;
}

class TombstoneReaping : public StoreTest {
 protected:
  std::uint64_t reap(time::Duration ttl, collection::ReapOptions options = {}) {
    auto total = run(collection::reap_tombstones(store(), ttl, std::move(options)));
    EXPECT_TRUE(total.has_value()) << total.error().message();
    return total.value_or(0);
  }
  // An empty result means the key was never written, which differs from a stored zero.
  std::optional<std::uint64_t> meta(std::string_view key) {
    auto txn = read_txn();
    auto v = run(store().metadata().get_vesk<std::uint64_t>(txn.backend(), sb::Path{sb::as_bytes(key)}));
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::nullopt);
  }
  // "live:<x>", "tombstone", or "none".
  std::string state(std::string_view coll, std::string_view id) {
    auto txn = read_txn();
    auto doc = run(collection(std::string(coll)).get_with_tombstone(txn, string_id(id)));
    EXPECT_TRUE(doc.has_value());
    return doc.has_value() && doc->has_value() ? describe(**doc) : "none";
  }
  // Uses the id of a fresh read transaction as a counter; the batch test relies on it growing by
  // one per commit.
  std::uint64_t commit_counter() { return read_txn().id(); }
};

TEST_P(TombstoneReaping, ReapsTombstonesAtOrBeforeTheCutoffOnly) {
  const RawRow old = tombstone_row("old");
  const std::uint64_t t = removed_at(old.value);
  // A live document with a removed field holds a removal too, but is never reaped.
  auto partly = live_document("partly", 1);
  ASSERT_TRUE(partly.remove("x").has_value());
  commit_rows("c", {old, {id_key("partly"), *partly.serialize_latest_version_state(false), false}, live_row("live", 2)});
  const RawRow internal = tombstone_row("gone");
  commit_rows("__internal", {internal});

  // One millisecond before the cutoff reaches it, nothing goes; the start time is recorded.
  EXPECT_EQ(reap(1000ms, starting_at(t + 999)), 0u);
  // The cutoff was t + 999 - 1000 = t - 1, so the run evicted nothing and this value came from the
  // extra transaction for empty runs.
  EXPECT_EQ(meta("last_successful_reap_time"), t + 999);
  // An empty run does not write the total, so the key is still missing rather than zero.
  EXPECT_EQ(meta("num_tombstones_reaped"), std::nullopt);
  EXPECT_EQ(state("c", "old"), "tombstone");

  // At the cutoff it goes, with the internal collection's tombstone of the same age.
  EXPECT_EQ(reap(1000ms, starting_at(std::max(t, removed_at(internal.value)) + 1000)), 2u);
  // The start was the later of the two removals plus 1000, so the cutoff equals that later removal
  // and covers both rows.
  EXPECT_EQ(state("c", "old"), "none");
  EXPECT_EQ(state("__internal", "gone"), "none");
  EXPECT_EQ(state("c", "partly"), "live:?");
  EXPECT_EQ(state("c", "live"), "live:2");
  EXPECT_EQ(meta("num_tombstones_reaped"), 2u);

  // Later runs add to the total; with nothing expired they return it unchanged.
  commit_rows("c", {tombstone_row("next")});
  // With no start given and a ttl of zero the cutoff is the wall clock, so a tombstone made just
  // before is expired: 2 + 1 = 3.
  EXPECT_EQ(reap(0ms), 3u);
  EXPECT_EQ(reap(0ms), 3u);
  EXPECT_EQ(meta("num_tombstones_reaped"), 3u);
}

TEST_P(TombstoneReaping, ExpiredTombstonesGoInBatchesOfTheirOwnTransactions) {
  set_param<std::uint64_t>("tombstone_reap_batch_size", 2);
  commit_rows("c", {tombstone_row("a"), tombstone_row("b"), tombstone_row("c"), tombstone_row("d"), tombstone_row("e")});
  const std::uint64_t before = commit_counter();
  int batches = 0;
  EXPECT_EQ(reap(0ms, before_each_batch([&]() -> runtime::Task<void> {
              ++batches;
              co_return;
            })),
            5u);
  // Two full batches come from inside the scan, the third from the leftover id after it.
  EXPECT_EQ(batches, 3);
  // Reads do not count, and no fourth commit appears because the extra start-time transaction runs
  // only when nothing was reaped.
  EXPECT_EQ(commit_counter() - before, 3u) << "2, 2 and 1 ids, each batch committed on its own";
  for (auto id : {"a", "b", "c", "d", "e"}) EXPECT_EQ(state("c", id), "none") << id;
}

// The run tells, once per collection, how many ids it handed to eviction there; a run with
// nothing expired tells nothing.
TEST_P(TombstoneReaping, EachCollectionIsToldOnceWithItsTally) {
  commit_rows("c", {tombstone_row("a"), tombstone_row("b")});
  commit_rows("d", {tombstone_row("x"), live_row("y", 1)});
  // Returns the sorted Info messages of one run. The argument is the cumulative total, which is
  // why the second call below also expects 3 although it reaps nothing.
  auto told = [&](std::uint64_t expected_total) {
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
    logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
    EXPECT_EQ(reap(0ms), expected_total);
    std::vector<std::string> lines;
    for (const auto& e : sink->events()) {
      if (e.level != logging::Level::Info || e.target != "zelto_lume_peer_store::lume_peer_store") continue;
      lines.push_back(e.message);
    }
    std::ranges::sort(lines);  // the collections' order is not fixed
    return lines;
  };
  EXPECT_EQ(told(3), (std::vector<std::string>{"Evicted ~1 tombstones from d due to expired TTL",
                                               "Evicted ~2 tombstones from c due to expired TTL"}));
  EXPECT_EQ(told(3), std::vector<std::string>{});
}

// A tombstone that the scan found expired but that a writer revives before its batch runs stays.
TEST_P(TombstoneReaping, ADocumentRevivedBeforeItsBatchIsNotEvicted) {
  commit_rows("c", {tombstone_row("revived"), tombstone_row("dead")});
  // Runs between the scan and the batch's write transaction, and commits, so the batch's second
  // read finds a live document where the scan saw a tombstone.
  auto revive = [&]() -> runtime::Task<void> {
    auto txn = co_await store().write_transaction(WriteTransactionContext(TxnOriginator::user(), "revive"));
    EXPECT_TRUE(txn.has_value());
    auto written = co_await collection("c").insert(*txn, live_document("revived", 7));
    EXPECT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE((co_await std::move(*txn).commit()).has_value());
  };
  EXPECT_EQ(reap(0ms, before_each_batch(revive)), 1u);
  EXPECT_EQ(state("c", "revived"), "live:7");
  EXPECT_EQ(state("c", "dead"), "none");
  // The total follows the ids evicted, not the two the scan had gathered.
  EXPECT_EQ(meta("num_tombstones_reaped"), 1u);
}

// A batch whose commit fails fails the run; its tombstones stay for the next run, which reaps them.
TEST(TombstoneReapingFailure, AFailedBatchFailsTheRunAndLeavesItsTombstonesForTheNext) {
  VirtualInstance inst;
  auto backend = std::make_shared<backend_in_memory::testing::FlakyBackend>();
  auto opened = inst.vt.run(Store::open_with_backend(backend, 7, inst.registry, {}));
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ASSERT_TRUE(inst.params->set<std::uint64_t>("tombstone_reap_batch_size", 2).has_value());
  std::vector<RawRow> rows{tombstone_row("a"), tombstone_row("b"), tombstone_row("c")};
  (void)inst.vt.run(StoreTest::commit_rows_task(backend, StoreTest::table_name("c"), rows));
  std::uint64_t latest = 0;
  // The latest removal of the three plus 1 is used as the start, so with a ttl of zero every row
  // is expired.
  for (const auto& row : rows) latest = std::max(latest, removed_at(row.value));

  // Switched on only once the rows are in, because their own commit has to succeed.
  backend->fail_commits = true;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  std::optional<logging::ScopedSinks> sinks(std::in_place, logging::installed_sinks_and(sink));
  auto failed = inst.vt.run(collection::reap_tombstones(*opened, 0ms, starting_at(latest + 1)));
  ASSERT_FALSE(failed.has_value()) << "a failed batch is not a successful reap";
  EXPECT_EQ(failed.error().message(), "Database error: commit refused");
  // The first batch's failure is told once and stops the scan: no second batch, no INFO line.
  std::vector<std::string> told;
  for (const auto& e : sink->events()) {
    if (e.target != "zelto_lume_peer_store::lume_peer_store") continue;
    std::string line = e.message;
    for (const auto& f : e.fields) line += " " + f.name + "=" + logging::format_value(f.value);
    told.push_back(line);
    EXPECT_EQ(e.level, logging::Level::Warn) << line;
  }
  // Batch size 2 puts two ids in the failed batch; the third is never tried, so exactly one
  // warning is expected.
  EXPECT_EQ(told, std::vector<std::string>{
                      "Tombstone reap batch failed; will retry on next reap cycle err=Database error: commit refused"});
  sinks.reset();

  backend->fail_commits = false;
  auto reaped = inst.vt.run(collection::reap_tombstones(*opened, 0ms, starting_at(latest + 1)));
  ASSERT_TRUE(reaped.has_value()) << reaped.error().message();
  // The failed batch rolled back its total along with its evictions, so this run starts from zero
  // and reaps all three: 0 + 3.
  EXPECT_EQ(*reaped, 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TombstoneReaping, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName());

}  // namespace
}  // namespace zelto::lume_peer_store::testing::tombstone_reaping_test
