#include "backend_sqlite3/opening/builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/opening/delete.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/txn/transaction.h"
#include "backend_sqlite3/engine/metrics.h"
#include "backend_sqlite3/opening/probe.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"

namespace zelto::backend_sqlite3 {
namespace {

using store_backend::BackendErrorKind;
using store_backend::Result;
using testing::Instance;
using testing::TempDir;

class BuilderTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<Backend>> open(builder::Builder b) { return inst_.run(std::move(b).build()); }
  builder::Builder builder(const std::filesystem::path& dir) { return Backend::builder(dir, inst_.registry()); }

  // Writes one row through the backend and commits.
  void write_row(Backend& backend) {
    auto ok = inst_.run([&]() -> runtime::Task<bool> {
      auto txn = co_await backend.write_transaction();
      if (!txn) co_return false;
      auto t = co_await (*txn)->create_table("things" + std::to_string(tables_++), false);
      if (!t) co_return false;
      auto put = co_await (*txn)->put(*t, store_backend::as_bytes("k"), store_backend::as_bytes("v"), false);
      if (!put) co_return false;
      auto done = co_await (*txn)->commit();
      co_return done.has_value();
    }());
    EXPECT_TRUE(ok);
  }

  std::string cli(const std::string& tool, const std::filesystem::path& file, const std::string& script) {
    return testing::run_cli(tool, file, script).output;
  }

  // Declared first: destroyed last, after every backend of a test.
  Instance inst_;
  TempDir tmp_;
  int tables_ = 0;
};

TEST_F(BuilderTest, NewPlainDatabaseIsWalWithTheDefaultTables) {
  auto dir = tmp_ / "a" / "b";  // missing parents are created
  auto backend = open(builder(dir));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  write_row(**backend);
  backend->reset();

  auto file = dir / "db.sql";
  EXPECT_EQ(check_encryption_file(file), EncryptionProbe::Plain);
  auto reopened = open(builder(dir));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_FALSE(is_encrypted(**reopened));
  reopened->reset();
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  EXPECT_EQ(cli("sqlite3", file, "PRAGMA journal_mode;"), "wal");
  EXPECT_EQ(cli("sqlite3", file, "PRAGMA auto_vacuum;"), "0");  // not the primary store
  auto tables = cli("sqlite3", file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
  EXPECT_NE(tables.find("__meta"), std::string::npos) << tables;
  EXPECT_NE(tables.find("__zelto_internal__"), std::string::npos) << tables;
  EXPECT_NE(tables.find("things"), std::string::npos) << tables;
}

TEST_F(BuilderTest, PrimaryStoreIsIncrementallyVacuumedAndReportsItOncePerOpen) {
  auto dir = tmp_ / "zelto_store";
  std::mutex mu;
  std::vector<BackendInfoEvent> events;
  auto callback = [&](const BackendInfoEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  for (int round = 0; round < 2; ++round) {
    auto backend = open(builder(dir).primary_store().with_callback(callback));
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    backend->reset();
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(events.back(), BackendInfoEvent{BackendInfoEvent::AutoVacuum{2}});
    EXPECT_EQ(events.back().tag(), BackendInfoEvent::Tag::AutoVacuum);
  }
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  EXPECT_EQ(cli("sqlite3", dir / "db.sql", "PRAGMA auto_vacuum;\nPRAGMA journal_mode;"), "2\nwal");
}

// An opening prepared ahead says nothing until it is finished, and then what build() would have
// said, in the same order; one dropped unfinished leaves the directory's files as they were, and
// nothing of it holds the file.
TEST_F(BuilderTest, APreparedOpeningHoldsWhatItSaysUntilItsFinishAndLeavesNothingWhenDropped) {
  auto dir = tmp_ / "zelto_store";
  {
    auto made = open(builder(dir).primary_store());
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    write_row(**made);
  }
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_EQ(listing(), std::vector<std::string>{"db.sql"});
  std::vector<BackendInfoEvent> events;
  auto callback = [&](const BackendInfoEvent& e) { events.push_back(e); };
  const auto said = [](const logging::CaptureSink& sink) {
    std::vector<std::string> messages;
    for (const auto& e : sink.events()) {
      if (e.target == "zelto_backend_sqlite3::builder") messages.push_back(e.message);
    }
    return messages;
  };

  // build() as the reference of what is said.
  auto reference = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(reference));
    auto built = open(builder(dir).primary_store().with_callback(callback));
    ASSERT_TRUE(built.has_value()) << built.error().debug();
  }
  ASSERT_EQ(events, std::vector<BackendInfoEvent>{BackendInfoEvent{BackendInfoEvent::AutoVacuum{2}}});
  ASSERT_EQ(said(*reference), (std::vector<std::string>{"Setting Sqlite3 backend pragmas", "auto_vacuum"}));
  events.clear();

  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "dropped");
    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
    std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
    // The builder's own callback is not the one a prepared opening reports to.
    auto prepared = inst_.run(builder(dir).primary_store().with_callback(callback).prepare());
    ASSERT_TRUE(prepared.has_value()) << prepared.error().debug();
    EXPECT_TRUE(said(*sink).empty());
    EXPECT_TRUE(events.empty());
    if (finished) {
      auto backend = std::move(*prepared).finish(callback);
      EXPECT_EQ(said(*sink), said(*reference));
      EXPECT_EQ(events, std::vector<BackendInfoEvent>{BackendInfoEvent{BackendInfoEvent::AutoVacuum{2}}});
      write_row(*backend);
      auto stage = backend->env()->stage();
      backend.reset();
      EXPECT_EQ(*stage.borrow(), EnvStage::Ended);
    } else {
      prepared = store_backend::Result<builder::Prepared>(std::unexpected(store_backend::BackendError::other("dropped")));
      EXPECT_TRUE(said(*sink).empty());
      EXPECT_TRUE(events.empty());
    }
    capture.reset();
    EXPECT_EQ(path_refcounts::count(dir / "db.sql"), 0u);
    EXPECT_EQ(listing(), std::vector<std::string>{"db.sql"}) << "a connection is still open";
    events.clear();
  }
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  EXPECT_EQ(cli("sqlite3", dir / "db.sql", "PRAGMA integrity_check;"), "ok");
}

