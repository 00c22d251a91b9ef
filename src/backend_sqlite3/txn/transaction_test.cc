#include "backend_sqlite3/txn/transaction.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/txn/table_handle_test_support.h"
#include "store_backend/lent_reads.h"
#include "runtime/select.h"
#include "runtime/time.h"
#include "test_support/threads.h"
#include "time/virtual_time.h"

namespace zelto::backend_sqlite3 {
namespace {

using runtime::Task;
using store_backend::as_bytes;
using store_backend::BackendErrorKind;
using store_backend::KeyRange;
using store_backend::PutEntry;
using store_backend::to_bytes;
using testing::Instance;
using testing::TempDir;
using testing::with_connection;

store_backend::ByteView v(const Bytes& x) { return x; }

// A `sqlite3` process holding the database's write lock (BEGIN IMMEDIATE)
// until release(): a real writer outside this process.
class ForeignWriter {
 public:
  explicit ForeignWriter(const std::filesystem::path& db) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execlp("stdbuf", "stdbuf", "-oL", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    send("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    std::string got;
    char c;
    while (got.find("locked\n") == std::string::npos && ::read(from_, &c, 1) == 1) got += c;
    locked_ = got.find("locked\n") != std::string::npos;
  }
  ~ForeignWriter() { release(); }
  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    send("COMMIT;\n.quit\n");
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
    pid_ = -1;
  }

 private:
  void send(const std::string& s) { (void)!::write(to_, s.data(), s.size()); }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool locked_ = false;
};

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { backend_.reset(); }

  void open() {
    auto opened = inst_.run(Backend::builder(tmp_ / "db", inst_.registry()).build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    backend_ = std::move(*opened);
  }
  template <class T>
  T run(Task<T> t) {
    return inst_.run(std::move(t));
  }
  std::unique_ptr<Transaction> begin(bool write) {
    auto t = run(backend_->begin(write, true));
    EXPECT_TRUE(t.has_value()) << t.error().debug();
    return t ? std::move(*t) : nullptr;
  }
  // Reopens with the smallest pool (31 read permits) and the begin time-out `timeout`, and holds
  // every read permit, so that the next read has to wait.
  std::vector<std::unique_ptr<Transaction>> reopen_holding_read_permits(configuration::Seconds timeout) {
    inst_.set<std::uint64_t>("sqlite3_max_connections", 32);
    inst_.set<configuration::Seconds>("sqlite3_begin_txn_timeout_secs", timeout);
    backend_.reset();
    open();
    std::vector<std::unique_ptr<Transaction>> readers;
    for (int i = 0; i < 31; ++i) readers.push_back(begin(false));
    return readers;
  }
  std::filesystem::path file() const { return tmp_ / "db" / "db.sql"; }
  std::string cli(const std::string& script) { return testing::run_cli("sqlite3", file(), script).output; }

  // A committed table with rows k0..k(n-1) -> v0..
  Table seed(std::string_view name, int n, bool collection = false, bool indexed = false) {
    auto w = begin(true);
    auto t = collection ? run(w->create_collection_table(name)) : run(w->create_table(name, indexed));
    EXPECT_TRUE(t) << t.error().debug();
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(run(w->put(*t, v(to_bytes("k" + std::to_string(i))), v(to_bytes("v" + std::to_string(i))), i % 2 == 1)));
    }
    EXPECT_TRUE(run(w->commit()));
    return *t;
  }

  Instance inst_;
  TempDir tmp_;
  std::shared_ptr<Backend> backend_;
};

// Tables opened from many tasks at once on a multi-thread runtime: readers open every table
// (cache hits, and misses while the writer changes the schema), some opens are abandoned
// half-way (raced against an immediate time-out, so the requesting frame goes away while the
// worker still answers), and the writer goes through table_entry, creating and dropping
// tables. Under the sanitizers every handle must come back whole, with the flavour its table
// was created with.
TEST_F(TransactionTest, ConcurrentTableOpensStayWhole) {
  constexpr int kTables = 6;
  constexpr int kReaders = 6;
  constexpr int kRounds = 30;
  auto name_of = [](int i) { return "t" + std::to_string(i); };
  // Even tables are collections, odd ones commit-id indexed plain tables.
  auto well_formed = [](int i, const Table& t) {
    const bool collection = t.is_collection();
    const bool indexed = t.is_commit_id_indexed();
    return collection == (i % 2 == 0) && indexed;
  };

  auto writer = [](std::shared_ptr<Backend> backend, auto name_of, auto well_formed) -> Task<int> {
    int faults = 0;
    for (int round = 0; round < kRounds; ++round) {
      const int i = round % kTables;
      auto w = co_await backend->write_transaction();
      if (!w) {
        ++faults;
        continue;
      }
      const std::string name = name_of(i);
      if (round % 5 == 4) {
        (void)co_await (*w)->delete_table(name);
      } else {
        auto entry = co_await (*w)->table_entry(name);
        if (!entry) {
          ++faults;
          continue;
        }
        Result<Table> t = std::unexpected(BackendError::other("not reached"));
        if (i % 2 == 0) {
          t = co_await entry->create_collection_or_open();
        } else if (entry->is_occupied()) {
          t = *entry->table();
        } else {
          t = co_await (*w)->create_table(name, true);
        }
        if (!t || !well_formed(i, *t)) ++faults;
      }
      if (!co_await (*w)->commit()) ++faults;
    }
    co_return faults;
  };
  auto reader = [](std::shared_ptr<Backend> backend, int seed, auto name_of, auto well_formed) -> Task<int> {
    int faults = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto r = co_await backend->read_transaction();
      if (!r) {
        ++faults;
        continue;
      }
      for (int i = 0; i < kTables; ++i) {
        const std::string name = name_of(i);
        if ((round + seed + i) % 3 == 0) {
          auto raced = co_await runtime::select((*r)->open_table(name), runtime::sleep_for(std::chrono::seconds(0)));
          if (raced.first && *raced.first && **raced.first && !well_formed(i, ***raced.first)) ++faults;
          continue;
        }
        auto t = co_await (*r)->open_table(name);
        if (!t || (*t && !well_formed(i, **t))) ++faults;
      }
      co_await (*r)->rollback();
    }
    co_return faults;
  };

  std::vector<runtime::JoinHandle<int>> tasks;
  tasks.push_back(inst_.handle().spawn("writer", writer(backend_, name_of, well_formed)));
  for (int s = 0; s < kReaders; ++s) {
    tasks.push_back(inst_.handle().spawn("reader", reader(backend_, s, name_of, well_formed)));
  }
  for (auto& t : tasks) {
    auto faults = run(t.join());
    ASSERT_TRUE(faults);
    EXPECT_EQ(*faults, 0);
  }
}

TEST_F(TransactionTest, CommitIdsFollowTheStoredCounter) {
  EXPECT_EQ(begin(false)->id(), 1u);  // no counter row yet
  auto w = begin(true);
  EXPECT_EQ(w->id(), 2u);
  auto t = run(w->create_table("things", false));
  ASSERT_TRUE(t) << t.error().debug();
  ASSERT_TRUE(run(w->put(*t, as_bytes("k"), as_bytes("v"), false)));
  ASSERT_TRUE(run(w->commit()));
  w.reset();
  EXPECT_EQ(cli("SELECT typeof(k), hex(v) FROM __zelto_internal__;"), "text|0200000000000000");

  auto r = begin(false);
  EXPECT_EQ(r->id(), 2u);
  auto t2 = run(r->open_table("things"));
  ASSERT_TRUE(t2 && *t2);
  EXPECT_EQ(run(r->get(**t2, as_bytes("k"))).value(), std::optional<Bytes>(to_bytes("v")));
  EXPECT_EQ(run(r->get(**t2, as_bytes("missing"))).value(), std::nullopt);
  EXPECT_EQ(begin(true)->id(), 3u);
}

