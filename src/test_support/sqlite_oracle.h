#pragma once
// The `sqlite3` tool as the oracle of query results: tables of one column `doc` holding JSON
// objects as text, and one query over them whose single row is one JSON text (json_group_array
// and the like), so that each test reads the answer with its own JSON reader.
#include <string>
#include <utility>
#include <vector>

namespace zelto::test_support {

using SqliteTables = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the tool printed for `query` over the tables (an in-memory database built for this one
// query). A tool that fails fails the test; its message is then the text returned.
std::string sqlite_json_text(const SqliteTables& tables, const std::string& query);

}  // namespace zelto::test_support
