/*
 * Pins down how paths map to roles and which text each role yields as a label. The path cases run
 * through one table, so a new rule needs only a new row, while the labels are checked one by one.
 */
#include "backend_sqlite3/opening/db_role.h"

#include <gtest/gtest.h>

namespace zelto::backend_sqlite3 {
namespace {

struct RoleCase {
  const char* path;
  DbRole role;
};

TEST(DbRole, NearestPersistenceEntryDecides) {
  // Paths are taken as written: in "zelto_store/../db.sql" the ".." is just another component that
  // decides nothing, so the walk still reaches "zelto_store" and gives `main`. Matching is
  // case-sensitive, and neither a trailing separator nor an empty path may upset the walk.
  const RoleCase cases[] = {
      {"/p/zelto_store/db.sql", DbRole::main},
      {"/p/zelto_store/db.sql-wal", DbRole::main},
      {"/p/zelto_replication/db.sql-wal", DbRole::replication_metadata},
      {"/p/zelto_attachments/db.sql", DbRole::attachment},
      {"/p/zelto_system_info/db.sql-shm", DbRole::system_info},
      // The nearest entry wins over one further up.
      {"/p/zelto_store/zelto_attachments/db.sql", DbRole::attachment},
      {"/p/zelto_attachments/x/zelto_store/db.sql", DbRole::main},
      // Entries that name no database decide `unrecognized`, even inside a store directory.
      {"/p/zelto_store/zelto_logs/db.sql", DbRole::unrecognized},
      {"/p/zelto_auth/db.sql", DbRole::unrecognized},
      {"/p/zelto_metrics/db.sql", DbRole::unrecognized},
      {"/p/zelto_tempfile/db.sql", DbRole::unrecognized},
      // Names that are not entries decide nothing.
      {"/p/other/db.sql", DbRole::unrecognized},
      {"/p/ZELTO_STORE/db.sql", DbRole::unrecognized},
      {"/p/zelto_store/db.sql-journal", DbRole::main},
      {"db.sql", DbRole::unrecognized},
      {"zelto_store/../db.sql", DbRole::main},
      {"/p/zelto_store/", DbRole::main},
      {"", DbRole::unrecognized},
  };
  for (const auto& c : cases) {
    // Streaming the path tells which row failed, and EXPECT lets the remaining rows run.
    EXPECT_EQ(classify_db_role(c.path), c.role) << c.path;
  }
}

// The strings are spelled out because changing one would rename a metric label value.
TEST(DbRole, LabelValues) {
  EXPECT_EQ(db_role_label(DbRole::main), "main");
  EXPECT_EQ(db_role_label(DbRole::replication_metadata), "replication_metadata");
  EXPECT_EQ(db_role_label(DbRole::attachment), "attachment");
  EXPECT_EQ(db_role_label(DbRole::system_info), "system_info");
  EXPECT_EQ(db_role_label(DbRole::unrecognized), "unrecognized");
}

}  // namespace
}  // namespace zelto::backend_sqlite3