// A reader's id and tables are those of its own snapshot, whoever wrote last: a foreign process,
// another connection of the pool, or the same connection in a write before. Each step reads more
// than once, committed and rolled back, so that connections that read the counter before the
// write begin again after it.
TEST_F(TransactionTest, ReadersSeeTheCounterAndTablesOfTheirOwnSnapshot) {
  seed("t", 1);
  auto reads_twice = [&](std::uint64_t id) {
    for (bool commit : {true, false, true}) {
      auto r = begin(false);
      EXPECT_EQ(r->id(), id);
      if (commit) {
        EXPECT_TRUE(run(r->commit()));
      } else {
        EXPECT_TRUE(run(r->rollback()));
      }
    }
  };
  reads_twice(2);

  // A foreign process moves the counter and adds a table.
  cli("UPDATE __zelto_internal__ SET v = x'0700000000000000'; CREATE TABLE extra (k BLOB PRIMARY KEY, v BLOB);");
  reads_twice(7);
  {
    auto r = begin(false);
    auto extra = run(r->open_table("extra"));
    ASSERT_TRUE(extra) << extra.error().debug();
    EXPECT_TRUE(extra->has_value());
  }

  // Our own write.
  {
    auto w = begin(true);
    EXPECT_EQ(w->id(), 8u);
    ASSERT_TRUE(run(w->commit()));
  }
  reads_twice(8);

  // A write on another connection of the pool while a reader holds the one it used.
  {
    auto held = begin(false);
    EXPECT_EQ(held->id(), 8u);
    auto w = begin(true);
    EXPECT_EQ(w->id(), 9u);
    ASSERT_TRUE(run(w->commit()));
    // The reader keeps its snapshot and its id.
    EXPECT_EQ(held->id(), 8u);
    auto t = run(held->open_table("t"));
    ASSERT_TRUE(t && *t);
  }
  reads_twice(9);

  // A foreign write while a reader is open: that reader's snapshot is older, later ones see it.
  {
    auto held = begin(false);
    EXPECT_EQ(held->id(), 9u);
    cli("UPDATE __zelto_internal__ SET v = x'0c00000000000000';");
    EXPECT_EQ(held->id(), 9u);
    EXPECT_EQ(begin(false)->id(), 12u);
  }
  reads_twice(12);
}

// A writer's id follows the counter whoever moved it last: its own connection's writes,
// committed or rolled back, or a foreign process (whose schema change moves the counter, as every
// writer of a store does), with the schema version the file has then.
TEST_F(TransactionTest, WritersTakeTheIdAfterTheCounterWhoeverMovedIt) {
  seed("t", 1);
  auto file_version = [&] { return std::stoi(cli("PRAGMA schema_version;")); };
  struct Step {
    const char* what;
    const char* foreign;  // run by another process before the write, or nothing
    bool commit;
    std::uint64_t id;
  };
  const Step steps[] = {
      {"own write", nullptr, true, 3},
      {"own write after own write", nullptr, true, 4},
      {"rolled back", nullptr, false, 5},
      {"after a rollback", nullptr, true, 5},
      {"foreign counter", "UPDATE __zelto_internal__ SET v = x'0900000000000000';", true, 10},
      {"own write after foreign one", nullptr, true, 11},
      {"foreign table", "UPDATE __zelto_internal__ SET v = x'0f00000000000000'; CREATE TABLE extra (k BLOB PRIMARY KEY, v BLOB);",
       true, 16},
      {"foreign counter, rolled back", "UPDATE __zelto_internal__ SET v = x'1400000000000000';", false, 21},
      {"after a foreign counter and a rollback", nullptr, true, 21},
  };
  for (const auto& step : steps) {
    if (step.foreign) cli(step.foreign);
    auto w = begin(true);
    EXPECT_EQ(w->id(), step.id) << step.what;
    EXPECT_EQ(w->schema_version(), file_version()) << step.what;
    if (step.commit) {
      ASSERT_TRUE(run(w->commit())) << step.what;
      EXPECT_EQ(begin(false)->id(), step.id) << step.what;
    } else {
      ASSERT_TRUE(run(w->rollback())) << step.what;
    }
  }
  auto r = begin(true);
  auto extra = run(r->open_table("extra"));
  ASSERT_TRUE(extra) << extra.error().debug();
  EXPECT_TRUE(extra->has_value());
}

// A read transaction holds no write lock: committing it must not write the
// counter row (the value would be unchanged anyway).
TEST_F(TransactionTest, CommittingAReadTransactionWritesNothing) {
  auto r = begin(false);
  ASSERT_TRUE(run(r->commit()));
  r.reset();
  EXPECT_EQ(cli("SELECT count(*) FROM __zelto_internal__;"), "0");

  seed("t", 1);
  // A foreign writer holds the lock; a read transaction still commits.
  ForeignWriter foreign(file());
  ASSERT_TRUE(foreign.locked());
  auto r2 = begin(false);
  EXPECT_EQ(r2->id(), 2u);
  ASSERT_TRUE(run(r2->commit()));
  foreign.release();
  EXPECT_EQ(cli("SELECT hex(v) FROM __zelto_internal__;"), "0200000000000000");
}

TEST_F(TransactionTest, TableNamesPassTheRuleBeforeReachingSql) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"users", true},        {"Users_2", true},          {"_x", true},
      {"idx_users", false},   {"___idx_coll_a", false},   {"a-b", false},
      {"a b", false},         {"caf\xC3\xA9", false},     {"t; DROP TABLE __meta", false},
      {"t\"x", false},        {"t.x", false},
  };
  auto w = begin(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = run(w->create_table(c.name, false));
    auto opened = run(w->open_table(c.name));
    auto dropped = run(w->delete_table(c.name));
    if (c.valid) {
      EXPECT_TRUE(created) << created.error().debug();
      EXPECT_TRUE(opened && *opened);
      EXPECT_TRUE(dropped);
    } else {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().kind(), BackendErrorKind::InvalidTableName);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), BackendErrorKind::InvalidTableName);
      ASSERT_FALSE(dropped);
      EXPECT_EQ(dropped.error().kind(), BackendErrorKind::InvalidTableName);
      EXPECT_FALSE(run(w->create_collection_table(c.name)));
    }
  }
  // The empty name passes the rule and is refused by SQLite.
  auto empty = run(w->create_table("", false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), BackendErrorKind::Sqlite);

  ASSERT_TRUE(run(w->create_table("dup", false)));
  EXPECT_EQ(run(w->create_table("dup", true)).error().kind(), BackendErrorKind::TableExists);
  EXPECT_EQ(run(w->delete_table("nope")).error().kind(), BackendErrorKind::TableNotFound);
  EXPECT_EQ(run(w->open_table("nope")).value(), std::nullopt);
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"), "__meta\n__zelto_internal__\ndup");
}

TEST_F(TransactionTest, CollectionTablesCarryCommitIdsTombstonesAndIndexes) {
  auto w = begin(true);
  auto coll = run(w->create_collection_table("docs"));
  ASSERT_TRUE(coll);
  EXPECT_TRUE(coll->is_collection() && coll->is_commit_id_indexed());
  // Opened again in the creating transaction: from the worker, both flags.
  auto again = run(w->open_table("docs"));
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->is_collection() && (*again)->is_commit_id_indexed());
  auto plain = run(w->create_table("plain", false));
  ASSERT_TRUE(run(w->put(*coll, as_bytes("a"), as_bytes("1"), true)));
  ASSERT_TRUE(run(w->put(*coll, as_bytes("b"), as_bytes("2"), false)));
  ASSERT_TRUE(run(w->put(*plain, as_bytes("a"), as_bytes("1"), true)));
  EXPECT_EQ(run(w->count_range(*coll, KeyRange::all(), true)).value(), 1u);
  EXPECT_EQ(run(w->count_range(*coll, KeyRange::all(), false)).value(), 1u);
  EXPECT_EQ(run(w->count_range(*coll, KeyRange::all(), std::nullopt)).value(), 2u);
  EXPECT_EQ(run(w->count_range(*plain, KeyRange::all(), false)).value(), 1u);  // filter ignored
  ASSERT_TRUE(run(w->commit()));

  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'docs' AND name LIKE 'idx%' ORDER BY name;"),
            "idx_docs_s\nidx_docs_tombstone");
  EXPECT_EQ(cli("SELECT k, s, tombstone FROM docs ORDER BY k;"), "a|2|1\nb|2|0");
  EXPECT_EQ(cli("PRAGMA table_info(plain);"), "0|k|BLOB|0||1\n1|v|BLOB|0||0");
}