// A prepared opening refuses what build() refuses, with the same error.
TEST_F(BuilderTest, APreparedOpeningRefusesAsTheBuildDoes) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::filesystem::path& d) { std::ofstream(d / "db.sql") << std::string(8192, 'Z'); }},
      {"a directory in the file's place", [](const std::filesystem::path& d) { std::filesystem::create_directories(d / "db.sql"); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp_ / ("refused" + std::to_string(round++));
    std::filesystem::create_directories(dir);
    c.make(dir);
    auto built = open(builder(dir).primary_store());
    auto prepared = inst_.run(builder(dir).primary_store().prepare());
    ASSERT_FALSE(built.has_value());
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind(), built.error().kind());
    EXPECT_EQ(prepared.error().message(), built.error().message());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"db.sql"});
  }
}

// A new plain document store gets the larger page size; a store an earlier version made with
// SQLite's default keeps its pages, opens and takes writes as before; an encrypted store keeps
// the cipher's page size, with which it opens again.
TEST_F(BuilderTest, PageSizeOfNewPlainStoresAndOfFilesMadeBefore) {
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "no sqlite3 tool";
  const auto page_size = [&](const std::filesystem::path& dir) {
    return cli("sqlite3", dir / "db.sql", "PRAGMA page_size;");
  };
  const auto fresh = tmp_ / "fresh";
  {
    auto backend = open(builder(fresh).primary_store());
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    write_row(**backend);
  }
  EXPECT_EQ(page_size(fresh), std::to_string(kNewPlainStorePageSize));
  EXPECT_EQ(cli("sqlite3", fresh / "db.sql", "PRAGMA auto_vacuum;\nPRAGMA journal_mode;"), "2\nwal");

  // As the primary store was made before: default pages, incremental auto-vacuum, WAL.
  const auto before = tmp_ / "before";
  std::filesystem::create_directories(before);
  cli("sqlite3", before / "db.sql",
      "PRAGMA page_size = 4096;\nPRAGMA auto_vacuum = 2;\nPRAGMA journal_mode = WAL;\n"
      "CREATE TABLE __zelto_internal__ (k BLOB PRIMARY KEY, v BLOB);\nCREATE TABLE __meta (k BLOB PRIMARY KEY, v BLOB);\n"
      "CREATE TABLE kept (k BLOB PRIMARY KEY, v BLOB);\n"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO kept SELECT CAST(i AS BLOB), randomblob(3000) FROM n;");
  ASSERT_EQ(page_size(before), "4096");
  const std::string digest = cli("sqlite3", before / "db.sql", "SELECT count(*), sum(length(v)), hex(max(v)) FROM kept;");
  for (int round = 0; round < 2; ++round) {
    auto backend = open(builder(before).primary_store());
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    write_row(**backend);
  }
  EXPECT_EQ(page_size(before), "4096");
  EXPECT_EQ(cli("sqlite3", before / "db.sql", "SELECT count(*), sum(length(v)), hex(max(v)) FROM kept;"), digest);
  EXPECT_EQ(cli("sqlite3", before / "db.sql", "PRAGMA quick_check;\nSELECT count(*) FROM things1;"), "ok\n1");

  const auto keyed = tmp_ / "keyed";
  for (int round = 0; round < 2; ++round) {
    auto backend = open(builder(keyed).primary_store().with_encryption("a passphrase"));
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    write_row(**backend);
  }
  if (testing::tool_available("sqlcipher")) {
    const std::string cipher_default = cli("sqlcipher", tmp_ / "scratch.sql", "PRAGMA key = 'x';\nPRAGMA cipher_page_size;");
    EXPECT_EQ(cli("sqlcipher", keyed / "db.sql", "PRAGMA key = 'a passphrase';\nSELECT count(*) FROM sqlite_master WHERE name LIKE 'things%';\nPRAGMA cipher_page_size;"),
              "2\n" + cipher_default);
  }
}

// An environment ends only once every connection to its database is closed, the document store's
// administrative one included, wherever its last handle goes. Then its path is no longer counted,
// SQLite has removed the write-ahead log that only the last connection's close removes, and the
// sqlite3 tool, waiting for no lock, may take the database out of WAL mode, which it may only do
// alone. Off the runtime the end has come when the drop returns; on a runtime worker, which must
// not block, it comes a moment later, and the test waits for the end itself.
TEST_F(BuilderTest, AnEnvironmentEndsAfterItsLastConnectionIsClosed) {
  struct Case {
    std::string name;
    bool primary_store;
    bool on_runtime_worker;
    bool transaction_live;
  };
  const std::vector<Case> cases = {
      {"plain database dropped here", false, false, false},
      {"primary store dropped here", true, false, false},
      {"primary store dropped on a runtime worker", true, true, false},
      {"primary store dropped on a runtime worker with its last transaction", true, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = tmp_ / ("env" + std::to_string(round++));
    auto backend = open(c.primary_store ? builder(dir).primary_store() : builder(dir));
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    write_row(**backend);
    const auto path = (*backend)->env()->path();
    auto stage = (*backend)->env()->stage();
    std::unique_ptr<Transaction> transaction;
    if (c.transaction_live) {
      auto begun = inst_.run((*backend)->begin(false, true));
      ASSERT_TRUE(begun.has_value()) << begun.error().debug();
      transaction = std::move(*begun);
    }
    EXPECT_EQ(path_refcounts::count(path), 1u);
    EXPECT_EQ(*stage.borrow(), EnvStage::Live);

    if (c.on_runtime_worker) {
      inst_.run([](std::shared_ptr<Backend> b, std::unique_ptr<Transaction> t) -> runtime::Task<void> {
        b.reset();
        t.reset();
        co_return;
      }(std::move(*backend), std::move(transaction)));
      ASSERT_TRUE(inst_.run(stage.wait_for([](const EnvStage& s) { return s == EnvStage::Ended; })).has_value());
    } else {
      backend->reset();
      EXPECT_EQ(*stage.borrow(), EnvStage::Ended) << "the drop returned before the end";
    }
    EXPECT_EQ(path_refcounts::count(path), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-wal")) << "a connection is still open";
    if (testing::tool_available("sqlite3")) {
      EXPECT_EQ(cli("sqlite3", dir / "db.sql", "PRAGMA journal_mode = DELETE;"), "delete");
    }
  }
}

TEST_F(BuilderTest, OtherDatabasesNeverCallTheCallback) {
  int calls = 0;
  auto backend = open(builder(tmp_ / "zelto_replication").with_callback([&](const BackendInfoEvent&) { ++calls; }));
  ASSERT_TRUE(backend.has_value());
  EXPECT_EQ(calls, 0);
}

TEST_F(BuilderTest, ATinyFileCountsAsNew) {
  auto dir = tmp_ / "zelto_store";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "db.sql").close();  // empty: no header to check
  std::optional<std::int64_t> mode;
  auto backend = open(builder(dir).primary_store().with_encryption("pw").with_callback(
      [&](const BackendInfoEvent& e) { mode = std::get<BackendInfoEvent::AutoVacuum>(e.event).mode; }));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  EXPECT_EQ(mode, 2);
}

TEST_F(BuilderTest, PooledConnectionsCarryTheConfiguredPragmas) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1234);
  inst_.set<std::uint64_t>("sqlite3_synchronous", 2);
  inst_.set<std::uint64_t>("sqlite3_temp_store", 1);
  inst_.set<std::uint64_t>("sqlite3_wal_autocheckpoint", 777);
  inst_.set<std::uint64_t>("sqlite3_mmap_size", 4096);
  inst_.set<configuration::Seconds>("sqlite3_busy_timeout_secs", configuration::Seconds{7});
  auto backend = open(builder(tmp_ / "db"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  auto conn = inst_.run((*backend)->env()->pool().objects()->get());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  struct Case {
    const char* pragma;
    std::int64_t value;
  };
  const Case cases[] = {
      {"PRAGMA cache_size", -1234},       {"PRAGMA synchronous", 2},        {"PRAGMA temp_store", 1},
      {"PRAGMA wal_autocheckpoint", 777}, {"PRAGMA mmap_size", 4096},       {"PRAGMA busy_timeout", 7000},
      {"PRAGMA journal_mode = WAL", 0},   // placeholder row: the mode is text, checked below
  };
  for (const auto& c : cases) {
    auto stmt = (*conn)->prepare(c.pragma);
    ASSERT_TRUE(stmt.has_value()) << c.pragma;
    ASSERT_TRUE(stmt->step().value_or(false)) << c.pragma;
    if (std::string_view(c.pragma).starts_with("PRAGMA journal_mode")) {
      EXPECT_EQ(stmt->column_text(0).value_or(""), "wal");
    } else {
      EXPECT_EQ(stmt->column_int64(0), c.value) << c.pragma;
    }
  }
}

// A store other than the primary one hands its opening connection to the pool, whose first
// transaction takes it instead of opening the file again; the primary store keeps its own for
// maintenance, outside the pool, and has the pool open one beside its opening, two when the file
// is there (beside the opening connection itself), so that the first reads after the opening,
// the host's and a background one at once in a reopened store, open no file on their own road.
TEST_F(BuilderTest, ThePoolsFirstConnectionsAreReadyWhenTheOpeningEnds) {
  struct Case {
    const char* name;
    bool primary;
    std::size_t idle;    // once the opening's connections are all open
    std::size_t opened;  // by the pool, then
    std::size_t opened_by_two_reads;  // on their own road
  };
  // The third round opens the primary store the second one made.
  for (const Case c : {Case{"other database", false, 1, 0, 1}, Case{"new primary store", true, 1, 1, 1},
                       Case{"reopened primary store", true, 2, 2, 0}}) {
    SCOPED_TRACE(c.name);
    auto backend = open(c.primary ? builder(tmp_ / "zelto_store").primary_store() : builder(tmp_ / "db"));
    ASSERT_TRUE(backend.has_value()) << backend.error().debug();
    const auto& pool = (*backend)->env()->pool();
    pool.wait_opened_ahead();
    EXPECT_EQ(pool.objects()->idle_count(), c.idle);
    const std::uint64_t opened = pool.objects()->opened_count();
    EXPECT_EQ(opened, c.opened);
    // Held together, as the host's first read and a start-up background reader are.
    auto both = inst_.run([](Backend& b) -> runtime::Task<bool> {
      auto background = co_await b.background_read_transaction();
      auto read = co_await b.read_transaction();
      co_return background.has_value() && read.has_value();
    }(**backend));
    EXPECT_TRUE(both);
    EXPECT_EQ(pool.objects()->opened_count() - opened, c.opened_by_two_reads);
    write_row(**backend);
  }
}

// The connections open at once share one page-cache budget: each takes an equal share among the
// connections open when it is made, and one that closes gives its place back. (The opening
// connection of a store other than the primary one is the pool's first.)
TEST_F(BuilderTest, ConnectionsShareOnePageCacheBudget) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1200);
  auto backend = open(builder(tmp_ / "db"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  auto cache_kib = [](quarvel_sqlite::Connection& conn) -> std::int64_t {
    auto stmt = conn.prepare("PRAGMA cache_size");
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return -stmt->column_int64(0);
  };
  const auto& objects = (*backend)->env()->pool().objects();
  std::vector<quarvel_sqlite::PooledObject> held;
  for (std::int64_t want : {1200, 600, 400}) {
    auto conn = inst_.run(objects->get());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    EXPECT_EQ(cache_kib(**conn), want);
    held.push_back(std::move(*conn));
  }
  // A fourth connection, made as the pool makes them, twice: the first one's close gives its place
  // back, so the second takes the same share.
  for (int round = 0; round < 2; ++round) {
    auto made = inst_.run(objects->manager().create());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE(objects->config().post_create(**made).has_value());
    EXPECT_EQ(cache_kib(**made), 300) << round;
  }
}

// A connection is lent with its share among the connections open then: one made when fewer were
// open gives back the larger share it took at making, and one closing gives its place back to the
// others. The budget holds them all, with the whole of it for the only one.
TEST_F(BuilderTest, ALentConnectionTakesItsShareAmongTheConnectionsOpenThen) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1200);
  auto backend = open(builder(tmp_ / "db"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  const auto& pool = (*backend)->env()->pool();
  // Each round lends `count` connections at once and reads the cache size each was lent with.
  auto lend = [&](std::size_t count) {
    std::vector<std::pair<TransactionPermit, KeepTransactionAlive>> held;
    std::vector<std::int64_t> kib;
    for (std::size_t i = 0; i < count; ++i) {
      auto lent = inst_.run(pool.acquire_permit(false));
      if (!lent) {
        ADD_FAILURE() << lent.error().debug();
        break;
      }
      auto stmt = lent->first.connection->prepare("PRAGMA cache_size");
      kib.push_back(stmt && stmt->step().value_or(false) ? -stmt->column_int64(0) : 0);
      held.push_back(std::move(*lent));
    }
    return kib;
  };
  const struct {
    const char* what;
    std::size_t count;
    std::vector<std::int64_t> want;
  } rounds[] = {
      {"the only one", 1, {1200}},
      {"made one after another", 4, {1200, 600, 400, 300}},
      {"lent again", 4, {300, 300, 300, 300}},
  };
  for (const auto& round : rounds) EXPECT_EQ(lend(round.count), round.want) << round.what;
  // Closed while idle, the first gives its place back: the others are lent at a third.
  auto idle = pool.objects()->take_idle();
  ASSERT_EQ(idle.size(), 4u);
  while (idle.size() > 3) idle.pop_front();
  for (auto& conn : idle) pool.objects()->adopt(std::move(conn));
  EXPECT_EQ(lend(3), (std::vector<std::int64_t>{400, 400, 400}));
}

// A connection's `PRAGMA mmap_size`, or -1 when it cannot be read.
std::int64_t mmap_size_of(quarvel_sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA mmap_size");
  return stmt && stmt->step().value_or(false) ? stmt->column_int64(0) : -1;
}

// The database file's map stays where the budget placed it: the first pooled connection made
// holds it, the others are made without one, a write maps as configured, and only the holder's
// turn as a writer or its close hands the map to the next reader; a connection made outside the
// pool maps as configured and holds nothing.
TEST_F(BuilderTest, TheFilesMapStaysOnTheReaderItWasPlacedOn) {
  constexpr std::int64_t kMap = 1 << 20;
  const auto file = tmp_ / "map.sql";
  ConnectionSettings settings;
  settings.mmap_size = kMap;
  settings.cache_budget = std::make_shared<CacheBudget>(1200, kMap);
  auto make = [&](bool pooled) {
    auto conn = quarvel_sqlite::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn.has_value());
    if (!conn) return std::unique_ptr<quarvel_sqlite::Connection>();
    EXPECT_TRUE(make_post_create_hook(settings, pooled)(**conn).has_value());
    return std::move(*conn);
  };
  auto outside = make(false);
  std::vector<std::unique_ptr<quarvel_sqlite::Connection>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(make(true));
  ASSERT_TRUE(outside && conns[0] && conns[1] && conns[2]);
  EXPECT_EQ(mmap_size_of(*outside), kMap) << "made outside the pool";
  EXPECT_FALSE(outside->lend_first);
  EXPECT_EQ(mmap_size_of(*conns[0]), kMap) << "the first pooled one made";
  EXPECT_TRUE(conns[0]->lend_first);
  EXPECT_EQ(mmap_size_of(*conns[1]), 0) << "one made beside it";
  EXPECT_EQ(mmap_size_of(*conns[2]), 0) << "another made beside it";

  auto lend = [&](std::size_t i, bool write) {
    settings.cache_budget->fit_map(*conns[i], write);
    return mmap_size_of(*conns[i]);
  };
  const struct {
    const char* what;
    std::size_t conn;
    bool write;
    std::int64_t map;
  } steps[] = {
      {"a reader beside the holder reads without one", 1, false, 0},
      {"the holder keeps it", 0, false, kMap},
      {"a write maps as configured", 1, true, kMap},
      {"and keeps its map for the next write", 1, true, kMap},
      {"the holder lent for a write keeps its map as a writer", 0, true, kMap},
      {"and gives it up to the next reader", 2, false, kMap},
      {"a writer lent back to readers reads without one", 1, false, 0},
      {"as does the former holder", 0, false, 0},
  };
  for (const auto& s : steps) EXPECT_EQ(lend(s.conn, s.write), s.map) << s.what;
  EXPECT_FALSE(conns[0]->lend_first);
  EXPECT_TRUE(conns[2]->lend_first);
  conns[2].reset();
  EXPECT_EQ(lend(0, false), kMap) << "after the holder's close";
  EXPECT_TRUE(conns[0]->lend_first);
  EXPECT_EQ(mmap_size_of(*make(true)), 0) << "made while a reader holds it";
}

// Through the pool: readers lent side by side map the file on one connection only, that one is
// the one a read finds when it comes alone, and the write connection is another, with the map.
TEST_F(BuilderTest, ThePoolsReadersMapTheFileOnOneConnectionLentFirst) {
  constexpr std::int64_t kMap = 1 << 20;
  inst_.set<std::uint64_t>("sqlite3_mmap_size", kMap);
  auto backend = open(builder(tmp_ / "db"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  const auto& pool = (*backend)->env()->pool();
  struct Lent {
    quarvel_sqlite::Connection* conn;
    std::int64_t map;
  };
  auto lend = [&](bool write, std::vector<std::pair<TransactionPermit, KeepTransactionAlive>>& held) -> Lent {
    auto lent = inst_.run(pool.acquire_permit(write));
    if (!lent) {
      ADD_FAILURE() << lent.error().debug();
      return {nullptr, -1};
    }
    quarvel_sqlite::Connection* conn = &lent->first.connection.get();
    const std::int64_t map = mmap_size_of(*conn);
    held.push_back(std::move(*lent));
    return {conn, map};
  };
  quarvel_sqlite::Connection* holder = nullptr;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<TransactionPermit, KeepTransactionAlive>> held;
    int mapped = 0;
    for (int i = 0; i < 3; ++i) {
      const Lent r = lend(false, held);
      if (r.map == kMap) {
        ++mapped;
        if (holder == nullptr) holder = r.conn;
        EXPECT_EQ(r.conn, holder) << "round " << round;
      } else {
        EXPECT_EQ(r.map, 0) << "round " << round;
      }
    }
    EXPECT_EQ(mapped, 1) << "round " << round;
  }
  ASSERT_NE(holder, nullptr);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::pair<TransactionPermit, KeepTransactionAlive>> held;
    const Lent r = lend(false, held);
    EXPECT_EQ(r.conn, holder) << "a read alone, time " << i;
    EXPECT_EQ(r.map, kMap);
  }
  std::vector<std::pair<TransactionPermit, KeepTransactionAlive>> held;
  const Lent w = lend(true, held);
  EXPECT_NE(w.conn, holder) << "the write spares the holder";
  EXPECT_EQ(w.map, kMap) << "the write maps";
  held.clear();
  const Lent r = lend(false, held);
  EXPECT_EQ(r.conn, holder) << "after the write";
  EXPECT_EQ(r.map, kMap);
}

// A connection lent across others' joins goes back at its share among the connections open then,
// not the larger one it was lent with, so what waits idle and what is still lent hold no more than
// the budget between them once every connection lent before the last join is back.
TEST_F(BuilderTest, AConnectionWaitsIdleAtItsShareAmongTheConnectionsOpenWhenItWentBack) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1200);
  auto backend = open(builder(tmp_ / "db"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  const auto& pool = (*backend)->env()->pool();
  auto cache_kib = [](quarvel_sqlite::Connection& conn) -> std::int64_t {
    auto stmt = conn.prepare("PRAGMA cache_size");
    return stmt && stmt->step().value_or(false) ? -stmt->column_int64(0) : 0;
  };
  // The idle connections' sizes, oldest first; they go back as they were.
  auto idle_kib = [&] {
    std::vector<std::int64_t> kib;
    for (auto& conn : pool.objects()->take_idle()) {
      kib.push_back(cache_kib(*conn));
      pool.objects()->adopt(std::move(conn));
    }
    return kib;
  };
  std::deque<std::pair<TransactionPermit, KeepTransactionAlive>> lent;
  std::vector<std::int64_t> lent_with;
  for (int i = 0; i < 3; ++i) {
    auto one = inst_.run(pool.acquire_permit(false));
    ASSERT_TRUE(one.has_value()) << one.error().debug();
    lent_with.push_back(cache_kib(*one->first.connection));
    lent.push_back(std::move(*one));
  }
  EXPECT_EQ(lent_with, (std::vector<std::int64_t>{1200, 600, 400}));
  // Given back one by one, the first while the other two are still out.
  const std::vector<std::int64_t> idle_after[] = {{400}, {400, 400}, {400, 400, 400}};
  for (const auto& want : idle_after) {
    lent.pop_front();
    EXPECT_EQ(idle_kib(), want) << lent.size() << " still lent";
  }
}

// The primary store keeps its opening connection for maintenance: it holds a share too.
TEST_F(BuilderTest, ThePrimaryStoresMaintenanceConnectionHoldsAShare) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1000);
  auto backend = open(builder(tmp_ / "zelto_store").primary_store());
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  // The connection the pool opened beside the opening, the second of the budget, once it is open.
  (*backend)->env()->pool().wait_opened_ahead();
  auto conn = inst_.run((*backend)->env()->pool().objects()->get());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto stmt = (*conn)->prepare("PRAGMA cache_size");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), -500);
}

