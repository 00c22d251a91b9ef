#include "backend_sqlite3/engine/fsync_vfs.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/engine/log.h"
#include "backend_sqlite3/engine/metrics.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/test_support.h"
#include "test_support/run.h"
#include "time/backend.h"

namespace zelto::backend_sqlite3 {
namespace {

using testing::MetricsCapture;
using testing::TempDir;

std::atomic<int> g_flushes{0};
int counting_flush(int fd) {
  g_flushes.fetch_add(1);
  return ::fdatasync(fd);
}
int failing_flush(int) {
  g_flushes.fetch_add(1);
  return -1;
}

struct FlushGuard {
  explicit FlushGuard(fsync_vfs::testing::FlushFn fn) {
    g_flushes = 0;
    fsync_vfs::testing::set_descriptor_flush(fn);
  }
  ~FlushGuard() { fsync_vfs::testing::set_descriptor_flush(nullptr); }
};

struct Db {
  sqlite3* db = nullptr;
  explicit Db(const std::filesystem::path& path) {
    ensure_process_setup();
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) const {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
};

// Kept first: when the whole binary runs in one process, this is the first registration.
TEST(FsyncVfs, RegistersOnceAsTheDefaultWrappingTheOldDefault) {
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  bool first = ensure_process_setup();
  bool second = ensure_process_setup();
  capture.reset();
  std::string previous = static_cast<sqlite3_vfs*>(sqlite3_vfs_find("zelto_fsync")->pAppData)->zName;

  EXPECT_FALSE(second);
  ASSERT_TRUE(fsync_vfs::is_default_vfs());
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "zelto_fsync");
  std::size_t lines = 0;
  for (const auto& e : sink->events()) {
    if (e.message.starts_with("Registering zelto_sync vfs wrapping over default vfs: ")) {
      ++lines;
      EXPECT_EQ(e.message, "Registering zelto_sync vfs wrapping over default vfs: \"" + previous + "\"");
      EXPECT_EQ(e.level, logging::Level::Debug);
    }
  }
  EXPECT_EQ(lines, first ? 1u : 0u);

  // The memory statistics are turned off before SQLite starts (later, SQLite refuses it silently):
  // with them on, every SQLite allocation takes one process-wide lock.
  if (first) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(5000))", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_memory_used(), 0);
    sqlite3_close(db);
  }
}

TEST(FsyncVfs, ConnectionsOfOnePathShareOneDescriptorUntilTheLastCloses) {
  TempDir dir;
  auto file = dir / "db.sql";
  auto wal = dir / "db.sql-wal";
  std::size_t before = fsync_vfs::tracked_path_count();
  {
    auto a = std::make_unique<Db>(file);
    a->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    auto b = std::make_unique<Db>(file);
    b->exec("SELECT count(*) FROM t;");
    auto fd = fsync_vfs::shared_descriptor_for(file.string());
    ASSERT_TRUE(fd.has_value());
    EXPECT_NE(*fd, -1);
    // The WAL is a path of its own with a descriptor of its own.
    auto wal_fd = fsync_vfs::shared_descriptor_for(wal.string());
    ASSERT_TRUE(wal_fd.has_value());
    EXPECT_NE(*wal_fd, *fd);
    EXPECT_EQ(fsync_vfs::tracked_path_count(), before + 2);

    a.reset();
    EXPECT_EQ(fsync_vfs::shared_descriptor_for(file.string()), fd);
    EXPECT_EQ(::fcntl(*fd, F_GETFD), FD_CLOEXEC);  // still open
    b.reset();
    EXPECT_FALSE(fsync_vfs::shared_descriptor_for(file.string()).has_value());
    EXPECT_FALSE(fsync_vfs::shared_descriptor_for(wal.string()).has_value());
  }
  EXPECT_EQ(fsync_vfs::tracked_path_count(), before);
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The last close removes the shared-memory file through a path descriptor of its own; whatever
// the connections before it do, the files left and the descriptors of the process are those of
// a close without the layer, and the data stays readable to another program.
TEST(FsyncVfs, OnlyTheLastCloseRemovesTheSharedMemoryFileAndNoDescriptorOutlivesIt) {
  TempDir dir;
  auto file = dir / "db.sql";
  const auto shm = dir / "db.sql-shm";
  const auto wal = dir / "db.sql-wal";
  ensure_process_setup();
  const std::size_t before = open_descriptor_count();
  {
    auto a = std::make_unique<Db>(file);
    a->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);");
    auto b = std::make_unique<Db>(file);
    b->exec("BEGIN; SELECT count(*) FROM t;");
    a.reset();
    EXPECT_TRUE(std::filesystem::exists(shm));
    EXPECT_TRUE(std::filesystem::exists(wal));
    // The reader that stays keeps its read lock and its view through the other's close.
    b->exec("SELECT count(*) FROM t; COMMIT; INSERT INTO t VALUES (3);");
    b.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(shm));
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_EQ(open_descriptor_count(), before);
  EXPECT_EQ(test_support::run_checked("sqlite3 " + test_support::shell_quote(file.string()) +
                                      " 'SELECT count(*), sum(x) FROM t; PRAGMA journal_mode;'"),
            "3|6\nwal\n");
}