// A document row keeps its rowid while it is rewritten in the same state (live or removed) and
// gets a new one when it is new or changes state; either way the file stays consistent (its
// indexes agree with the table, by the sqlite3 tool's integrity check) and a change scan returns
// every changed row once with its last value. Both single-row writes: put and a put_batch of one.
TEST_F(TransactionTest, DocumentRowsAreRewrittenInPlaceWhileTheirStateHolds) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "put_batch" : "put");
    const std::string name = batch ? "docs_b" : "docs_p";
    auto write = [&](Transaction& w, const Table& t, const char* key, const char* value, bool tombstone) {
      if (!batch) return run(w.put(t, as_bytes(key), as_bytes(value), tombstone));
      std::vector<PutEntry> one{{to_bytes(key), to_bytes(value), tombstone}};
      return run(w.put_batch(t, one));
    };
    // k|rowid|s|tombstone|v, in key order.
    auto rows = [&] { return cli("SELECT k, rowid, s, tombstone, v FROM " + name + " ORDER BY k;"); };
    auto changed_since = [&](Transaction& w, const Table& t, std::uint64_t since) {
      std::vector<std::string> out;
      // Held here: a range over a member of a temporary would outlive the temporary.
      auto got = run(run(w.get_changed(t, since, false)).value().collect());
      for (auto& r : got.value()) {
        out.push_back(std::string(r.key.begin(), r.key.end()) + "=" + std::string(r.value.begin(), r.value.end()));
      }
      std::sort(out.begin(), out.end());
      return out;
    };

    auto w = begin(true);
    auto t = run(w->create_collection_table(name));
    ASSERT_TRUE(t);
    ASSERT_TRUE(write(*w, *t, "a", "a1", false));
    ASSERT_TRUE(write(*w, *t, "b", "b1", false));
    const auto c1 = w->id();
    ASSERT_TRUE(run(w->commit()));
    EXPECT_EQ(rows(), fmt::format("a|1|{0}|0|a1\nb|2|{0}|0|b1", c1));

    // a updated in place; b removed: a new row for its tombstone.
    w = begin(true);
    ASSERT_TRUE(write(*w, *t, "a", "a2", false));
    ASSERT_TRUE(write(*w, *t, "b", "", true));
    const auto c2 = w->id();
    ASSERT_TRUE(run(w->commit()));
    EXPECT_EQ(rows(), fmt::format("a|1|{0}|0|a2\nb|3|{0}|1|", c2));

    // The tombstone rewritten as a tombstone stays; b brought back over it moves; a written twice
    // in one commit stays where it is, as one row.
    w = begin(true);
    ASSERT_TRUE(write(*w, *t, "b", "gone", true));
    ASSERT_TRUE(write(*w, *t, "a", "a3", false));
    EXPECT_EQ(changed_since(*w, *t, w->id()), (std::vector<std::string>{"a=a3", "b=gone"}));
    ASSERT_TRUE(write(*w, *t, "b", "b4", false));
    ASSERT_TRUE(write(*w, *t, "a", "a4", false));
    const auto c3 = w->id();
    EXPECT_EQ(changed_since(*w, *t, c3), (std::vector<std::string>{"a=a4", "b=b4"}));
    EXPECT_EQ(run(w->count_range(*t, KeyRange::all(), false)).value(), 2u);
    ASSERT_TRUE(run(w->commit()));
    EXPECT_EQ(rows(), fmt::format("a|1|{0}|0|a4\nb|4|{0}|0|b4", c3));
    EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");

    auto r = begin(false);
    EXPECT_EQ(changed_since(*r, *t, c2), (std::vector<std::string>{"a=a4", "b=b4"}));
    EXPECT_TRUE(changed_since(*r, *t, c3 + 1).empty());
    EXPECT_EQ(cli("SELECT count(*) FROM " + name + " INDEXED BY idx_" + name + "_tombstone WHERE tombstone = 0;"), "2");
  }
  // A batch row said to be new that is there after all is replaced, as every row once was.
  auto w = begin(true);
  auto t = run(w->open_table("docs_b"));
  ASSERT_TRUE(t && *t);
  std::vector<PutEntry> one{{to_bytes("a"), to_bytes("a5"), false, /*may_exist=*/false}};
  ASSERT_TRUE(run(w->put_batch(**t, one)));
  const auto c4 = w->id();
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT k, rowid, s, tombstone, v FROM docs_b WHERE k = CAST('a' AS BLOB);"), fmt::format("a|5|{}|0|a5", c4));
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

// Batches of one size go to tables of every kind, live and removed, more shapes than a thread
// keeps the text of, each shape again after others: every row lands in its own table with its
// own state, as the sqlite3 tool reads the file.
TEST_F(TransactionTest, BatchesOfOneSizeLandInTheirOwnTableWithTheirOwnState) {
  auto w = begin(true);
  auto docs = run(w->create_collection_table("docs"));
  auto more = run(w->create_collection_table("more"));
  auto plain = run(w->create_table("plain", false));
  auto counted = run(w->create_table("counted", true));
  ASSERT_TRUE(docs && more && plain && counted);
  struct Batch {
    const Table* table;
    const char* prefix;
    std::vector<bool> tombstones;
  };
  const std::vector<Batch> batches{
      {&*docs, "a", {false, false, false}},  {&*plain, "b", {false, false, false}}, {&*more, "c", {false, false, false}},
      {&*docs, "d", {false, false, false}},  {&*docs, "e", {true, true, true}},     {&*docs, "f", {true, true, true}},
      {&*counted, "g", {false, false, false}}, {&*more, "h", {false, false, false}}, {&*docs, "i", {false, true, false}},
      {&*more, "j", {true, true, true}},     {&*docs, "k", {false, false, false}},  {&*plain, "l", {false, false, false}},
      {&*docs, "m", {false, false}},         {&*docs, "n", {false, false, false, false}},
  };
  std::map<std::string, std::string> expected;
  for (const auto& b : batches) {
    std::vector<PutEntry> rows;
    for (std::size_t i = 0; i < b.tombstones.size(); ++i) {
      const std::string key = fmt::format("{}{}", b.prefix, i);
      rows.push_back({to_bytes(key), to_bytes("v" + key), b.tombstones[i]});
      std::string& line = expected[b.table->name()];
      if (!line.empty()) line += '\n';
      line += b.table->is_collection() ? fmt::format("{}|{}|v{}", key, b.tombstones[i] ? 1 : 0, key)
                                       : fmt::format("{}|v{}", key, key);
    }
    ASSERT_TRUE(run(w->put_batch(*b.table, rows)));
  }
  ASSERT_TRUE(run(w->commit()));
  for (const auto& [table, lines] : expected) {
    SCOPED_TRACE(table);
    const bool collection = table == "docs" || table == "more";
    EXPECT_EQ(cli(fmt::format("SELECT k, {}v FROM {} ORDER BY k;", collection ? "tombstone, " : "", table)), lines);
  }
  EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

// Rows said to be new are written as a replacement writes them, rowids included, whether they
// are new, stored already (the largest rowid among them), repeated in their batch or past the
// rows of one statement; the twin table takes the same batches as rows that may exist.
TEST_F(TransactionTest, RowsSaidToBeNewAreTheRowsAReplacementWrites) {
  struct Row {
    std::string key;
    bool tombstone = false;
  };
  std::vector<Row> long_batch;
  for (int i = 0; i < 600; ++i) long_batch.push_back({fmt::format("n{:03}", i)});
  long_batch.push_back({"a"});  // stored, in the second statement
  const std::vector<std::pair<std::string, std::vector<Row>>> batches{
      {"all new", {{"b"}, {"d"}}},
      {"one stored", {{"f"}, {"a"}}},
      {"repeated", {{"g"}, {"g", true}}},
      {"the last rowid stored", {{"e"}, {"h"}}},
      {"one new row", {{"i"}}},
      {"one stored row", {{"c", true}}},
      {"a stored one removed", {{"c", true}, {"j"}}},
      {"past one statement", long_batch},
  };
  for (bool collection : {true, false}) {
    SCOPED_TRACE(collection ? "collection" : "plain");
    const std::string as_new = collection ? "new_docs" : "new_plain";
    const std::string twin = collection ? "twin_docs" : "twin_plain";
    auto w = begin(true);
    std::vector<Table> tables;
    for (const auto& name : {as_new, twin}) {
      auto t = collection ? run(w->create_collection_table(name)) : run(w->create_table(name, false));
      ASSERT_TRUE(t);
      tables.push_back(*t);
      std::vector<PutEntry> seed;
      for (const char* k : {"a", "c", "e"}) seed.push_back({to_bytes(k), to_bytes(std::string("seed ") + k), false});
      ASSERT_TRUE(run(w->put_batch(*t, seed)));
    }
    ASSERT_TRUE(run(w->commit()));

    w = begin(true);
    for (const auto& [what, rows] : batches) {
      SCOPED_TRACE(what);
      for (bool said_new : {true, false}) {
        std::vector<PutEntry> entries;
        for (const auto& r : rows) {
          entries.push_back({to_bytes(r.key), to_bytes(what + " " + r.key), collection && r.tombstone, !said_new});
        }
        ASSERT_TRUE(run(w->put_batch(tables[said_new ? 0 : 1], entries)));
      }
    }
    ASSERT_TRUE(run(w->commit()));
    const std::string columns = collection ? "k, rowid, s, tombstone, v" : "k, rowid, v";
    const auto rows_of = [&](const std::string& t) { return cli(fmt::format("SELECT {} FROM {} ORDER BY rowid;", columns, t)); };
    EXPECT_EQ(rows_of(as_new), rows_of(twin));
    EXPECT_EQ(cli(fmt::format("SELECT count(*) FROM {};", as_new)), "610");
    EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
  }
}

TEST_F(TransactionTest, OpenTableIsServedFromTheCacheAfterCommit) {
  seed("c", 0, true);
  auto& cache = backend_->env()->table_cache();
  auto r = begin(false);
  auto first = run(r->open_table("c"));
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->is_collection());
  EXPECT_TRUE(cache.get("c", r->schema_version()).has_value());
  EXPECT_EQ(run(r->open_table("missing")).value(), std::nullopt);
  EXPECT_FALSE(cache.get("missing", r->schema_version()).has_value());
}