// Reopened, the store's opening connection and the pool's first two open side by side and join
// the budget in any order; a fourth made as the pool makes them takes a fourth: each holds its
// place.
TEST_F(BuilderTest, AReopenedPrimaryStoresThreeConnectionsEachHoldAShare) {
  inst_.set<std::uint64_t>("sqlite3_cache_size", 1200);
  {
    auto made = open(builder(tmp_ / "zelto_store").primary_store());
    ASSERT_TRUE(made.has_value()) << made.error().debug();
  }
  auto backend = open(builder(tmp_ / "zelto_store").primary_store());
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  const auto& objects = (*backend)->env()->pool().objects();
  (*backend)->env()->pool().wait_opened_ahead();
  EXPECT_EQ(objects->opened_count(), 2u);
  auto fourth = inst_.run(objects->manager().create());
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  ASSERT_TRUE(objects->config().post_create(**fourth).has_value());
  auto stmt = (*fourth)->prepare("PRAGMA cache_size");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  EXPECT_EQ(stmt->column_int64(0), -300);
}

// A reopened primary store knows its empty tables from its opening; every read at a later commit,
// and a writer's own changes, are answered from the file again.
TEST_F(BuilderTest, EmptyTablesOfAReopenedPrimaryStoreFollowEveryCommit) {
  const auto dir = tmp_ / "zelto_store";
  using Names = std::vector<std::string>;
  const Names asked{"filled", "emptied", "never_filled", "made_later", "no_such_table"};
  {
    auto made = open(builder(dir).primary_store());
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    auto ok = inst_.run([&]() -> runtime::Task<bool> {
      auto txn = co_await (*made)->write_transaction();
      if (!txn) co_return false;
      for (const char* name : {"filled", "emptied", "never_filled"}) {
        auto t = co_await (*txn)->create_table(name, false);
        if (!t) co_return false;
        if (std::string_view(name) == "never_filled") continue;
        if (!co_await (*txn)->put(*t, store_backend::as_bytes("k"), store_backend::as_bytes("v"), false)) co_return false;
      }
      co_return (co_await (*txn)->commit()).has_value();
    }());
    ASSERT_TRUE(ok);
  }
  auto backend = open(builder(dir).primary_store());
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  ASSERT_NE((*backend)->env()->empty_tables_at_opening(), nullptr);
  const auto read_empty = [&] {
    return inst_.run([&]() -> runtime::Task<Result<Names>> {
      auto txn = co_await (*backend)->read_transaction();
      if (!txn) co_return std::unexpected(txn.error());
      co_return co_await (*txn)->empty_tables(asked);
    }());
  };
  auto at_opening = read_empty();
  ASSERT_TRUE(at_opening.has_value()) << at_opening.error().debug();
  EXPECT_EQ(*at_opening, Names{"never_filled"});

  // One commit empties a table, fills another and makes a third, empty: the writer sees its own
  // changes, and so does every read after the commit.
  auto in_writer = inst_.run([&]() -> runtime::Task<Result<Names>> {
    auto txn = co_await (*backend)->write_transaction();
    if (!txn) co_return std::unexpected(txn.error());
    auto emptied = co_await (*txn)->open_table("emptied");
    auto never = co_await (*txn)->open_table("never_filled");
    if (!emptied || !*emptied || !never || !*never) co_return std::unexpected(store_backend::BackendError::other("tables"));
    if (!co_await (*txn)->del_key(**emptied, store_backend::as_bytes("k"))) co_return std::unexpected(store_backend::BackendError::other("del"));
    if (!co_await (*txn)->put(**never, store_backend::as_bytes("k"), store_backend::as_bytes("v"), false)) {
      co_return std::unexpected(store_backend::BackendError::other("put"));
    }
    if (!co_await (*txn)->create_table("made_later", false)) co_return std::unexpected(store_backend::BackendError::other("create"));
    auto seen = co_await (*txn)->empty_tables(asked);
    if (auto done = co_await (*txn)->commit(); !done) co_return std::unexpected(done.error());
    co_return seen;
  }());
  ASSERT_TRUE(in_writer.has_value()) << in_writer.error().debug();
  EXPECT_EQ(*in_writer, (Names{"emptied", "made_later"}));
  auto after = read_empty();
  ASSERT_TRUE(after.has_value()) << after.error().debug();
  EXPECT_EQ(*after, (Names{"emptied", "made_later"}));
}