TEST(FsyncVfs, CommitsFlushThroughTheSharedDescriptorAndAreCountedByRole) {
  TempDir dir;
  std::filesystem::create_directory(dir / "zelto_store");
  auto file = dir / "zelto_store" / "db.sql";
  MetricsCapture metrics;
  FlushGuard guard(counting_flush);
  {
    Db db(file);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x);");
    for (int i = 0; i < 5; ++i) db.exec("INSERT INTO t VALUES (" + std::to_string(i) + ");");
  }
  std::uint64_t main_flushes = metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "main"}});
  // Every commit under FULL flushes the WAL; the first flush of each file goes to the wrapped
  // VFS (it may owe a directory flush), the later ones through the shared descriptor.
  EXPECT_GE(main_flushes, 6u);
  EXPECT_GE(g_flushes.load(), 4);
  EXPECT_EQ(metrics.histogram_count(sqlite_metrics::FSYNC_DURATION_SECS_INFO.key, {{"db", "main"}}), main_flushes);
  EXPECT_EQ(metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "replication_metadata"}}), 0u);

  // The plain tool reads what went through the layer.
  if (testing::tool_available("sqlite3")) {
    auto r = testing::run_cli("sqlite3", file, "SELECT count(*) FROM t;\nPRAGMA journal_mode;\n");
    EXPECT_EQ(r.output, "5\nwal");
  }
}

TEST(FsyncVfs, AFailedDescriptorFlushFallsBackToTheWrappedFlush) {
  TempDir dir;
  auto file = dir / "db.sql";
  MetricsCapture metrics;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    FlushGuard guard(failing_flush);
    Db db(file);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(x);");
    for (int i = 0; i < 3; ++i) db.exec("INSERT INTO t VALUES (1);");
    EXPECT_GE(g_flushes.load(), 2);
  }
  std::size_t warnings = 0;
  for (const auto& e : sink->events())
    warnings += e.level == logging::Level::Warn && e.message.starts_with("VFS fullsync fd ") &&
                e.message.ends_with(", result -1");
  EXPECT_EQ(warnings, static_cast<std::size_t>(g_flushes.load()));
  // A failed attempt and its fallback are both flushes of the file.
  EXPECT_GE(metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "unrecognized"}}),
            2u * static_cast<std::uint64_t>(g_flushes.load()));
  Db again(file);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(again.db, "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 3);
  sqlite3_finalize(stmt);
}

// Drives the layer's file methods directly, as SQLite would.
struct RawFile {
  sqlite3_vfs* vfs;
  std::vector<std::max_align_t> storage;
  sqlite3_file* file;
  explicit RawFile(sqlite3_vfs* v)
      : vfs(v), storage((v->szOsFile + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)),
        file(reinterpret_cast<sqlite3_file*>(storage.data())) {}
};