TEST_F(TransactionTest, TransactionsBeginAtTheFilesSchemaVersion) {
  // A connection keeps the schema version it read while the commit counter stays put: every
  // schema change must still reach the next transactions, on the reading connections and on the
  // writing one, and with it the opened-table cache they key by it.
  const Table a = seed("a", 1);
  auto file_version = [&] { return std::stoi(cli("PRAGMA schema_version;")); };
  auto write = [&](auto change) {
    auto w = begin(true);
    change(*w);
    ASSERT_TRUE(run(w->commit()));
  };
  write([&](Transaction& w) { ASSERT_TRUE(run(w.create_table("b", false))); });
  {
    auto r = begin(false);
    EXPECT_EQ(r->schema_version(), file_version());
    EXPECT_TRUE(run(r->open_table("b")).value().has_value());
  }
  write([&](Transaction& w) { ASSERT_TRUE(run(w.put(a, v(to_bytes("k")), v(to_bytes("v")), false))); });
  write([&](Transaction& w) { ASSERT_TRUE(run(w.delete_table("b"))); });
  for (const bool is_write : {false, true}) {
    auto t = begin(is_write);
    EXPECT_EQ(t->schema_version(), file_version()) << is_write;
    EXPECT_EQ(run(t->open_table("b")).value(), std::nullopt) << is_write;
  }
}

TEST_F(TransactionTest, AddCommitIdIndexStampsExistingRows) {
  Table t = seed("p", 3);
  auto w = begin(true);
  const auto c = w->id();
  EXPECT_EQ(run(w->get_if_changed(t, as_bytes("k0"), 0)).error().kind(), BackendErrorKind::NoCommitIdIndex);
  auto indexed = run(w->add_commit_id_index(t));
  ASSERT_TRUE(indexed) << indexed.error().debug();
  EXPECT_TRUE(indexed->is_commit_id_indexed());
  for (const char* k : {"k0", "k1", "k2"}) {
    EXPECT_TRUE(run(w->get_if_changed(*indexed, as_bytes(k), c)).value().has_value());
    EXPECT_FALSE(run(w->get_if_changed(*indexed, as_bytes(k), c + 1)).value().has_value());
  }
  // Already indexed: returned as is, nothing runs.
  EXPECT_TRUE(run(w->add_commit_id_index(*indexed)));
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT count(*) FROM p WHERE s = " + std::to_string(c) + ";"), "3");
  EXPECT_EQ(cli("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'p' AND name LIKE 'idx%';"), "idx_p_s");
}

TEST_F(TransactionTest, StatementTexts) {
  const Table plain = testing::table_handle("T", false, false);
  const Table indexed = testing::table_handle("T", true, false);
  const Table coll = testing::table_handle("T", true, true);
  EXPECT_EQ(sql::count_range(plain, false, false, std::nullopt), "SELECT COUNT(*) from T ");
  EXPECT_EQ(sql::count_range(coll, true, false, false), "SELECT COUNT(*) from T WHERE tombstone = 0 AND :from <= k");
  EXPECT_EQ(sql::count_range(plain, true, true, true), "SELECT COUNT(*) from T WHERE :from <= k AND k < :until_before");
  EXPECT_EQ(sql::del_range(plain, true, true, std::nullopt, std::nullopt), "DELETE FROM T WHERE ?1 <= k AND k < ?2");
  EXPECT_EQ(sql::del_range(coll, false, true, 10, false),
            "DELETE FROM T WHERE k IN (SELECT k FROM T WHERE k < ?1 AND tombstone = 0 ORDER BY k LIMIT 10)");
  std::vector<PutEntry> three(3);
  // The commit id is bound, never part of the text: one prepared statement serves every commit.
  EXPECT_EQ(sql::put_batch(indexed, three), "REPLACE INTO T VALUES (?1, ?2, ?7), (?3, ?4, ?7), (?5, ?6, ?7)");
  EXPECT_EQ(sql::put_batch(plain, std::span(three).first(1)), "REPLACE INTO T VALUES (?1, ?2)");
  three[1].tombstone = true;
  EXPECT_EQ(sql::put_batch(coll, std::span(three).first(2)), "REPLACE INTO T VALUES (?1, ?2, ?5, 0), (?3, ?4, ?5, 1)");
  // Numbers of several digits, as a full batch has.
  std::vector<PutEntry> six(6);
  six[5].tombstone = true;
  EXPECT_EQ(sql::put_batch(coll, six),
            "REPLACE INTO T VALUES (?1, ?2, ?13, 0), (?3, ?4, ?13, 0), (?5, ?6, ?13, 0), (?7, ?8, ?13, 0), "
            "(?9, ?10, ?13, 0), (?11, ?12, ?13, 1)");
  EXPECT_EQ(sql::put(plain, true), "REPLACE INTO T VALUES (?1, ?2)");
  EXPECT_EQ(sql::put(indexed, false), "REPLACE INTO T VALUES (?1, ?2, ?3)");
  EXPECT_EQ(sql::put(coll, true), "REPLACE INTO T VALUES (?1, ?2, ?3, 1)");
  EXPECT_EQ(sql::like_prefix_pattern("a\\b%c_d"), "a\\\\b\\%c\\_d%");
}