TEST_F(BuilderTest, RelaxedDurabilityAppliesNoSyncAndLogsIt) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  auto [tx, rx] = runtime::watch::channel<bool>(true);
  auto backend = open(builder(tmp_ / "zelto_replication").with_relaxed_durability_watch(std::move(rx)));
  capture.reset();
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  bool seen = false;
  for (const auto& e : sink->events()) {
    if (e.message != "Setting Sqlite3 backend pragmas") continue;
    seen = true;
    std::map<std::string, std::string> f;
    for (const auto& field : e.fields) f[field.name] = logging::format_value(field.value);
    EXPECT_EQ(f["synchronous"], "0");
    EXPECT_EQ(f["fullfsync"], "0");
    EXPECT_EQ(f["durability"], "NoSync");
    EXPECT_EQ(f["cache_size_negative"], "-32000");
    EXPECT_EQ(f["journal_mode"], "\"WAL\"");
  }
  EXPECT_TRUE(seen);
}

TEST_F(BuilderTest, FlushesOfItsFilesGoThroughTheDurableSyncLayer) {
  testing::MetricsCapture metrics;
  inst_.set<std::uint64_t>("sqlite3_synchronous", 2);  // every commit flushes the WAL
  auto backend = open(builder(tmp_ / "zelto_attachments"));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  auto before = metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "attachment"}});
  write_row(**backend);
  write_row(**backend);
  EXPECT_GE(metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "attachment"}}), before + 2);
}