TEST(FsyncVfs, SyncFlagsAndOpenKindsDecideTheRoad) {
  ensure_process_setup();
  sqlite3_vfs* vfs = sqlite3_vfs_find("zelto_fsync");
  ASSERT_NE(vfs, nullptr);
  TempDir dir;
  MetricsCapture metrics;
  FlushGuard guard(counting_flush);

  struct Case {
    const char* name;
    int open_kind;
    int sync_flags;
    int descriptor_flushes;  // on the second sync
    bool tracked;
  };
  const Case cases[] = {
      {"db.sql", SQLITE_OPEN_MAIN_DB, SQLITE_SYNC_NORMAL, 1, true},
      {"db.sql", SQLITE_OPEN_MAIN_DB, SQLITE_SYNC_FULL, 1, true},
      {"db.sql-wal", SQLITE_OPEN_WAL, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY, 1, true},
      {"db.sql-journal", SQLITE_OPEN_MAIN_JOURNAL, SQLITE_SYNC_NORMAL, 1, true},
      // Neither of the two lowest bits: always the wrapped flush.
      {"db.sql", SQLITE_OPEN_MAIN_DB, SQLITE_SYNC_DATAONLY, 0, true},
      // Not a database, journal or WAL file: no descriptor at all.
      {"temp.db", SQLITE_OPEN_TEMP_DB, SQLITE_SYNC_NORMAL, 0, false},
      {"transient.db", SQLITE_OPEN_TRANSIENT_DB, SQLITE_SYNC_FULL, 0, false},
  };
  for (const auto& c : cases) {
    // SQLite hands xOpen names followed by more NUL-terminated text (URI parameters).
    std::string path = (dir / c.name).string();
    std::string name = path + std::string(4, '\0');
    RawFile raw(vfs);
    int out = 0;
    ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), raw.file, c.open_kind | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out),
              SQLITE_OK);
    EXPECT_EQ(fsync_vfs::shared_descriptor_for(path).has_value(), c.tracked) << c.open_kind;
    int flushes_before = g_flushes.load();
    EXPECT_EQ(raw.file->pMethods->xSync(raw.file, c.sync_flags), SQLITE_OK);
    EXPECT_EQ(g_flushes.load(), flushes_before) << "the first flush of a file is the wrapped one";
    EXPECT_EQ(raw.file->pMethods->xSync(raw.file, c.sync_flags), SQLITE_OK);
    EXPECT_EQ(g_flushes.load() - flushes_before, c.descriptor_flushes) << c.open_kind << "/" << c.sync_flags;
    EXPECT_EQ(raw.file->pMethods->xClose(raw.file), SQLITE_OK);
    EXPECT_FALSE(fsync_vfs::shared_descriptor_for(path).has_value());
  }
  // Every sync is counted, tracked or not; this directory holds no persistence entry.
  EXPECT_EQ(metrics.counter(sqlite_metrics::FSYNC_TOTAL_INFO.key, {{"db", "unrecognized"}}), 2u * std::size(cases));
}

// A flush is timed on the clock abstraction: one that the virtual clock sees take 0.2 s warns once
// with its duration and records that duration; a quick one warns nothing.
std::shared_ptr<time::TimeControl> g_control;
int slow_flush(int fd) {
  g_flushes.fetch_add(1);
  g_control->set_now(g_control->now() + std::chrono::milliseconds(200));
  return ::fdatasync(fd);
}