TEST_F(TransactionTest, PutBatchLimitsAndTheEngineParameterLimit) {
  inst_.set<std::uint64_t>("sqlite_batch_size", 10);
  EXPECT_EQ(backend_->max_batch_size(), 10u);
  auto w = begin(true);
  auto t = run(w->create_table("t", true));
  ASSERT_TRUE(t);
  EXPECT_TRUE(run(w->put_batch(*t, {})));
  std::vector<PutEntry> fifteen(15);
  auto refused = run(w->put_batch(*t, fifteen));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackendErrorKind::BatchSizeExceeded);
  EXPECT_EQ(refused.error().actual(), 11u);
  EXPECT_EQ(refused.error().max(), 10u);

  // 1000 rows are 2000 parameters: more than one statement may bind.
  inst_.set<std::uint64_t>("sqlite_batch_size", 1000);
  std::vector<PutEntry> rows;
  for (int i = 0; i < 1000; ++i) rows.push_back({to_bytes(fmt::format("{:04}", i)), to_bytes("x"), false});
  auto put = run(w->put_batch(*t, rows));
  ASSERT_TRUE(put) << put.error().debug();
  EXPECT_EQ(run(w->count_range(*t, KeyRange::all(), std::nullopt)).value(), 1000u);
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT count(*), min(k), max(k), min(s), max(s) FROM t;"), "1000|0000|0999|2|2");
}

TEST_F(TransactionTest, DeleteKeyBatches) {
  Table t = seed("t", 3);
  auto w = begin(true);
  std::vector<Bytes> keys = {to_bytes("k0"), to_bytes("nope"), to_bytes("k2")};
  auto gone = run(w->del_key_batch(t, keys));
  ASSERT_TRUE(gone) << gone.error().debug();
  std::sort(gone->begin(), gone->end());
  EXPECT_EQ(*gone, (std::vector<Bytes>{to_bytes("k0"), to_bytes("k2")}));
  EXPECT_TRUE(run(w->del_key_batch(t, {})).value().empty());
  EXPECT_EQ(run(w->del_key_batch_hashed(t, std::vector<Bytes>{to_bytes("k1"), to_bytes("k1")})).value().size(), 1u);

  inst_.set<std::uint64_t>("sqlite_batch_size", 5);
  auto refused = run(w->del_key_batch(t, std::vector<Bytes>(7, to_bytes("x"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().actual(), 7u);
  EXPECT_EQ(refused.error().max(), 5u);

  // More keys than one statement may bind.
  inst_.set<std::uint64_t>("sqlite_batch_size", 3000);
  std::vector<PutEntry> rows;
  std::vector<Bytes> all;
  for (int i = 0; i < 2500; ++i) {
    all.push_back(to_bytes(fmt::format("r{:05}", i)));
    if (i % 2 == 0) rows.push_back({all.back(), to_bytes("x"), false});
  }
  for (std::size_t i = 0; i < rows.size(); i += 1000) {
    ASSERT_TRUE(run(w->put_batch(t, std::span(rows).subspan(i, std::min<std::size_t>(1000, rows.size() - i)))));
  }
  auto many = run(w->del_key_batch_hashed(t, all));
  ASSERT_TRUE(many) << many.error().debug();
  EXPECT_EQ(many->size(), 1250u);
  EXPECT_TRUE(run(w->is_empty(t)).value());
}

TEST_F(TransactionTest, RangesCountsAndDeletes) {
  Table t = seed("t", 10, true);  // k0..k9, odd ones tombstoned
  auto w = begin(true);
  Bytes k2 = to_bytes("k2"), k5 = to_bytes("k5");
  struct Case {
    const char* what;
    KeyRange range;
    store_backend::TombstoneFilter filter;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"all", KeyRange::all(), std::nullopt, 10},
      {"from k2", KeyRange::starting_at(k2), std::nullopt, 8},
      {"until k5", KeyRange::before(k5), std::nullopt, 5},
      {"k2..k5", KeyRange::between(k2, k5), std::nullopt, 3},
      {"k2..k2", KeyRange::between(k2, k2), std::nullopt, 0},
      {"tombstoned", KeyRange::all(), true, 5},
      {"live k2..k5", KeyRange::between(k2, k5), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(w->count_range(t, c.range, c.filter)).value(), c.count);
  }
  EXPECT_EQ(run(w->del_range(t, KeyRange::all(), 0, std::nullopt)).value(), 0u);
  EXPECT_EQ(run(w->del_range(t, KeyRange::starting_at(k2), 2, true)).value(), 2u);  // k3, k5
  EXPECT_EQ(run(w->get(t, as_bytes("k3"))).value(), std::nullopt);
  EXPECT_EQ(run(w->del_range(t, KeyRange::between(k2, k5), std::nullopt, std::nullopt)).value(), 2u);  // k2, k4
  EXPECT_TRUE(run(w->del_key(t, as_bytes("k0"))).value());
  EXPECT_FALSE(run(w->del_key(t, as_bytes("k0"))).value());
  EXPECT_EQ(run(w->del_range(t, KeyRange::all(), std::nullopt, false)).value(), 2u);  // k6, k8
  EXPECT_FALSE(run(w->is_empty(t)).value());
  EXPECT_EQ(run(w->clear(t)).value(), 3u);  // k1, k7, k9
  EXPECT_EQ(run(w->clear(t)).value(), 0u);
  EXPECT_TRUE(run(w->is_empty(t)).value());
}

TEST_F(TransactionTest, ListTablesWithPrefixTakesPatternCharactersLiterally) {
  auto w = begin(true);
  for (const char* n : {"a_b", "axb", "a_c", "B_1", "b_2"}) ASSERT_TRUE(run(w->create_table(n, false)));
  EXPECT_EQ(run(w->list_tables_with_prefix("a_")).value(), (std::vector<std::string>{"a_b", "a_c"}));
  EXPECT_EQ(run(w->list_tables_with_prefix("A_")).value(), (std::vector<std::string>{"a_b", "a_c"}));
  EXPECT_EQ(run(w->list_tables_with_prefix("b")).value(), (std::vector<std::string>{"B_1", "b_2"}));
  EXPECT_TRUE(run(w->list_tables_with_prefix("%")).value().empty());
  EXPECT_EQ(run(w->list_tables_with_prefix("__")).value(), (std::vector<std::string>{"__meta", "__zelto_internal__"}));
}

TEST_F(TransactionTest, GetChangedStreamsInBatches) {
  inst_.set<std::uint64_t>("sqlite_batch_size", 1000);
  auto w = begin(true);
  auto t = run(w->create_table("t", true));
  auto plain = run(w->create_table("p", false));
  std::vector<PutEntry> rows;
  constexpr int kCount = 2 * static_cast<int>(kRowBatchSize) + 2;
  for (int i = 0; i < kCount; ++i) rows.push_back({to_bytes(fmt::format("{:04}", kCount - 1 - i)), to_bytes("v"), false});
  ASSERT_TRUE(run(w->put_batch(*t, rows)));
  EXPECT_EQ(run(w->get_changed(*plain, 0, true)).error().kind(), BackendErrorKind::NoCommitIdIndex);
  auto stream = run(w->get_changed(*t, 0, true));
  ASSERT_TRUE(stream);
  std::vector<std::size_t> sizes;
  std::vector<Bytes> keys;
  while (auto batch = run(stream->next_batch())) {
    ASSERT_TRUE(*batch);
    sizes.push_back((*batch)->size());
    for (auto& r : **batch) keys.push_back(r.key);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kRowBatchSize, kRowBatchSize, 2}));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(run(run(w->get_changed(*t, w->id() + 1, false)).value().collect()).value().size(), 0u);
  ASSERT_TRUE(run(w->commit()));
}

TEST_F(TransactionTest, DroppedOrRolledBackWritesLeaveNoTrace) {
  Table t = seed("t", 0);
  {
    auto w = begin(true);
    ASSERT_TRUE(run(w->put(t, as_bytes("a"), as_bytes("1"), false)));
    ASSERT_TRUE(run(w->create_table("later", false)));
  }  // dropped
  auto w = begin(true);
  EXPECT_EQ(w->id(), 3u);
  ASSERT_TRUE(run(w->put(t, as_bytes("b"), as_bytes("1"), false)));
  ASSERT_TRUE(run(w->rollback()));
  EXPECT_TRUE(run(w->rollback()));  // again: nothing left to end
  EXPECT_EQ(run(w->get(t, as_bytes("b"))).error().kind(), BackendErrorKind::SendError);
  w.reset();
  auto r = begin(false);
  EXPECT_TRUE(run(r->is_empty(t)).value());
  EXPECT_EQ(run(r->open_table("later")).value(), std::nullopt);
  EXPECT_EQ(r->id(), 2u);
}