// ------------------------------------------------------------------ encryption

TEST_F(BuilderTest, EncryptedDatabaseOpensOnlyWithItsPassphrase) {
  auto dir = tmp_ / "enc";
  const std::string secret = "correct 'horse' battery";
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    {
      auto backend = open(builder(dir).with_encryption("first, replaced").with_encryption(secret));
      ASSERT_TRUE(backend.has_value()) << backend.error().debug();
      write_row(**backend);
      EXPECT_TRUE(is_encrypted(**backend));
    }
    struct Case {
      std::optional<std::string> passphrase;
      bool rebuildable;
      BackendErrorKind kind;
    };
    const Case cases[] = {
        {std::nullopt, false, BackendErrorKind::PassphraseNotGiven},
        {"wrong", false, BackendErrorKind::InvalidPassphrase},
        {std::nullopt, true, BackendErrorKind::Corrupt},
        {"wrong", true, BackendErrorKind::Corrupt},
    };
    for (const auto& c : cases) {
      auto b = builder(dir);
      if (c.passphrase) b = std::move(b).with_encryption(*c.passphrase);
      if (c.rebuildable) b = std::move(b).rebuildable();
      auto r = open(std::move(b));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
      if (c.kind == BackendErrorKind::Corrupt) {
        auto replaced = c.passphrase ? store_backend::BackendError::invalid_passphrase()
                                     : store_backend::BackendError::passphrase_not_given();
        EXPECT_EQ(r.error().message(),
                  "rebuildable database failed to open cleanly; classified as corrupt for recovery: " +
                      replaced.message());
        EXPECT_EQ(r.error().sqlite_error()->extended_code, SQLITE_NOTADB);
        EXPECT_TRUE(r.error().is_corruption());
      }
    }
    auto again = open(builder(dir).with_encryption(secret));
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    again->reset();
  }
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.message.find("horse"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(logging::format_value(f.value).find("horse"), std::string::npos);
  }

  auto file = dir / "db.sql";
  if (testing::tool_available("sqlite3")) {
    EXPECT_NE(cli("sqlite3", file, "SELECT count(*) FROM sqlite_master;").find("not a database"), std::string::npos);
  }
  if (testing::tool_available("sqlcipher")) {
    EXPECT_EQ(cli("sqlcipher", file, "PRAGMA key = 'correct ''horse'' battery';\nSELECT count(*) FROM things0;\nPRAGMA journal_mode;"),
              "1\nwal");
    EXPECT_NE(cli("sqlcipher", file, "PRAGMA key = 'correct horse battery';\nSELECT count(*) FROM things0;")
                  .find("not a database"),
              std::string::npos);
  }
}