TEST(FsyncVfs, ASlowFlushWarnsOnceWithItsDurationOnTheClock) {
  ensure_process_setup();
  sqlite3_vfs* vfs = sqlite3_vfs_find("zelto_fsync");
  ASSERT_NE(vfs, nullptr);
  TempDir dir;
  metrics::testing::MetricsCapture metrics;
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Warn);
  {
    logging::ScopedSinks capture(logging::installed_sinks_and(sink));
    g_control = time::TimeControl::create();
    time::set_current_control(g_control);
    FlushGuard guard(slow_flush);
    std::string path = (dir / "db.sql").string();
    RawFile raw(vfs);
    int out = 0;
    ASSERT_EQ(vfs->xOpen(vfs, path.c_str(), raw.file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         &out),
              SQLITE_OK);
    EXPECT_EQ(raw.file->pMethods->xSync(raw.file, SQLITE_SYNC_NORMAL), SQLITE_OK);  // the wrapped one: quick
    EXPECT_EQ(raw.file->pMethods->xSync(raw.file, SQLITE_SYNC_NORMAL), SQLITE_OK);  // the descriptor's: slow
    EXPECT_EQ(raw.file->pMethods->xClose(raw.file), SQLITE_OK);
    time::set_current_control(nullptr);
    g_control.reset();
  }
  EXPECT_EQ(g_flushes.load(), 1);
  std::vector<double> warned;
  std::size_t wrapped_warnings = 0;
  for (const auto& e : sink->events()) {
    if (e.message == "slow fsync detected (xSync)") ++wrapped_warnings;
    if (e.message != "slow fsync detected (F_BARRIERFSYNC)") continue;
    EXPECT_EQ(e.level, logging::Level::Warn);
    for (const auto& f : e.fields) {
      if (f.name == "fsync_secs") warned.push_back(std::stod(logging::format_value(f.value)));
    }
  }
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NEAR(warned[0], 0.2, 1e-6);
  EXPECT_EQ(wrapped_warnings, 0u);
  std::vector<double> samples;
  for (const auto& call : metrics.matching("fsync_duration_secs")) {
    if (call.starts_with("histogram_record ")) samples.push_back(std::stod(call.substr(call.rfind(' ') + 1)));
  }
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_NEAR(samples[0], 0.0, 1e-6) << "the virtual clock stood still through the wrapped flush";
  EXPECT_NEAR(samples[1], 0.2, 1e-6);
}