TEST_F(TransactionTest, OperationsAfterCommitAreRefused) {
  auto w = begin(true);
  auto t = run(w->create_table("t", false));
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(run(w->put(*t, as_bytes("a"), as_bytes("1"), false)).error().kind(), BackendErrorKind::SendError);
  EXPECT_EQ(run(w->commit()).error().kind(), BackendErrorKind::SendError);
}

// Dropping the handle interrupts a statement that is still running.
// Short requests may run on the requesting thread, but never ahead of what is queued for the
// worker or beside an open stream: each read below sees every write made before it, and the
// stream, read between the writes, still yields every row written before it started.
TEST_F(TransactionTest, RequestsKeepTheirOrderWhateverThreadRunsThem) {
  Table t = seed("t", 0);
  auto w = begin(true);
  std::vector<PutEntry> rows;
  for (int i = 0; i < 3 * static_cast<int>(kRowBatchSize); ++i) rows.push_back({to_bytes(fmt::format("a{:04}", i)), to_bytes("x"), false});
  ASSERT_TRUE(run(w->put_batch(t, rows)));
  // From here a range scan's channel holds one batch: the stream below stays open.
  inst_.set<std::uint64_t>("sqlite_batch_size", kRowBatchSize);
  EXPECT_EQ(w->channel_backlog_for_limit(std::nullopt), 1u);

  // Queued on the worker, then a get that could run inline: it must wait its turn.
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  ASSERT_TRUE(w->worker().signal(signal::Run{[reply = std::move(tx)](Connection& conn) mutable {
    (void)std::move(reply).send(conn.execute_batch("INSERT INTO t VALUES (x'71', x'31')").has_value());
  }}));
  EXPECT_EQ(run(w->get(t, as_bytes("q"))).value(), std::optional<Bytes>(to_bytes("1")));
  EXPECT_TRUE(run(rx.recv()).value());

  // A stream holds the worker: writes and reads made while it is open interleave with it.
  auto stream = run(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt));
  ASSERT_TRUE(stream);
  auto first = run(stream->next_batch());
  ASSERT_TRUE(first && *first);
  std::size_t seen = (*first)->size();
  ASSERT_TRUE(run(w->put(t, as_bytes("b"), as_bytes("2"), false)));
  EXPECT_EQ(run(w->get(t, as_bytes("b"))).value(), std::optional<Bytes>(to_bytes("2")));
  EXPECT_TRUE(run(w->del_key(t, as_bytes("q"))).value());
  while (auto batch = run(stream->next_batch())) {
    ASSERT_TRUE(*batch);
    seen += (*batch)->size();
  }
  EXPECT_GE(seen, rows.size());
  EXPECT_EQ(run(w->get(t, as_bytes("q"))).value(), std::nullopt);
  ASSERT_TRUE(run(w->commit()));
  EXPECT_EQ(cli("SELECT count(*), sum(k = x'62') FROM t;"), fmt::format("{}|1", rows.size() + 1));
}

// put_batch binds its rows where the caller holds them. A put whose caller stops waiting (raced
// against an immediate time-out, its rows freed as soon as the race is over) ran whole before it
// was abandoned, was never sent, or never runs at all: then the transaction fails instead of
// committing without it. Under the sanitizers the worker never reads the freed rows. Sent straight to the
// worker with its answer's receiver already gone, such a write ends the transaction unrun.
TEST_F(TransactionTest, AnAbandonedPutBatchRunsWholeOrEndsItsTransaction) {
  Table t = seed("t", 0);
  constexpr std::size_t kRows = 2 * kShortBatchRows + 1;  // past the inline limit: the worker runs it
  {
    auto w = begin(true);
    std::vector<PutEntry> rows;
    for (std::size_t i = 0; i < 3 * kRowBatchSize; ++i) rows.push_back({to_bytes(fmt::format("a{:04}", i)), to_bytes("x"), false});
    ASSERT_TRUE(run(w->put_batch(t, rows)));
    ASSERT_TRUE(run(w->commit()));
  }
  // A range scan's channel holds one batch: a scan left open keeps every request on the worker.
  inst_.set<std::uint64_t>("sqlite_batch_size", kRowBatchSize);
  int whole = 0, ended = 0;
  for (int round = 0; round < 24; ++round) {
    auto w = begin(true);
    ASSERT_TRUE(w);
    auto scan = std::make_optional(run(w->get_range(t, KeyRange::all(), std::nullopt, std::nullopt)));
    ASSERT_TRUE(*scan);
    ASSERT_TRUE(run((*scan)->next_batch()));
    auto put = [](Transaction& txn, Table table, std::size_t rows, int round) -> Task<Result<void>> {
      std::vector<PutEntry> entries;
      for (std::size_t i = 0; i < rows; ++i) {
        entries.push_back({to_bytes(fmt::format("r{}-{:04}", round, i)), Bytes(512, static_cast<std::uint8_t>(i)), false});
      }
      co_return co_await txn.put_batch(table, entries);
    };
    auto raced = run(runtime::select(put(*w, t, kRows, round), runtime::sleep_for(std::chrono::seconds(0))));
    const bool put_ok = raced.first && *raced.first;
    scan.reset();
    const bool committed = run(w->commit()).has_value();
    const std::string count = cli(fmt::format("SELECT count(*) FROM t WHERE k >= CAST('r{0}-' AS BLOB) AND k < CAST('r{0}.' AS BLOB);", round));
    if (committed) {
      // Nothing when the race ended before the put was sent.
      if (put_ok || count != "0") {
        EXPECT_EQ(count, std::to_string(kRows)) << "round " << round;
      }
      ++whole;
    } else {
      EXPECT_FALSE(put_ok) << "round " << round;
      EXPECT_EQ(count, "0") << "round " << round;
      ++ended;
    }
  }
  EXPECT_EQ(whole + ended, 24);

  auto w = begin(true);
  auto gone = std::make_unique<Bytes>(to_bytes("freed before the worker gets to it"));
  BorrowedParams params{ByteView(*gone), ByteView(*gone)};
  gone.reset();
  std::vector<std::pair<std::string, BorrowedParams>> statements;
  statements.emplace_back(sql::put_batch(t, std::vector<PutEntry>(1)), std::move(params));
  auto [tx, rx] = runtime::oneshot::channel<Result<std::uint64_t>>();
  { auto dropped = std::move(rx); }
  ASSERT_TRUE(w->worker().signal(signal::ExecuteBorrowed{std::move(statements), std::move(tx), std::nullopt, false}));
  EXPECT_FALSE(run(w->commit()));
  EXPECT_EQ(cli("SELECT count(*) FROM t WHERE k = CAST('freed before the worker gets to it' AS BLOB);"), "0");
}