TEST_F(BuilderTest, APassphraseForAPlainDatabaseIsRefusedEvenWhenRebuildable) {
  auto dir = tmp_ / "plain";
  ASSERT_TRUE(open(builder(dir)).has_value());
  for (bool rebuildable : {false, true}) {
    auto b = builder(dir).with_encryption("pw");
    if (rebuildable) b = std::move(b).rebuildable();
    auto r = open(std::move(b));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), BackendErrorKind::ExtraneousPassphraseGiven);
    EXPECT_EQ(r.error().message(), "A passphrase was provided while not required.");
  }
}

TEST_F(BuilderTest, RebuildableGarbageIsCorrupt) {
  auto dir = tmp_ / "zelto_replication";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "db.sql") << std::string(4096, 'x');
  auto plain = open(builder(dir));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind(), BackendErrorKind::PassphraseNotGiven);
  auto r = open(builder(dir).rebuildable());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BackendErrorKind::Corrupt);
  EXPECT_TRUE(r.error().message().starts_with("rebuildable database failed to open cleanly; classified as corrupt"));
}

TEST_F(BuilderTest, RebuildableDatabaseWithDamagedPagesFailsTheQuickCheck) {
  auto dir = tmp_ / "zelto_replication";
  std::filesystem::create_directories(dir);
  auto file = dir / "db.sql";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t(x); CREATE INDEX tx ON t(x);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                           "INSERT INTO t SELECT randomblob(50) FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    // Scribble over the middle of the file, leaving the header and schema page intact.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096 * 5);
    std::string junk(4096 * 4, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto r = open(builder(dir).rebuildable());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BackendErrorKind::Corrupt) << r.error().debug();
  EXPECT_TRUE(r.error().is_corruption());
}

