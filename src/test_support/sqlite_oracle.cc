/*
 * Builds one SQL script, the tables and their rows first and the query last, and feeds it to the
 * sqlite3 shell on standard input.
 */
#include "test_support/sqlite_oracle.h"

#include <gtest/gtest.h>

#include "test_support/run.h"

namespace zelto::test_support {

std::string sqlite_json_text(const SqliteTables& tables, const std::string& query) {
  std::string script;
  for (const auto& [name, objects] : tables) {
    script += "CREATE TABLE " + name + "(doc TEXT);\n";
    for (const auto& o : objects) {
      std::string quoted;
      // Doubling each quote keeps it inside the SQL literal: it's is written 'it''s'.
      for (char c : o) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      script += "INSERT INTO " + name + " VALUES('" + quoted + "');\n";
    }
  }
  script += query + ";\n";
  int status = -1;
  auto out = run_with_input("sqlite3 -batch :memory: 2>&1", script, &status);
  EXPECT_EQ(exit_code(status), 0) << out;
  return out;
}

}  // namespace zelto::test_support
