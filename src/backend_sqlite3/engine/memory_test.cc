#include "backend_sqlite3/engine/memory.h"

#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "backend_sqlite3/engine/log.h"

namespace zelto::backend_sqlite3 {
namespace {

void fill(void* p, int n, std::uint8_t seed) {
  auto* b = static_cast<std::uint8_t*>(p);
  for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
}

bool holds(const void* p, int n, std::uint8_t seed) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (int i = 0; i < n; ++i) {
    if (b[i] != static_cast<std::uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

TEST(SqliteMemory, ABlockHoldsWhatItWasAskedForAndKeepsItThroughAResize) {
  const sqlite3_mem_methods& m = sqlite_memory_methods();
  // Sizes on both sides of the steps and of the largest kept block; resizes within a class, to
  // another class, from small to large, large to large and large to small.
  struct Case {
    int from, to;
  };
  const Case cases[] = {{1, 15},    {16, 17},   {40, 33},     {456, 480},   {500, 512},   {512, 513},
                        {513, 512}, {40, 4096}, {4096, 9000}, {9000, 4096}, {9000, 300},  {1, 100000}};
  for (const auto& c : cases) {
    void* p = m.xMalloc(c.from);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u) << c.from;
    EXPECT_GE(m.xSize(p), c.from);
    EXPECT_EQ(m.xSize(p), m.xRoundup(c.from));
    fill(p, c.from, 3);
    void* q = m.xRealloc(p, c.to);
    ASSERT_NE(q, nullptr);
    EXPECT_GE(m.xSize(q), c.to) << c.from << " -> " << c.to;
    EXPECT_TRUE(holds(q, c.from < c.to ? c.from : c.to, 3)) << c.from << " -> " << c.to;
    m.xFree(q);
  }
  m.xFree(nullptr);
  EXPECT_EQ(m.xSize(nullptr), 0);
}

// Blocks in use at the same time never share bytes, also when some come back from a thread's
// kept ones and others were freed by another thread (which then keeps them, or frees them when
// it ends).
TEST(SqliteMemory, BlocksFreedOnOtherThreadsNeverOverlapThoseInUse) {
  const sqlite3_mem_methods& m = sqlite_memory_methods();
  const int sizes[] = {8, 40, 100, 456, 488, 512, 600};
  for (int round = 0; round < 4; ++round) {
    std::vector<std::pair<void*, int>> made;
    for (int i = 0; i < 48; ++i) {
      const int n = sizes[i % std::size(sizes)];
      void* p = m.xMalloc(n);
      ASSERT_NE(p, nullptr);
      fill(p, n, static_cast<std::uint8_t>(i));
      made.emplace_back(p, n);
    }
    // Half go to a thread that frees them and ends; the rest are freed here and taken again.
    std::vector<std::pair<void*, int>> away(made.begin(), made.begin() + 24);
    std::thread([&] {
      for (auto [p, n] : away) m.xFree(p);
    }).join();
    for (std::size_t i = 24; i < made.size(); ++i) m.xFree(made[i].first);
    std::vector<std::pair<void*, int>> again;
    for (int i = 0; i < 48; ++i) {
      const int n = sizes[i % std::size(sizes)];
      void* p = m.xMalloc(n);
      ASSERT_NE(p, nullptr);
      fill(p, n, static_cast<std::uint8_t>(100 + i));
      again.emplace_back(p, n);
    }
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_TRUE(holds(again[i].first, again[i].second, static_cast<std::uint8_t>(100 + i))) << i;
    }
    for (auto [p, n] : again) m.xFree(p);
  }
}

// The process set-up gives SQLite this heap, and SQLite works on it from several threads.
TEST(SqliteMemory, SqliteRunsOnItAfterTheProcessSetUp) {
  ensure_process_setup();
  void* p = sqlite3_malloc(40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(sqlite3_msize(p), static_cast<sqlite3_uint64>(sqlite_memory_methods().xRoundup(40)));
  sqlite3_free(p);

  std::vector<std::thread> threads;
  std::vector<long long> sums(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &sums] {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db,
                             "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)"
                             " INSERT INTO t SELECT x, substr(hex(zeroblob(150)), 1, x % 300) FROM c;",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(b) FROM t WHERE a = ?", -1, &stmt, nullptr), SQLITE_OK);
      for (int i = 1; i <= 500; ++i) {
        sqlite3_bind_int(stmt, 1, i);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        sums[t] += sqlite3_column_int(stmt, 0);
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
      sqlite3_close(db);
    });
  }
  for (auto& t : threads) t.join();
  long long expected = 0;
  for (int i = 1; i <= 500; ++i) expected += i % 300;
  for (long long s : sums) EXPECT_EQ(s, expected);
}

}  // namespace
}  // namespace zelto::backend_sqlite3