TEST_F(BuilderTest, ADirectoryPathThroughAFileFails) {
  std::ofstream(tmp_ / "file") << "x";
  auto r = open(builder(tmp_ / "file" / "db"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BackendErrorKind::Other);
}

// ------------------------------------------------------------------ probing and deleting

TEST_F(BuilderTest, ExistsLooksOnlyAtTheDatabaseFile) {
  auto dir = tmp_ / "probe";
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(inst_.run(Backend::exists(dir)));
  std::ofstream(dir / "db.sql-wal") << "x";
  EXPECT_FALSE(inst_.run(Backend::exists(dir)));
  std::ofstream(dir / "db.sql").close();  // empty, not a database: still there
  EXPECT_TRUE(inst_.run(Backend::exists(dir)));
  EXPECT_FALSE(inst_.run(Backend::exists(tmp_ / "missing")));
}

TEST_F(BuilderTest, DeleteIsRefusedWhileABackendLivesAndKeyedByTheCanonicalPath) {
  auto dir = tmp_ / "zelto_store";
  std::filesystem::create_symlink(dir, tmp_ / "alias");  // dangling until the open creates it
  auto backend = open(builder(dir));
  ASSERT_TRUE(backend.has_value()) << backend.error().debug();
  auto second = open(builder(tmp_ / "alias"));
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  write_row(**backend);

  for (const auto& spelling : {dir, tmp_ / "alias", tmp_ / "." / "zelto_store" / ".." / "zelto_store"}) {
    auto r = inst_.run(Backend::delete_(spelling));
    ASSERT_FALSE(r.has_value()) << spelling;
    EXPECT_EQ(r.error().kind(), BackendErrorKind::BackendInUse);
    EXPECT_EQ(r.error().message(), "operation not allowed - backend is still in use");
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "db.sql"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db.sql-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db.sql-shm"));

  backend->reset();
  EXPECT_FALSE(inst_.run(Backend::delete_(dir)).has_value()) << "the second backend still holds it";
  second->reset();
  // Dropping the last handle waits for the environment's workers, then lets go of the path.
  auto deleted = inst_.run(Backend::delete_(dir));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sql"));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-shm"));
  EXPECT_TRUE(std::filesystem::exists(dir)) << "only the files go";
}

