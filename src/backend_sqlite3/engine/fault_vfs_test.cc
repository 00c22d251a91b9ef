// The backend on a disk that fails: power lost before writes were synced, writes and syncs
// that fail, a full disk. What was committed must survive all of them, and every failure
// must reach the caller whose operation hit it.
#include "backend_sqlite3/engine/fault_vfs_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "test_support/threads.h"

namespace zelto::backend_sqlite3 {
namespace {

using store_backend::as_bytes;
using store_backend::BackendError;
using testing::Instance;
using testing::TempDir;

constexpr int kKeysPerTransaction = 3;

std::string key(int txn, int part) { return "r" + std::to_string(txn) + "/" + std::to_string(part); }

class FaultVfsTest : public ::testing::Test {
 protected:
  // Connections of every store opened while the test runs go through the layer.
  fault_vfs::Installation vfs_;
  Instance inst_;
  TempDir tmp_;
  std::shared_ptr<Backend> backend_;

  void open(const std::filesystem::path& dir) {
    auto opened = inst_.run(Backend::builder(dir, inst_.registry()).build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    backend_ = std::move(*opened);
  }

  // Transaction `txn`: kKeysPerTransaction rows in table "rows" (made on first use), committed.
  // The error of the first call that failed, if one did.
  std::optional<BackendError> write(int txn, bool commit = true) {
    return inst_.run([&]() -> runtime::Task<std::optional<BackendError>> {
      auto w = co_await backend_->write_transaction();
      if (!w) co_return w.error();
      auto t = co_await (*w)->table_entry("rows");
      if (!t) co_return t.error();
      auto table = co_await t->or_create();
      if (!table) co_return table.error();
      for (int part = 0; part < kKeysPerTransaction; ++part) {
        auto put = co_await (*w)->put(*table, as_bytes(key(txn, part)), as_bytes("value"), false);
        if (!put) co_return put.error();
      }
      if (!commit) {
        pending_ = std::move(*w);  // left open
        co_return std::nullopt;
      }
      auto done = co_await (*w)->commit();
      if (!done) co_return done.error();
      co_return std::nullopt;
    }());
  }

  // For each of the first `n` transactions, how many of its rows the store holds.
  std::vector<int> rows_present(int n) {
    return inst_.run([&]() -> runtime::Task<std::vector<int>> {
      std::vector<int> out(n, 0);
      auto r = co_await backend_->read_transaction();
      if (!r) {
        ADD_FAILURE() << r.error().debug();
        co_return out;
      }
      auto t = co_await (*r)->open_table("rows");
      if (!t) ADD_FAILURE() << t.error().debug();
      if (!t || !*t) co_return out;  // not even the table survived
      for (int txn = 0; txn < n; ++txn) {
        for (int part = 0; part < kKeysPerTransaction; ++part) {
          auto got = co_await (*r)->get(**t, as_bytes(key(txn, part)));
          if (!got) ADD_FAILURE() << got.error().debug();
          if (got && *got) ++out[txn];
        }
      }
      co_return out;
    }());
  }

  std::string integrity(const std::filesystem::path& dir) {
    return testing::run_cli("sqlite3", dir / "db.sql", "PRAGMA integrity_check;").output;
  }

  std::unique_ptr<store_backend::WriteTransaction> pending_;
};

TEST_F(FaultVfsTest, AfterAPowerLossTheStoreHoldsAPrefixOfItsCommitsUpToTheLastSyncedOne) {
  enum class Expect { Nothing, AtLeastTheSynced, Everything };
  struct Case {
    const char* name;
    std::uint64_t synchronous;
    std::uint64_t autocheckpoint_pages;
    int commits;
    bool cut_inside_a_transaction;
    Expect expect;
  };
  const Case cases[] = {
      // Without a checkpoint nothing of the WAL is ever synced: everything goes.
      {"normal_no_checkpoint", 1, 5000, 20, false, Expect::Nothing},
      {"normal_checkpoints", 1, 40, 55, false, Expect::AtLeastTheSynced},
      {"normal_checkpoints_cut_in_transaction", 1, 40, 45, true, Expect::AtLeastTheSynced},
      // Every commit syncs the WAL: nothing committed goes.
      {"full", 2, 5000, 20, false, Expect::Everything},
      {"full_cut_in_transaction", 2, 5000, 20, true, Expect::Everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_.set<std::uint64_t>("sqlite3_synchronous", c.synchronous);
    inst_.set<std::uint64_t>("sqlite3_wal_autocheckpoint", c.autocheckpoint_pages);
    const auto dir = tmp_ / c.name;
    open(dir);
    int synced = 0;  // commits that a power loss can no longer take back
    for (int txn = 0; txn < c.commits; ++txn) {
      auto failed = write(txn);
      ASSERT_FALSE(failed) << failed->debug();
      if (!fault_vfs::has_unsynced_changes()) synced = txn + 1;
    }
    if (c.cut_inside_a_transaction) { ASSERT_FALSE(write(c.commits, /*commit=*/false)); }
    fault_vfs::cut_power();
    pending_.reset();
    backend_.reset();
    fault_vfs::restore_power();

    open(dir);
    auto present = rows_present(c.commits + 1);
    backend_.reset();
    int prefix = 0;
    while (prefix < c.commits && present[prefix] == kKeysPerTransaction) ++prefix;
    for (int txn = prefix; txn <= c.commits; ++txn) {
      EXPECT_EQ(present[txn], 0) << "transaction " << txn << " survived after a lost one, or in part";
    }
    EXPECT_GE(prefix, synced) << "a synced commit was lost";
    if (c.expect == Expect::Nothing) { EXPECT_EQ(prefix, 0); }
    if (c.expect == Expect::Everything) { EXPECT_EQ(prefix, c.commits); }
    if (testing::tool_available("sqlite3")) { EXPECT_EQ(integrity(dir), "ok"); }
  }
}

TEST_F(FaultVfsTest, AnIoErrorFailsTheCallThatHitItAndLosesNothingCommitted) {
  struct Case {
    const char* name;
    fault_vfs::Fault fault;
    std::uint64_t every_nth;
    std::uint64_t synchronous;
  };
  const Case cases[] = {
      // A transaction makes a handful of writes and, checkpoint included, up to three syncs:
      // periods that share no factor with those move the fault through every step of a commit.
      // A transaction writes eight pieces of WAL and, once the WAL is past its checkpoint size,
      // a few database pages. Checkpoint failures are retried later and never reported, and a
      // period that lands on them every time tests nothing: these land on both kinds.
      {"write_error", fault_vfs::Fault::WriteError, 14, 1},
      {"write_error_full_sync", fault_vfs::Fault::WriteError, 19, 2},
      {"disk_full", fault_vfs::Fault::DiskFull, 23, 1},
      {"disk_full_full_sync", fault_vfs::Fault::DiskFull, 19, 2},
      // Only a commit with synchronous = FULL syncs the WAL itself; the other syncs are a
      // checkpoint's.
      {"sync_error", fault_vfs::Fault::SyncError, 5, 2},
      {"sync_error_normal", fault_vfs::Fault::SyncError, 3, 1},
  };
  constexpr int kTransactions = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst_.set<std::uint64_t>("sqlite3_synchronous", c.synchronous);
    inst_.set<std::uint64_t>("sqlite3_wal_autocheckpoint", 8);
    const auto dir = tmp_ / c.name;
    open(dir);
    ASSERT_FALSE(write(kTransactions));  // the table, before any fault
    std::vector<bool> committed(kTransactions, false);
    const std::uint64_t injected_before = fault_vfs::injected();
    const std::uint64_t into_wal_before = fault_vfs::injected_into_wal();
    int failures = 0;
    fault_vfs::arm(c.fault, c.every_nth);
    for (int txn = 0; txn < kTransactions; ++txn) {
      const std::uint64_t injected = fault_vfs::injected();
      auto failed = write(txn);
      committed[txn] = !failed;
      if (!failed) continue;
      ++failures;
      EXPECT_GT(fault_vfs::injected(), injected) << "transaction " << txn << " failed with no fault: " << failed->debug();
      ASSERT_TRUE(failed->sqlite_error().has_value()) << failed->debug();
      const int code = failed->sqlite_error()->primary_code();
      EXPECT_TRUE(code == SQLITE_IOERR || code == SQLITE_FULL) << failed->debug();
    }
    fault_vfs::disarm();
    const std::uint64_t into_wal = fault_vfs::injected_into_wal() - into_wal_before;
    EXPECT_GT(fault_vfs::injected(), injected_before);
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, kTransactions);
    if (c.fault != fault_vfs::Fault::SyncError) {
      // A write reaches the database file only in a checkpoint, which SQLite retries later and
      // never reports; a write of the WAL is part of a commit, and that commit must fail.
      EXPECT_EQ(static_cast<std::uint64_t>(failures), into_wal);
    }

    // In the running store and after it is opened again: every commit is whole, and a failed
    // transaction is whole or absent (a commit that failed after its last write may stand).
    for (const char* when : {"running", "reopened"}) {
      SCOPED_TRACE(when);
      if (std::string_view(when) == "reopened") {
        backend_.reset();
        open(dir);
      }
      auto present = rows_present(kTransactions);
      for (int txn = 0; txn < kTransactions; ++txn) {
        if (committed[txn]) {
          EXPECT_EQ(present[txn], kKeysPerTransaction) << "committed transaction " << txn << " lost";
        } else {
          EXPECT_TRUE(present[txn] == 0 || present[txn] == kKeysPerTransaction)
              << "failed transaction " << txn << " left " << present[txn] << " rows";
        }
      }
      // The store still takes writes.
      EXPECT_FALSE(write(kTransactions + 1));
    }
    backend_.reset();
    if (testing::tool_available("sqlite3")) { EXPECT_EQ(integrity(dir), "ok"); }
  }
}

// A disk that takes long to sync holds the thread that waits for it. A commit awaited by a task
// must wait on the transaction's own thread: on the runtime's only worker it would hold up
// every other task of the instance (a connection's keep-alives among them) until the disk
// answered.
TEST(FaultVfsSlowDisk, ACommitWaitingForTheDiskLeavesTheRuntimeToItsOtherTasks) {
  using namespace std::chrono_literals;
  fault_vfs::Installation vfs;
  Instance inst(1);
  TempDir tmp;
  inst.set<std::uint64_t>("sqlite3_synchronous", 2);  // every commit syncs the WAL
  auto opened = inst.run(Backend::builder(tmp.path() / "db", inst.registry()).build());
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  std::shared_ptr<Backend> backend = std::move(*opened);
  auto write = [backend](std::string k) -> runtime::Task<std::optional<BackendError>> {
    auto w = co_await backend->write_transaction();
    if (!w) co_return w.error();
    auto t = co_await (*w)->table_entry("rows");
    if (!t) co_return t.error();
    auto table = co_await t->or_create();
    if (!table) co_return table.error();
    if (auto put = co_await (*w)->put(*table, as_bytes(k), as_bytes("value"), false); !put) co_return put.error();
    if (auto done = co_await (*w)->commit(); !done) co_return done.error();
    co_return std::nullopt;
  };
  ASSERT_FALSE(inst.run(write("before")));

  fault_vfs::hold_syncs();
  auto slow = inst.handle().spawn("slow_commit", write("held"));
  const bool syncing = test_support::eventually([] { return fault_vfs::syncs_waiting() > 0; }, 10s);
  auto other = inst.handle().spawn("other_task", []() -> runtime::Task<int> { co_return 1; }());
  const bool other_ran = test_support::eventually([&] { return other.is_finished(); }, 10s);
  fault_vfs::release_syncs();

  EXPECT_TRUE(syncing);
  EXPECT_TRUE(other_ran) << "a task waited for another task's commit to reach the disk";
  auto committed = slow.blocking_join();
  ASSERT_TRUE(committed.has_value());
  EXPECT_FALSE(*committed) << (*committed)->debug();
  (void)other.blocking_join();
}

// One write transaction that puts the rows "k<from>" ... "k<from + count - 1>" of `bytes` bytes each
// into the table "rows" and commits; the table's SQL name.
runtime::Task<Result<std::string>> commit_rows(Backend& backend, int from, int count, std::size_t bytes) {
  auto w = co_await backend.write_transaction();
  if (!w) co_return std::unexpected(w.error());
  auto t = co_await (*w)->table_entry("rows");
  if (!t) co_return std::unexpected(t.error());
  auto table = co_await t->or_create();
  if (!table) co_return std::unexpected(table.error());
  std::string name(table->name());
  for (int i = from; i < from + count; ++i) {
    if (auto put = co_await (*w)->put(*table, as_bytes("k" + std::to_string(i)), as_bytes(std::string(bytes, 'v')), false);
        !put)
      co_return std::unexpected(put.error());
  }
  if (auto done = co_await (*w)->commit(); !done) co_return std::unexpected(done.error());
  co_return name;
}

// A big-endian word of the WAL file's header: 8 is the page size, 12 the checkpoint sequence, which
// grows by one each time the WAL is written again from its start. 0 when the file has no header.
std::uint32_t wal_header_word(const std::filesystem::path& wal, int offset) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char word[4] = {};
  if (!in.seekg(offset) || !in.read(reinterpret_cast<char*>(word), sizeof word)) return 0;
  return (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) | (std::uint32_t{word[2]} << 8) | word[3];
}

// Frames in a WAL file, from its size and the page size its header names.
std::uint64_t wal_frame_count(const std::filesystem::path& wal) {
  const std::uint64_t page = wal_header_word(wal, 8);
  if (page == 0) return 0;
  const auto size = std::filesystem::file_size(wal);
  return size > 32 ? (size - 32) / (page + 24) : 0;
}

// A store whose checkpoints a test counts: commits in WAL mode that sync nothing (a checkpoint
// does) and a checkpoint threshold of `pages` pages.
struct CheckpointedStore {
  explicit CheckpointedStore(std::uint64_t pages) {
    inst.set<std::uint64_t>("sqlite3_synchronous", 1);
    inst.set<std::uint64_t>("sqlite3_wal_autocheckpoint", pages);
    auto opened = inst.run(Backend::builder(dir, inst.registry()).build());
    if (opened) {
      backend = std::move(*opened);
    } else {
      opening_error = opened.error().debug();
    }
  }
  auto checkpoints() {
    return metrics.histogram_count(sqlite_metrics::CHECKPOINT_DURATION_SECS_INFO.key, {{"db", "main"}});
  }