// A lent multi-key read hands over get_multiple's rows on each of its roads: on the caller's
// thread, on the worker while a scan of the transaction holds the connection, and for more keys
// than one read of the caller's thread takes; tombstones skipped or not; a failure after them.
TEST_F(TransactionTest, LentMultiKeyReadsHandOverTheRowsOfGetMultiple) {
  Table docs = seed("c", 8, /*collection=*/true);  // odd rows are tombstones
  Table big = seed("b", 0);
  {
    auto w = begin(true);
    std::vector<PutEntry> rows;
    for (std::size_t i = 0; i < 3 * kRowBatchSize; ++i) rows.push_back({to_bytes(fmt::format("a{:04}", i)), to_bytes("x"), false});
    ASSERT_TRUE(run(w->put_batch(big, rows)));
    ASSERT_TRUE(run(w->commit()));
  }
  // A range scan's channel holds one batch: a scan left open keeps every request on the worker.
  inst_.set<std::uint64_t>("sqlite_batch_size", kRowBatchSize);
  auto text = [](ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); };
  auto lent = [&](Transaction& txn, const Table& table, const std::vector<Bytes>& keys, bool skip) {
    std::vector<std::string> rows;
    const store_backend::LentReads::Visit visit = [&](ByteView k, ByteView val) { rows.push_back(text(k) + "=" + text(val)); };
    const std::vector<ByteView> views(keys.begin(), keys.end());
    auto read = run(store_backend::visit_multiple(txn, table, views, skip, visit));
    EXPECT_TRUE(read) << read.error().debug();
    std::ranges::sort(rows);
    return rows;
  };
  auto owned = [&](Transaction& txn, const Table& table, const std::vector<Bytes>& keys, bool skip) {
    std::vector<std::string> rows;
    auto all = run(run(txn.get_multiple(table, keys, skip)).value().collect());
    EXPECT_TRUE(all);
    for (const auto& r : *all) rows.push_back(text(r.key) + "=" + text(r.value));
    std::ranges::sort(rows);
    return rows;
  };
  const std::vector<Bytes> few{to_bytes("k1"), to_bytes("k2"), to_bytes("k2"), to_bytes("k5"), to_bytes("k9"), to_bytes("k0")};
  std::vector<Bytes> many;
  for (std::size_t i = 0; i < kRowBatchSize + 40; ++i) many.push_back(to_bytes(fmt::format("a{:04}", 2 * i)));
  many.push_back(to_bytes("a9999"));
  // Read here in pieces: a key listed on both sides of a piece's end still yields its row once;
  // keys out of order go to the worker.
  std::vector<Bytes> repeated = many;
  repeated.insert(repeated.begin() + kRowBatchSize, Bytes(many[kRowBatchSize - 1]));
  repeated.insert(repeated.begin() + 10, 3, Bytes(many[10]));
  const std::vector<Bytes> descending(many.rbegin(), many.rend());
  struct Case {
    const char* name;
    const Table& table;
    const std::vector<Bytes>& keys;
    bool skip_tombstones;
    bool scan_open;
    std::size_t rows;
  };
  const Case cases[] = {
      {"here, tombstones kept", docs, few, false, false, 4},
      {"here, tombstones skipped", docs, few, true, false, 2},
      {"on the worker behind a scan", docs, few, false, true, 4},
      {"more keys than a read here", big, many, false, false, kRowBatchSize + 40},
      {"more keys, behind a scan", big, many, false, true, kRowBatchSize + 40},
      {"more keys, some repeated", big, repeated, false, false, kRowBatchSize + 40},
      {"more keys, descending", big, descending, false, false, kRowBatchSize + 40},
  };
  for (const auto& c : cases) {
    auto w = begin(false);
    ASSERT_TRUE(w);
    std::optional<store_backend::RowStream> scan;
    if (c.scan_open) {
      scan.emplace(run(w->get_range(big, KeyRange::all(), std::nullopt, std::nullopt)).value());
      ASSERT_TRUE(run(scan->next_batch())) << c.name;
    }
    const auto got = lent(*w, c.table, c.keys, c.skip_tombstones);
    EXPECT_EQ(got.size(), c.rows) << c.name;
    EXPECT_EQ(got, owned(*w, c.table, c.keys, c.skip_tombstones)) << c.name;
  }

  // The table is gone: the read fails, here and behind a scan, and visits nothing.
  for (bool scan_open : {false, true}) {
    auto w = begin(true);
    ASSERT_TRUE(run(w->delete_table("c")));
    std::optional<store_backend::RowStream> scan;
    if (scan_open) {
      scan.emplace(run(w->get_range(big, KeyRange::all(), std::nullopt, std::nullopt)).value());
      ASSERT_TRUE(run(scan->next_batch()));
    }
    int visited = 0;
    const store_backend::LentReads::Visit visit = [&](ByteView, ByteView) { ++visited; };
    const std::vector<ByteView> views(few.begin(), few.end());
    EXPECT_FALSE(run(store_backend::visit_multiple(*w, docs, views, false, visit))) << scan_open;
    EXPECT_EQ(visited, 0) << scan_open;
  }
}

// Writes take turns on one connection, whose page cache and memory map stay valid across its own
// commits, whether they commit or roll back; reads never get it. A connection is told apart by a
// setting of its own that nothing else turns on (the cell size check; its page cache size is sized
// again when a reader opens a connection), which no transaction undoes.
TEST_F(TransactionTest, WritesTakeTurnsOnOneConnection) {
  Table t = seed("t", 1);
  auto mark = [](Connection& conn) { return conn.execute_batch("PRAGMA cell_size_check = 1").has_value(); };
  auto marked = [](Connection& conn) {
    auto s = conn.prepare("PRAGMA cell_size_check");
    return s && s->step().value_or(false) && s->column_int64(0) == 1;
  };
  auto w = begin(true);
  ASSERT_TRUE(with_connection<bool>(inst_, *w, mark));
  ASSERT_TRUE(run(w->commit()));
  auto r = begin(false);
  EXPECT_FALSE(with_connection<bool>(inst_, *r, marked));
  for (bool commit : {true, false, true}) {
    auto next = begin(true);
    EXPECT_TRUE(with_connection<bool>(inst_, *next, marked));
    ASSERT_TRUE(run(next->put(t, as_bytes("k"), as_bytes("v"), false)));
    if (commit) {
      ASSERT_TRUE(run(next->commit()));
    }
  }
  r.reset();

  auto after = begin(true);
  EXPECT_TRUE(with_connection<bool>(inst_, *after, marked));
  ASSERT_TRUE(run(after->put(t, as_bytes("k2"), as_bytes("v"), false)));
  ASSERT_TRUE(run(after->commit()));
  EXPECT_EQ(cli("SELECT count(*) FROM t;"), "3");
}

TEST_F(TransactionTest, AbandonedTransactionInterruptsItsStatement) {
  auto r = begin(false);
  auto [tx, rx] = runtime::oneshot::channel<Result<void>>();
  ASSERT_TRUE(r->worker().signal(signal::Run{[reply = std::move(tx)](Connection& conn) mutable {
    auto res = conn.execute_batch(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c;");
    (void)std::move(reply).send(res ? Result<void>{} : std::unexpected(sqlite_error(res.error())));
  }}));
  r.reset();
  auto outcome = run(rx.recv());
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  ASSERT_TRUE(outcome->error().sqlite_error());
  EXPECT_EQ(outcome->error().sqlite_error()->primary_code(), SQLITE_INTERRUPT);
}

TEST_F(TransactionTest, ForeignWriterMakesTimedBeginsTimeOutAndUntimedOnesWait) {
  inst_.set<configuration::Seconds>("sqlite3_busy_timeout_secs", configuration::Seconds{1});
  backend_.reset();
  open();
  Table t = seed("t", 0);
  ForeignWriter foreign(file());
  ASSERT_TRUE(foreign.locked());

  auto timed = run(backend_->write_transaction());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), BackendErrorKind::BeginTransactionTimeout);
  EXPECT_EQ(timed.error().message(), "timed out while beginning transaction");
  // So does an asynchronous caller's: its attempt to begin in place finds the lock taken, and the
  // worker thread that waits instead gives up in time.
  auto timed_async = run(inst_.handle().spawn("timed", backend_->write_transaction()).join());
  ASSERT_TRUE(timed_async);
  ASSERT_FALSE(*timed_async);
  EXPECT_EQ((*timed_async).error().kind(), BackendErrorKind::BeginTransactionTimeout);

  // The untimed begin retries until the foreign writer lets go.
  auto waiting = inst_.handle().spawn("untimed", backend_->begin(true, false));
  foreign.release();
  auto w = run(waiting.join());
  ASSERT_TRUE(w && *w) << (*w).error().debug();
  // The connection's own busy time-out is back after the waiting begin.
  auto [tx, rx] = runtime::oneshot::channel<std::int64_t>();
  ASSERT_TRUE((**w)->worker().signal(signal::Run{[reply = std::move(tx)](Connection& conn) mutable {
    auto s = conn.prepare_cached("PRAGMA busy_timeout");
    (void)s->step();
    (void)std::move(reply).send(s->column_int64(0));
  }}));
  EXPECT_EQ(run(rx.recv()).value(), 1000);
  ASSERT_TRUE(run((**w)->put(t, as_bytes("a"), as_bytes("1"), false)));
  ASSERT_TRUE(run((**w)->commit()));
  EXPECT_EQ(cli("SELECT count(*) FROM t;"), "1");
}