TEST_F(BuilderTest, DeleteOfNothingSucceedsAndAFileThatStaysFailsWithOther) {
  auto empty = tmp_ / "empty";
  std::filesystem::create_directories(empty);
  EXPECT_TRUE(inst_.run(Backend::delete_(empty)).has_value());
  EXPECT_TRUE(inst_.run(Backend::delete_(tmp_ / "never_created")).has_value());

  auto dir = tmp_ / "stuck";
  std::filesystem::create_directories(dir / "db.sql-shm" / "inside");  // a directory cannot be unlinked
  std::ofstream(dir / "db.sql") << "x";
  std::ofstream(dir / "db.sql-wal") << "x";
  auto r = delete_database(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), BackendErrorKind::Other);
  EXPECT_EQ(r.error().message(), "SQLite3 Backend: Failed to delete DB files at path " + dir.string());
  // The cause lists each file that stayed, one line apiece: only the shared-memory file here.
  ASSERT_TRUE(r.error().source().has_value());
  const std::string& cause = *r.error().source();
  EXPECT_EQ(std::count(cause.begin(), cause.end(), '\n'), 0) << cause;
  EXPECT_NE(cause.find((dir / "db.sql-shm").string()), std::string::npos) << cause;
  EXPECT_TRUE(cause.starts_with("Os { code: ")) << cause;
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sql"));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.sql-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir / "db.sql-shm"));

  // Two files that stay: two lines, in the order the files are removed.
  auto two = tmp_ / "stuck_twice";
  std::filesystem::create_directories(two / "db.sql-wal" / "inside");
  std::filesystem::create_directories(two / "db.sql-shm" / "inside");
  auto both = delete_database(two);
  ASSERT_FALSE(both.has_value());
  ASSERT_TRUE(both.error().source().has_value());
  const std::string& lines = *both.error().source();
  auto newline = lines.find('\n');
  ASSERT_NE(newline, std::string::npos) << lines;
  EXPECT_NE(lines.substr(0, newline).find((two / "db.sql-wal").string()), std::string::npos) << lines;
  EXPECT_NE(lines.substr(newline + 1).find((two / "db.sql-shm").string()), std::string::npos) << lines;
  EXPECT_EQ(lines.find('\n', newline + 1), std::string::npos) << lines;
}

TEST(DatabaseFileKey, SpellingsOfOneDirectoryAgree) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "d");
  std::filesystem::create_symlink(tmp / "d", tmp / "link");
  auto key = database_file_key(tmp / "d");
  EXPECT_EQ(key, tmp.path() / "d" / "db.sql");
  EXPECT_EQ(database_file_key(tmp / "link"), key);
  EXPECT_EQ(database_file_key(tmp.path() / "d" / ""), key);
  EXPECT_EQ(database_file_key(tmp.path() / "x" / ".." / "d"), key);
  EXPECT_EQ(database_file_key(tmp / "missing"), tmp.path() / "missing" / "db.sql");
}

}  // namespace
}  // namespace zelto::backend_sqlite3
