#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/txn/transaction.h"

// A namespace of its own: the folder's tests are compiled together.
namespace zelto::backend_sqlite3::pool_turns {
namespace {

using runtime::Task;
using store_backend::to_bytes;
using testing::Instance;
using testing::TempDir;

class BackgroundReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = inst_.run(Backend::builder(tmp_ / "db", inst_.registry()).build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    backend_ = std::move(*opened);
    table_ = inst_.run([](std::shared_ptr<Backend> backend) -> Task<Table> {
      auto w = co_await backend->begin(true, true);
      EXPECT_TRUE(w.has_value());
      auto t = co_await (*w)->create_table("t", true);
      EXPECT_TRUE(t.has_value());
      EXPECT_TRUE((co_await (*w)->put(*t, to_bytes("k"), to_bytes("v"), false)).has_value());
      EXPECT_TRUE((co_await (*w)->commit()).has_value());
      co_return *t;
    }(backend_));
  }
  void TearDown() override { backend_.reset(); }

  std::uint64_t opened() const { return backend_->env()->pool().objects()->opened_count(); }

  Instance inst_;
  TempDir tmp_;
  std::shared_ptr<Backend> backend_;
  std::optional<Table> table_;
};

// Reads whatever `begin` gives, counting how many of them hold a transaction at once.
Task<bool> read_one(Task<store_backend::Result<std::unique_ptr<store_backend::ReadTransaction>>> begin, Table t,
                    std::atomic<int>* holding, std::atomic<int>* most) {
  auto r = co_await std::move(begin);
  if (!r) co_return false;
  const int now = ++*holding;
  int seen = most->load();
  while (now > seen && !most->compare_exchange_weak(seen, now)) {
  }
  auto v = co_await (*r)->get(t, to_bytes("k"));
  --*holding;
  co_return v && *v && std::string((*v)->begin(), (*v)->end()) == "v";
}

// A burst of background readers (as at an opening) holds one transaction at a time and shares
// one connection; the same burst of ordinary readers runs side by side.
TEST_F(BackgroundReadersTest, ABurstTakesTurnsOnOneConnection) {
  constexpr int kReaders = 6;
  for (const bool background : {true, false}) {
    SCOPED_TRACE(background ? "background" : "ordinary");
    const std::uint64_t before = opened();
    std::atomic<int> holding{0}, most{0};
    std::vector<runtime::JoinHandle<bool>> readers;
    for (int i = 0; i < kReaders; ++i) {
      auto begin = background ? backend_->background_read_transaction() : backend_->read_transaction();
      readers.push_back(inst_.handle().spawn("reader", read_one(std::move(begin), *table_, &holding, &most)));
    }
    int ok = 0;
    for (auto& h : readers) {
      auto joined = inst_.run(h.join());
      ok += joined && *joined ? 1 : 0;
    }
    EXPECT_EQ(ok, kReaders);
    if (background) {
      EXPECT_EQ(most.load(), 1);
      EXPECT_LE(opened() - before, 1u);
    }
  }
}

// Background readers take turns among themselves only: one runs beside an open ordinary read,
// and an ordinary read begins beside an open background read.
TEST_F(BackgroundReadersTest, OrdinaryReadsNeitherWaitNorAreWaitedFor) {
  auto done = inst_.run([](std::shared_ptr<Backend> backend, Table t) -> Task<bool> {
    std::atomic<int> holding{0}, most{0};
    auto ordinary = co_await backend->read_transaction();
    if (!ordinary) co_return false;
    const bool beside_ordinary = co_await read_one(backend->background_read_transaction(), t, &holding, &most);
    auto background = co_await backend->background_read_transaction();
    if (!background) co_return false;
    const bool beside_background = co_await read_one(backend->read_transaction(), t, &holding, &most);
    co_return beside_ordinary && beside_background;
  }(backend_, *table_));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace zelto::backend_sqlite3::pool_turns

namespace zelto::backend_sqlite3::pool_idle_close {
namespace {

using runtime::Task;
using store_backend::to_bytes;
using testing::Instance;
using testing::TempDir;

// Makes the table "t" holding "k" = "v" in one committed write.
Task<std::optional<Table>> writes_k(std::shared_ptr<Backend> b) {
  auto w = co_await b->begin(true, true);
  if (!w) co_return std::nullopt;
  auto t = co_await (*w)->create_table("t", true);
  if (!t || !(co_await (*w)->put(*t, to_bytes("k"), to_bytes("v"), false)) || !(co_await (*w)->commit())) {
    co_return std::nullopt;
  }
  co_return *t;
}

Task<bool> reads_k(std::shared_ptr<Backend> backend, Table t) {
  auto r = co_await backend->read_transaction();
  if (!r) co_return false;
  auto v = co_await (*r)->get(t, to_bytes("k"));
  co_return v && *v && std::string((*v)->begin(), (*v)->end()) == "v";
}

// The idle connections an owner closes early are out of the pool at once, a later read opens
// the connection it needs, and the administrative connection still closes last: the database
// ends without its WAL and shared-memory files.
TEST(IdleConnectionsClosedEarly, TheEnvironmentStillEndsWithTheAdministrativeConnectionLast) {
  Instance inst;
  TempDir tmp;
  auto opened = inst.run(Backend::builder(tmp / "db", inst.registry()).build());
  ASSERT_TRUE(opened.has_value()) << opened.error().debug();
  std::shared_ptr<Backend> backend = std::move(*opened);
  auto table = inst.run(writes_k(backend));
  ASSERT_TRUE(table.has_value());
  ASSERT_TRUE(inst.run(reads_k(backend, *table)));
  const auto& objects = backend->env()->pool().objects();
  ASSERT_GT(objects->idle_count(), 0u);

  backend->env()->close_idle_connections();
  EXPECT_EQ(objects->idle_count(), 0u);
  const std::uint64_t before = objects->opened_count();
  EXPECT_TRUE(inst.run(reads_k(backend, *table)));
  EXPECT_EQ(objects->opened_count(), before + 1) << "the read after the early close opens its own connection";
  backend->env()->close_idle_connections();

  runtime::watch::Receiver<EnvStage> stage = backend->env()->stage();
  backend.reset();
  inst.run([](runtime::watch::Receiver<EnvStage> s) -> Task<void> {
    (void)co_await s.wait_for([](const EnvStage& now) { return now == EnvStage::Ended; });
  }(stage));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "db")) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? std::string() : left.front());
}

// A document store's environment ends where its last holder lets it go: on a thread outside every
// runtime, on a worker, or on a blocking thread of the instance's runtime, where its private
// runtime's join goes to another of those threads beside the close of the administrative
// connection. Each way its end comes only once every connection is closed, the last one having
// taken the WAL and shared-memory files with it, and the path's count released.
TEST(EnvironmentEnd, ComesAfterTheLastConnectionWhereverTheLastHolderLetsGo) {
  enum class Where { host_thread, worker, blocking_thread };
  for (Where where : {Where::host_thread, Where::worker, Where::blocking_thread}) {
    SCOPED_TRACE(static_cast<int>(where));
    Instance inst;
    TempDir tmp;
    auto opened = inst.run(Backend::builder(tmp / "db", inst.registry()).primary_store().build());
    ASSERT_TRUE(opened.has_value()) << opened.error().debug();
    std::shared_ptr<Backend> backend = std::move(*opened);
    auto table = inst.run(writes_k(backend));
    ASSERT_TRUE(table.has_value());
    ASSERT_TRUE(inst.run(reads_k(backend, *table)));
    const std::filesystem::path file = backend->env()->path();
    runtime::watch::Receiver<EnvStage> stage = backend->env()->stage();

    switch (where) {
      case Where::host_thread:
        backend.reset();
        break;
      case Where::worker:
        inst.run([](std::shared_ptr<Backend> b) -> Task<void> {
          b.reset();
          co_return;
        }(std::move(backend)));
        break;
      case Where::blocking_thread: {
        auto job = inst.handle().spawn_blocking("let the backend go", [b = std::move(backend)]() mutable { b.reset(); });
        ASSERT_TRUE(job.has_value());
        ASSERT_TRUE(job->blocking_join().has_value());
        break;
      }
    }
    inst.run([](runtime::watch::Receiver<EnvStage> s) -> Task<void> {
      (void)co_await s.wait_for([](const EnvStage& now) { return now == EnvStage::Ended; });
    }(stage));
    EXPECT_EQ(path_refcounts::count(file), 0u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "db")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with("-wal") || name.ends_with("-shm")) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? std::string() : left.front());
  }
}

}  // namespace
}  // namespace zelto::backend_sqlite3::pool_idle_close