TEST_F(TransactionTest, PermitsAndTheirMetrics) {
  testing::MetricsCapture metrics;
  inst_.set<std::uint64_t>("sqlite3_max_connections", 32);
  backend_.reset();
  open();
  EXPECT_EQ(backend_->env()->pool().available_permits(false), 31u);
  EXPECT_EQ(backend_->env()->pool().available_permits(true), 1u);

  auto first = begin(true);
  auto second = inst_.handle().spawn("second", backend_->begin(true, false));
  auto r = begin(false);  // reads never wait for the write permit
  // The second writer must be waiting for its permit before the first lets it go, or it would count
  // as immediate.
  ASSERT_TRUE(test_support::eventually([&] { return backend_->env()->pool().permit_awaited(true); }));
  EXPECT_EQ(backend_->env()->pool().available_permits(false), 30u);
  ASSERT_TRUE(run(first->commit()));
  auto w2 = run(second.join());
  ASSERT_TRUE(w2 && *w2);
  EXPECT_EQ((**w2)->id(), 3u);

  const auto& key = sqlite_metrics::TXN_PERMITS_INFO.key;
  EXPECT_GE(metrics.counter(key, {{"mode", "write"}, {"outcome", "immediate"}}), 1u);
  EXPECT_EQ(metrics.counter(key, {{"mode", "write"}, {"outcome", "deferred"}}), 1u);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::TXN_PERMIT_LATENCY_SECS_INFO.key, {{"mode", "write"}}), 1u);
}

// A write transaction of a store that follows a relaxed-durability watch runs with synchronous 0
// while the watch says relaxed, and with the level read at open once it says so no more; reads, and
// the writes of a store without a watch, leave the pragma as their connection has it.
TEST_F(TransactionTest, WritesFollowTheRelaxedDurabilityWatch) {
  inst_.set<std::uint64_t>("sqlite3_synchronous", 2);
  auto [relaxed, watch] = runtime::watch::channel<bool>(false);
  auto opened =
      run(Backend::builder(tmp_ / "relaxed", inst_.registry()).with_relaxed_durability_watch(std::move(watch)).build());
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  backend_.reset();
  open();  // a store without a watch, opened with the same level
  struct Case {
    Backend* backend;
    bool write;
    std::optional<bool> relax;  // sent on the watch first
    std::optional<std::int64_t> override;
    std::int64_t synchronous;  // as the begun transaction's connection has it
  };
  const Case cases[] = {
      {opened->get(), true, std::nullopt, 2, 2}, {opened->get(), true, true, 0, 0},
      {opened->get(), false, std::nullopt, std::nullopt, 2}, {opened->get(), true, false, 2, 2},
      {backend_.get(), true, std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.backend == backend_.get() ? "no watch" : "watch") << " write=" << c.write
                                      << " relax=" << (c.relax ? (*c.relax ? "true" : "false") : "-"));
    if (c.relax) relaxed.send_replace(*c.relax);
    ConnectionPool& pool = c.backend->env()->pool();
    auto acquired = run(pool.acquire_permit(c.write));
    ASSERT_TRUE(acquired.has_value()) << acquired.error().debug();
    EXPECT_EQ(acquired->first.synchronous_override, c.override);
    auto begun = pool.begin_with_permit(std::move(acquired->first), false);
    ASSERT_TRUE(begun.has_value()) << begun.error().debug();
    auto stmt = begun->connection().prepare("PRAGMA synchronous");
    ASSERT_TRUE(stmt && stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_int64(0), c.synchronous);
  }
}

TEST_F(TransactionTest, BeginTimeOutBoundsTheWaitForAPermit) {
  auto readers = reopen_holding_read_permits(configuration::Seconds{1});
  auto refused = run(backend_->read_transaction());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackendErrorKind::BeginTransactionTimeout);
  // Writers have their own permit.
  auto w = begin(true);
  ASSERT_TRUE(w);
  readers.pop_back();
  EXPECT_TRUE(run(backend_->read_transaction()));

  // A zero begin time-out refuses timed begins at once but never the untimed one.
  inst_.set<configuration::Seconds>("sqlite3_begin_txn_timeout_secs", configuration::Seconds{0});
  ASSERT_TRUE(run(w->commit()));
  auto untimed = run(backend_->write_transaction_no_timeout());
  EXPECT_TRUE(untimed) << untimed.error().debug();
}

// A begin that has to wait is limited on the clock abstraction: on a virtual clock a timed begin
// gives up, and an untimed one counts its intervals, as virtual time passes, whichever road it
// takes (a read begins on the caller's thread, an asynchronous caller's write on a worker).
TEST_F(TransactionTest, BeginLimitsFollowTheVirtualClock) {
  using namespace std::chrono_literals;
  testing::MetricsCapture metrics;
  const auto timed_out = [&](const char* mode) {
    return metrics.counter(sqlite_metrics::TXN_ATTEMPTS_INFO.key, {{"mode", mode}, {"outcome", "timed_out"}});
  };
  auto readers = reopen_holding_read_permits(configuration::Seconds{600});
  auto writer = begin(true);
  const auto real_start = std::chrono::steady_clock::now();
  {
    time::VirtualTime vt;
    for (const bool write : {false, true}) {
      SCOPED_TRACE(write ? "write" : "read");
      auto waiting = vt.spawn("timed", backend_->begin(write, true));
      vt.run_until_idle();
      vt.advance(599s);
      EXPECT_FALSE(waiting.is_finished());
      vt.advance(1s);
      ASSERT_TRUE(waiting.is_finished());
      auto got = waiting.blocking_join();
      ASSERT_TRUE(got.has_value());
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind(), BackendErrorKind::BeginTransactionTimeout);
    }
  }
  EXPECT_EQ(timed_out("read"), 1u);
  EXPECT_EQ(timed_out("write"), 1u);
  writer.reset();

  // An untimed write waits for a foreign writer on its worker thread; the caller counts the
  // intervals meanwhile and never gives up.
  ForeignWriter foreign(file());
  ASSERT_TRUE(foreign.locked());
  {
    time::VirtualTime vt;
    auto waiting = vt.spawn("untimed", backend_->begin(true, false));
    vt.run_until_idle();
    for (int i = 0; i < 3; ++i) vt.advance(600s);
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(timed_out("write"), 4u);
    foreign.release();
    ASSERT_TRUE(test_support::eventually([&] {
      vt.run_until_idle();
      return waiting.is_finished();
    }));
    auto got = waiting.blocking_join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().debug();
  }
  EXPECT_EQ(timed_out("write"), 4u);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 60s) << "the limits waited on real time";
}

TEST_F(TransactionTest, EnvironmentsArePathCountedAndReleasedAfterTheirWorkers) {
  auto path = backend_->env()->path();
  EXPECT_EQ(path_refcounts::count(path), 1u);
  auto second = run(Backend::builder(tmp_ / "db", inst_.registry()).build());
  ASSERT_TRUE(second);
  EXPECT_EQ(path_refcounts::count(path), 2u);
  second->reset();
  EXPECT_EQ(path_refcounts::count(path), 1u);

  // The last reference to an environment goes away on a runtime worker
  // thread while the transaction's worker may still be ending: the drop
  // must not block that thread.
  auto txn = begin(false);
  auto stage = backend_->env()->stage();
  backend_.reset();
  EXPECT_EQ(path_refcounts::count(path), 1u);
  EXPECT_EQ(*stage.borrow(), EnvStage::Live) << "the transaction holds the environment";
  run([](std::unique_ptr<Transaction> t) -> Task<void> {
    t.reset();
    co_return;
  }(std::move(txn)));
  // The count is released once the worker has ended and the pool's connections are closed, which
  // the environment's end tells.
  EXPECT_TRUE(run(stage.wait_for([](const EnvStage& s) { return s == EnvStage::Ended; })).has_value());
  EXPECT_EQ(path_refcounts::count(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal")) << "a connection was still open";

  // Off the runtime the drop waits in place for the worker, which ends as
  // soon as the handle has closed its requests: the count is gone on return.
  open();
  auto w = begin(true);
  backend_.reset();
  auto started = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_EQ(path_refcounts::count(path), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace zelto::backend_sqlite3