TEST(FsyncVfs, AFailedOpenLeavesNothingTracked) {
  ensure_process_setup();
  sqlite3_vfs* vfs = sqlite3_vfs_find("zelto_fsync");
  TempDir dir;
  auto path = (dir / "missing" / "db.sql").string() + std::string(4, '\0');
  std::size_t before = fsync_vfs::tracked_path_count();
  RawFile raw(vfs);
  int out = 0;
  EXPECT_NE(vfs->xOpen(vfs, path.c_str(), raw.file, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, &out), SQLITE_OK);
  EXPECT_EQ(raw.file->pMethods, nullptr);
  EXPECT_EQ(fsync_vfs::tracked_path_count(), before);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A WAL file answers every call as if each write had reached the disk when it was made, whatever
// the layer keeps back to join the frames of a transaction: reads and sizes see the frames
// written, a cut and a close keep their order with them, the file on disk holds every frame once
// the page of a transaction's last frame is written (readers are then told of them), and the file
// ends with the bytes the writes and cuts leave in the order they were made.
TEST(FsyncVfs, AWalFileAnswersAsIfEveryWriteHadBeenMadeAtOnce) {
  ensure_process_setup();
  sqlite3_vfs* vfs = sqlite3_vfs_find("zelto_fsync");
  ASSERT_NE(vfs, nullptr);
  TempDir dir;

  // Last: the header of a transaction's last frame (bytes 4 to 7 not 0; every other header written
  // here has them 0). OnDisk: the file as another reader finds it.
  enum Kind { Write, Last, Read, Size, Cut, Sync, OnDisk };
  struct Op {
    Kind kind;
    std::int64_t offset = 0;  // where, or for a cut the new size
    int length = 0;
  };
  constexpr int kHeader = 24;
  constexpr int kPage = 512;
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"a frame", {{Write, 32, kHeader}, {Write, 32 + kHeader, kPage}, {Size}, {Read, 0, 32 + kHeader + kPage}}},
      {"two frames",
       {{Write, 0, 32},
        {Write, 32, kHeader},
        {Write, 32 + kHeader, kPage},
        {Write, 32 + kHeader + kPage, kHeader},
        {Write, 32 + 2 * kHeader + kPage, kPage},
        {Size}}},
      {"a header read back before its page", {{Write, 32, kHeader}, {Read, 32, kHeader}, {Write, 56, kPage}, {Size}}},
      {"a header sized", {{Write, 32, kHeader}, {Size}}},
      {"a header then a write elsewhere", {{Write, 32, kHeader}, {Write, 4096, 100}, {Read, 32, kHeader}, {Size}}},
      {"a header then a write just past it", {{Write, 32, kHeader}, {Write, 32 + kHeader + 4, kPage}, {Size}}},
      {"a header written over at once", {{Write, 32, kHeader}, {Write, 32, kPage}, {Read, 0, 32 + kPage}}},
      {"two headers", {{Write, 32, kHeader}, {Write, 1000, kHeader}, {Size}, {Read, 32, kHeader}}},
      {"a header cut into", {{Write, 0, 64}, {Write, 64, kHeader}, {Cut, 70}, {Size}, {Read, 0, 70}}},
      {"a transaction's frames",
       {{Write, 0, 32},
        {Write, 32, kHeader},
        {Write, 32 + kHeader, kPage},
        {Last, 32 + kHeader + kPage, kHeader},
        {Write, 32 + 2 * kHeader + kPage, kPage},
        {OnDisk}}},
      {"frames past a run's room",
       {{Write, 32, kHeader},
        {Write, 32 + kHeader, 100000},
        {Write, 32 + kHeader + 100000, kHeader},
        {Write, 32 + 2 * kHeader + 100000, 30000},
        {Last, 32 + 2 * kHeader + 130000, kHeader},
        {Write, 32 + 3 * kHeader + 130000, kPage},
        {OnDisk}}},
      {"a header synced", {{Write, 32, kHeader}, {Sync}}},
      {"a header closed", {{Write, 32, kHeader}}},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A WAL file takes its mode from its database's, which must exist.
    const auto db_path = dir / ("case" + std::to_string(n++) + ".sql");
    std::ofstream{db_path}.close();
    const auto path = std::filesystem::path(db_path.string() + "-wal");
    const std::string name = path.string() + std::string(4, '\0');
    RawFile raw(vfs);
    int out = 0;
    ASSERT_EQ(vfs->xOpen(vfs, name.c_str(), raw.file, SQLITE_OPEN_WAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                         &out),
              SQLITE_OK);
    std::string expected;  // the file as the writes and cuts made so far leave it
    unsigned char fill = 1;
    for (const auto& op : c.ops) {
      switch (op.kind) {
        case Write:
        case Last: {
          std::string bytes(static_cast<std::size_t>(op.length), static_cast<char>(fill++));
          if (op.length == kHeader) std::fill_n(bytes.begin() + 4, 4, op.kind == Last ? '\x01' : '\0');
          ASSERT_EQ(raw.file->pMethods->xWrite(raw.file, bytes.data(), op.length, op.offset), SQLITE_OK);
          const auto end = static_cast<std::size_t>(op.offset) + bytes.size();
          if (expected.size() < end) expected.resize(end, '\0');
          expected.replace(static_cast<std::size_t>(op.offset), bytes.size(), bytes);
          break;
        }
        case Read: {
          std::string got(static_cast<std::size_t>(op.length), '\xff');
          ASSERT_EQ(raw.file->pMethods->xRead(raw.file, got.data(), op.length, op.offset), SQLITE_OK);
          EXPECT_EQ(got, expected.substr(static_cast<std::size_t>(op.offset), static_cast<std::size_t>(op.length)));
          break;
        }
        case Size: {
          sqlite3_int64 size = -1;
          ASSERT_EQ(raw.file->pMethods->xFileSize(raw.file, &size), SQLITE_OK);
          EXPECT_EQ(size, static_cast<sqlite3_int64>(expected.size()));
          break;
        }
        case Cut:
          ASSERT_EQ(raw.file->pMethods->xTruncate(raw.file, op.offset), SQLITE_OK);
          expected.resize(static_cast<std::size_t>(op.offset));
          break;
        case Sync:
          ASSERT_EQ(raw.file->pMethods->xSync(raw.file, SQLITE_SYNC_NORMAL), SQLITE_OK);
          break;
        case OnDisk:
          EXPECT_EQ(file_bytes(path), expected);
          break;
      }
    }
    ASSERT_EQ(raw.file->pMethods->xClose(raw.file), SQLITE_OK);
    EXPECT_EQ(file_bytes(path), expected);
  }
}