  testing::MetricsCapture metrics;
  Instance inst;
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "zelto_store";
  std::shared_ptr<Backend> backend;
  std::string opening_error;
};

// The checkpoint a commit makes due runs beside the commits, not inside one: on a disk that does
// not answer, commits past the threshold still return while the checkpoint waits for its sync on
// a thread of its own. Once the disk answers, checkpoints catch up and the WAL is written again
// from its start instead of growing with every commit, also under writes that never pause.
TEST(FaultVfsSlowDisk, TheCheckpointACommitMakesDueRunsBesideItAndTheWalIsReused) {
  using namespace std::chrono_literals;
  fault_vfs::Installation vfs;
  CheckpointedStore store(8);
  ASSERT_TRUE(store.backend) << store.opening_error;
  auto& inst = store.inst;
  auto& backend = store.backend;
  const auto& dir = store.dir;
  const auto checkpoints = [&] { return store.checkpoints(); };
  // One transaction per row of 3000 bytes (a page or more of WAL each); the table's SQL name.
  auto write = [backend](int from, int count) -> runtime::Task<Result<std::string>> {
    std::string name;
    for (int i = from; i < from + count; ++i) {
      auto written = co_await commit_rows(*backend, i, 1, 3000);
      if (!written) co_return std::unexpected(written.error());
      name = std::move(*written);
    }
    co_return name;
  };
  auto wal_size = [&] { return std::filesystem::file_size(dir / "db.sql-wal"); };
  auto first = inst.run(write(0, 1));
  ASSERT_TRUE(first.has_value()) << first.error().debug();

  fault_vfs::hold_syncs();
  auto held = inst.handle().spawn("writes_on_a_held_disk", write(1, 60));
  const bool written = test_support::eventually([&] { return held.is_finished(); }, 10s);
  const bool checkpoint_waits = test_support::eventually([] { return fault_vfs::syncs_waiting() > 0; }, 10s);
  const auto checkpoints_while_held = checkpoints();
  fault_vfs::release_syncs();
  EXPECT_TRUE(written) << "a commit waited for the checkpoint it made due";
  EXPECT_TRUE(checkpoint_waits) << "no checkpoint started past the threshold";
  EXPECT_EQ(checkpoints_while_held, 0u);
  auto held_outcome = held.blocking_join();
  ASSERT_TRUE(held_outcome && *held_outcome) << (held_outcome && !*held_outcome ? held_outcome->error().debug() : "");
  EXPECT_TRUE(test_support::eventually([&] { return checkpoints() > 0; }, 10s));

  // 200 more rows without a pause are some 200 pages of WAL more at the very least.
  const auto wal_before = wal_size();
  auto more = inst.run(write(61, 200));
  ASSERT_TRUE(more.has_value()) << more.error().debug();
  EXPECT_LT(wal_size(), wal_before + 100 * 4096) << "the WAL grew with every commit";

  backend.reset();
  auto checked = testing::run_cli("sqlite3", dir / "db.sql",
                                  "PRAGMA integrity_check;\nSELECT count(*) FROM " + *more + ";\n");
  EXPECT_EQ(checked.output, "ok\n261");
}

// A commit that finds the WAL at twice the threshold returns before the checkpoint it makes due has
// copied a frame: on a disk that does not answer, it returns while that checkpoint waits for its
// sync. That checkpoint still copies every frame before the next write, which writes the WAL
// again from its start.
TEST(FaultVfsSlowDisk, ACommitPastTwiceTheThresholdReturnsBeforeItsCheckpointAndTheWalIsReused) {
  using namespace std::chrono_literals;
  fault_vfs::Installation vfs;
  // A threshold above what the opening and the first commit write.
  CheckpointedStore store(20);
  ASSERT_TRUE(store.backend) << store.opening_error;
  auto& inst = store.inst;
  auto& backend = store.backend;
  const auto& dir = store.dir;
  const auto checkpoints = [&] { return store.checkpoints(); };
  const auto wal = dir / "db.sql-wal";
  ASSERT_TRUE(inst.run(commit_rows(*backend, 0, 1, 10)).has_value());
  ASSERT_EQ(checkpoints(), 0u);
  const auto database_size = std::filesystem::file_size(dir / "db.sql");

  // 100 rows of 3000 bytes: a page of WAL each, past twice the threshold with one commit.
  fault_vfs::hold_syncs();
  auto big = inst.handle().spawn("commit_past_twice_the_threshold", commit_rows(*backend, 1, 100, 3000));
  const bool returned = test_support::eventually([&] { return big.is_finished(); }, 10s);
  const bool checkpoint_waits = test_support::eventually([] { return fault_vfs::syncs_waiting() > 0; }, 10s);
  const auto checkpoints_while_held = checkpoints();
  const auto database_size_while_held = std::filesystem::file_size(dir / "db.sql");
  fault_vfs::release_syncs();
  EXPECT_TRUE(returned) << "the commit waited for the checkpoint it made due";
  EXPECT_TRUE(checkpoint_waits) << "no checkpoint started past twice the threshold";
  EXPECT_EQ(checkpoints_while_held, 0u);
  EXPECT_EQ(database_size_while_held, database_size) << "frames were copied before the checkpoint's sync";
  auto big_outcome = big.blocking_join();
  ASSERT_TRUE(big_outcome && *big_outcome) << (big_outcome && !*big_outcome ? big_outcome->error().debug() : "");
  ASSERT_TRUE(test_support::eventually([&] { return checkpoints() > 0; }, 10s));

  // The next write, small, finds every frame copied and starts the WAL again; the same 100 rows
  // once more then fit in the file the first ones made.
  const auto wal_size = std::filesystem::file_size(wal);
  const auto sequence = wal_header_word(wal, 12);
  ASSERT_TRUE(inst.run(commit_rows(*backend, 1000, 1, 10)).has_value());
  EXPECT_EQ(wal_header_word(wal, 12), sequence + 1) << "the WAL was not written again from its start";
  auto again = inst.run(commit_rows(*backend, 101, 100, 3000));
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  const std::uint64_t frame = wal_header_word(wal, 8) + 24;
  EXPECT_LE(std::filesystem::file_size(wal), wal_size + 8 * frame) << "the WAL grew with the second 100 rows";

  backend.reset();
  auto checked = testing::run_cli("sqlite3", dir / "db.sql",
                                  "PRAGMA integrity_check;\nSELECT count(*) FROM " + *again + ";\n");
  EXPECT_EQ(checked.output, "ok\n202");
}

// The checkpoint of a WAL at twice the threshold takes the write permit's turn, not a reader's
// permit: with every reader's permit held (readers that wait for a write hold theirs), it still
// runs, and the write that waited for it goes on.
TEST(HandedCheckpoint, AtTwiceTheThresholdRunsWithEveryReadersPermitTaken) {
  using namespace std::chrono_literals;
  // A threshold above what the opening and the first commit write.
  CheckpointedStore store(20);
  ASSERT_TRUE(store.backend) << store.opening_error;
  auto& inst = store.inst;
  auto& backend = store.backend;
  const auto checkpoints = [&] { return store.checkpoints(); };
  ASSERT_TRUE(inst.run(commit_rows(*backend, 0, 1, 10)).has_value());

  const ConnectionPool& pool = backend->env()->pool();
  std::vector<std::unique_ptr<store_backend::ReadTransaction>> readers;
  while (pool.available_permits(false) > 0 && readers.size() < 256) {
    auto r = inst.run(backend->read_transaction());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    readers.push_back(std::move(*r));
  }
  ASSERT_EQ(pool.available_permits(false), 0u);
  ASSERT_EQ(checkpoints(), 0u);

  ASSERT_TRUE(inst.run(commit_rows(*backend, 1, 100, 3000)).has_value());
  auto next = inst.handle().spawn("write_after_the_checkpoint", commit_rows(*backend, 1000, 1, 10));
  EXPECT_TRUE(test_support::eventually([&] { return next.is_finished(); }, 10s)) << "the write after it never began";
  EXPECT_TRUE(test_support::eventually([&] { return checkpoints() > 0; }, 10s)) << "no checkpoint ran";
  readers.clear();
  auto next_outcome = next.blocking_join();
  ASSERT_TRUE(next_outcome && *next_outcome) << (next_outcome && !*next_outcome ? next_outcome->error().debug() : "");
}

// A checkpoint beside the writes is asked for once each time the WAL passes its threshold. With a
// reader holding an early snapshot none of them can copy the frames after it, so the WAL stays past
// the threshold commit after commit; asking at every one of those commits would checkpoint, and
// sync the database, once a commit.
TEST(HandedCheckpoint, IsAskedForOnceEachTimeTheWalPassesItsThreshold) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kThreshold = 64;
  CheckpointedStore store(kThreshold);
  ASSERT_TRUE(store.backend) << store.opening_error;
  auto& inst = store.inst;
  auto& backend = store.backend;
  const auto& dir = store.dir;
  const auto checkpoints = [&] { return store.checkpoints(); };
  auto write_one = [&](int i) { return inst.run(commit_rows(*backend, i, 1, 100)).has_value(); };
  auto wal_frames = [&] { return wal_frame_count(dir / "db.sql-wal"); };
  ASSERT_TRUE(write_one(0));
  auto reader = inst.run(backend->read_transaction());
  ASSERT_TRUE(reader.has_value()) << reader.error().debug();
  auto table = inst.run((*reader)->open_table("rows"));
  ASSERT_TRUE(table && *table);
  ASSERT_TRUE(inst.run((*reader)->get(**table, as_bytes(std::string("k0")))).has_value());

