#include "backend_sqlite3/txn/owning_sqlite_txn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "backend_sqlite3/opening/builder_test_support.h"

namespace zelto::backend_sqlite3 {
namespace {

using std::chrono::milliseconds;

std::int64_t busy_timeout_of(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA busy_timeout");
  EXPECT_TRUE(stmt.has_value());
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->column_int64(0);
}

// The temporary time-out reaches SQLite as an int: out-of-range ones saturate instead of
// wrapping into a negative (no waiting at all) or a wrong positive one.
TEST(BusyTimeoutGuard, TemporaryTimeOutIsClampedToWhatSqliteTakes) {
  testing::TempDir dir;
  auto opened = Connection::open((dir / "db.sql").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened.has_value());
  Connection& conn = **opened;
  ASSERT_EQ(sqlite3_busy_timeout(conn.raw(), 1234), SQLITE_OK);
  struct Case {
    milliseconds temporary;
    std::int64_t seen;
  };
  const Case cases[] = {
      {milliseconds(250), 250},
      {milliseconds(INT_MAX), INT_MAX},
      {milliseconds(std::int64_t{INT_MAX} + 1), INT_MAX},
      {milliseconds(std::int64_t{1} << 32), INT_MAX},  // would narrow to 0
      {std::chrono::hours(24 * 365), INT_MAX},
      {milliseconds(-5), 0},
  };
  for (const auto& c : cases) {
    {
      auto guard = BusyTimeoutGuard::replace(conn, c.temporary);
      ASSERT_TRUE(guard.has_value()) << c.temporary.count();
      EXPECT_EQ(guard->previous(), milliseconds(1234));
      EXPECT_EQ(busy_timeout_of(conn), c.seen) << c.temporary.count();
    }
    EXPECT_EQ(busy_timeout_of(conn), 1234) << "restored after " << c.temporary.count();
  }
}

}  // namespace
}  // namespace zelto::backend_sqlite3