// The frames SQLite wrote through the layer are the ones its recovery accepts: a copy of the
// database and its WAL taken while the writer is still open, before any checkpoint, reads back
// every committed transaction in the plain tool, under either sync level and with pages of either
// size.
TEST(FsyncVfs, AWalCopiedBeforeAnyCheckpointRecoversEveryCommitInThePlainTool) {
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "the sqlite3 tool is not installed";
  struct Case {
    const char* synchronous;
    int page_size;
  };
  for (const Case c : {Case{"NORMAL", 8192}, Case{"FULL", 8192}, Case{"NORMAL", 4096}}) {
    SCOPED_TRACE(std::string(c.synchronous) + " " + std::to_string(c.page_size));
    TempDir dir;
    std::filesystem::create_directory(dir / "copy");
    const auto file = dir / "db.sql";
    Db db(file);
    db.exec("PRAGMA page_size=" + std::to_string(c.page_size) + "; PRAGMA journal_mode=WAL; PRAGMA synchronous=" +
            c.synchronous + "; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);");
    // One-row commits, and commits of many rows whose values span pages.
    for (int i = 0; i < 20; ++i) db.exec("INSERT INTO t VALUES (" + std::to_string(i) + ", zeroblob(100));");
    for (int i = 0; i < 5; ++i) {
      db.exec("INSERT INTO t SELECT k + 1000 * " + std::to_string(i + 1) +
              ", randomblob(3000 + k) FROM t WHERE k < 20;");
    }
    db.exec("UPDATE t SET v = zeroblob(7) WHERE k % 3 = 0;");
    std::string expected;
    {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db.db, "SELECT count(*), sum(k), sum(length(v)), substr(hex(max(v)), 1, 32) FROM t", -1, &stmt,
                                   nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
      for (int col = 0; col < 4; ++col) {
        if (col > 0) expected += "|";
        expected += reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      }
      sqlite3_finalize(stmt);
    }
    ASSERT_GT(std::filesystem::file_size(dir / "db.sql-wal"), 100u * static_cast<std::uintmax_t>(c.page_size));
    std::filesystem::copy_file(file, dir / "copy" / "db.sql");
    std::filesystem::copy_file(dir / "db.sql-wal", dir / "copy" / "db.sql-wal");
    auto r = testing::run_cli("sqlite3", dir / "copy" / "db.sql",
                              "PRAGMA integrity_check;\nSELECT count(*), sum(k), sum(length(v)), substr(hex(max(v)), 1, 32) FROM t;\n");
    EXPECT_EQ(r.output, "ok\n" + expected);
  }
}