  int i = 1;
  for (; i < 2000 && wal_frames() < kThreshold; ++i) ASSERT_TRUE(write_one(i));
  ASSERT_GE(wal_frames(), kThreshold);
  const auto at_threshold = checkpoints();
  int past = 0;
  for (; i < 2000 && wal_frames() < kThreshold * 7 / 4; ++i, ++past) ASSERT_TRUE(write_one(i));
  ASSERT_GE(past, 5) << "too few commits between the threshold and 1.75 times it";
  EXPECT_TRUE(test_support::eventually([&] { return checkpoints() > at_threshold; }, 10s)) << "no checkpoint asked for";
  EXPECT_EQ(checkpoints() - at_threshold, 1u) << past << " commits past the threshold";
  reader->reset();
}

// A checkpoint beside the writes that fails leaves the WAL past its threshold, and the next commit
// asks for another: waiting instead for twice the threshold would make the next one a whole
// checkpoint, which holds up every write until its syncs are done.
TEST(HandedCheckpoint, ThatFailedIsAskedForAgainByTheNextCommit) {
  using namespace std::chrono_literals;
  constexpr std::uint64_t kThreshold = 8;
  fault_vfs::Installation vfs;
  CheckpointedStore store(kThreshold);
  ASSERT_TRUE(store.backend) << store.opening_error;
  auto& inst = store.inst;
  auto& backend = store.backend;
  const auto checkpoints = [&] { return store.checkpoints(); };
  const auto wal_frames = [&] { return wal_frame_count(store.dir / "db.sql-wal"); };
  ASSERT_TRUE(inst.run(commit_rows(*backend, 0, 1, 10)).has_value());
  ASSERT_EQ(checkpoints(), 0u);

  // Commits sync nothing here, so only the checkpoint meets the failing sync.
  const auto injected = fault_vfs::injected();
  fault_vfs::arm(fault_vfs::Fault::SyncError, 1);
  int i = 1;
  for (; i < 100 && wal_frames() < kThreshold; ++i) ASSERT_TRUE(inst.run(commit_rows(*backend, i, 1, 3000)).has_value());
  ASSERT_GE(wal_frames(), kThreshold);
  ASSERT_TRUE(test_support::eventually([&] { return checkpoints() == 1; }, 10s)) << "no checkpoint asked for";
  fault_vfs::disarm();
  ASSERT_GT(fault_vfs::injected(), injected) << "the checkpoint did not fail";

  ASSERT_TRUE(inst.run(commit_rows(*backend, i, 1, 3000)).has_value());
  ASSERT_LT(wal_frames(), 2 * kThreshold);
  EXPECT_TRUE(test_support::eventually([&] { return checkpoints() == 2; }, 10s))
      << "the commit after a failed checkpoint asked for none";
}

}  // namespace
}  // namespace zelto::backend_sqlite3