// A transaction whose pages spilled into the WAL and that then rolled back leaves frames nobody
// commits; the next writer, another connection, writes its own frames at the same place. Those
// frames are what the WAL keeps, whatever the first connection does with its file afterwards.
TEST(FsyncVfs, TheNextWriterKeepsItsFramesOverThoseOfATransactionThatSpilledAndRolledBack) {
  if (!testing::tool_available("sqlite3")) GTEST_SKIP() << "the sqlite3 tool is not installed";
  TempDir dir;
  std::filesystem::create_directory(dir / "copy");
  const auto file = dir / "db.sql";
  auto first = std::make_unique<Db>(file);
  first->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);"
              "INSERT INTO t VALUES (1, zeroblob(10));");
  // A cache of a few pages makes the large insert write its pages to the WAL before the end.
  first->exec("PRAGMA cache_size=4; BEGIN; WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
              "INSERT INTO t SELECT i, randomblob(3000) FROM n;");
  const auto spilled = std::filesystem::file_size(dir / "db.sql-wal");
  first->exec("ROLLBACK;");
  Db second(file);
  second.exec("PRAGMA wal_autocheckpoint=0; INSERT INTO t VALUES (1000, zeroblob(20));");
  first.reset();
  EXPECT_GT(spilled, std::filesystem::file_size(file) / 2) << "the insert spilled";
  std::filesystem::copy_file(file, dir / "copy" / "db.sql");
  std::filesystem::copy_file(dir / "db.sql-wal", dir / "copy" / "db.sql-wal");
  auto r = testing::run_cli("sqlite3", dir / "copy" / "db.sql", "PRAGMA integrity_check;\nSELECT group_concat(k) FROM t;\n");
  EXPECT_EQ(r.output, "ok\n1,1000");
}

// The same at the level of the files: frames one connection's WAL file still holds when its
// connection gives the write lock up (a transaction that spilled and rolled back ends that way)
// reach the file then, not later over what the next writer wrote at the same place.
TEST(FsyncVfs, GivingUpTheWriteLockHandsDownTheFramesTheWalStillHolds) {
  ensure_process_setup();
  sqlite3_vfs* vfs = sqlite3_vfs_find("zelto_fsync");
  ASSERT_NE(vfs, nullptr);
  TempDir dir;
  const std::string db_name = (dir / "db.sql").string() + std::string(4, '\0');
  const std::string wal_name = (dir / "db.sql-wal").string() + std::string(4, '\0');
  const auto open = [&](RawFile& raw, const std::string& name, int kind) {
    int out = 0;
    return vfs->xOpen(vfs, name.c_str(), raw.file, kind | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &out);
  };
  RawFile db(vfs), first(vfs), second(vfs);
  ASSERT_EQ(open(db, db_name, SQLITE_OPEN_MAIN_DB), SQLITE_OK);
  ASSERT_EQ(open(first, wal_name, SQLITE_OPEN_WAL), SQLITE_OK);
  ASSERT_EQ(open(second, wal_name, SQLITE_OPEN_WAL), SQLITE_OK);
  void volatile* shm = nullptr;
  ASSERT_EQ(db.file->pMethods->xShmMap(db.file, 0, 32768, 1, &shm), SQLITE_OK);

  const std::string spilled(24, '\0');  // bytes 4 to 7 are 0: not a transaction's last frame
  const std::string page(512, 'p'), newer(536, 'n');
  ASSERT_EQ(db.file->pMethods->xShmLock(db.file, 0, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
  ASSERT_EQ(first.file->pMethods->xWrite(first.file, spilled.data(), 24, 32), SQLITE_OK);
  ASSERT_EQ(first.file->pMethods->xWrite(first.file, page.data(), 512, 56), SQLITE_OK);
  ASSERT_EQ(db.file->pMethods->xShmLock(db.file, 0, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
  ASSERT_EQ(second.file->pMethods->xWrite(second.file, newer.data(), 536, 32), SQLITE_OK);
  EXPECT_EQ(first.file->pMethods->xClose(first.file), SQLITE_OK);
  EXPECT_EQ(second.file->pMethods->xClose(second.file), SQLITE_OK);
  EXPECT_EQ(db.file->pMethods->xShmUnmap(db.file, 1), SQLITE_OK);
  EXPECT_EQ(db.file->pMethods->xClose(db.file), SQLITE_OK);

  EXPECT_EQ(file_bytes(dir / "db.sql-wal"), std::string(32, '\0') + newer);
}

}  // namespace
}  // namespace zelto::backend_sqlite3
