// What the conformance table and the road comparison share: the case file, an instance opened
// through the C interface alone (include/zelto.h) and loaded with the case file's documents, the
// roads a SELECT can take through it, and rows read as JSON with their number kinds kept.
#pragma once

#include <boost/json.hpp>

#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/sqlite_oracle.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::zql_conformance {

struct Case {
  // "<group>.<name>"
  std::string name;
  std::string zql;
  // A JSON object, or empty for no arguments.
  std::string args;
  // The statement fixes the order of its rows.
  bool ordered = false;
  // The item JSON of each row, exactly as the C interface must print it.
  std::vector<std::string> rows;
  // A query for the `sqlite3` tool over the same documents giving the same rows as one JSON
  // array; empty where the two languages part.
  std::string sqlite;
  // Statements run before the case's on every road (an index a join needs).
  std::vector<std::string> setup;
  int line = 0;
};

// gtest names the case rather than dumping its bytes.
void PrintTo(const Case& c, std::ostream* os);
// The case's name as a gtest name: every character that is not a letter or digit becomes "_".
inline std::string test_name(const std::string& case_name) {
  std::string name;
  for (char ch : case_name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

struct Suite {
  // Each collection with its documents as JSON text, in the order the file gives them.
  test_support::SqliteTables documents;
  // The statements that create the indexes of the index road.
  std::vector<std::string> indexes;
  std::vector<Case> cases;
};

// The case file, read once; a malformed file ends the run with its line named.
const Suite& suite();

// The cases named in the list of known faults for `test` ("table" or "roads").
std::set<std::string> known_faults(const std::string& test);

// Rows of one road: each row parsed (numbers keep whether they were integers or floats) with its
// text as the road gave it.
struct Rows {
  std::vector<boost::json::value> values;
  std::vector<std::string> texts;
};
using Outcome = std::expected<Rows, std::string>;

// JSON text read with integers and floats told apart; nothing when it is not JSON.
std::optional<boost::json::value> parse_json(const std::string& text);
// A compact text of the value with object members in key order, integers in full and floats marked
// by a point or an exponent (40 and 40.0, -0.0 and 0.0 differ): what rows are compared by, the sort
// key of rows whose order no clause fixes, and what messages show.
std::string canonical_text(const boost::json::value& v);

// What turns the local road off for an instance's next statements: bit 31 of the test word is the
// engine's flag that puts every stage of a plan on an exchange of its own, so that each plan runs
// on the operators' road. Set to 0 again for the local road, the default.
inline constexpr std::string_view kOperatorsRoadOn = "ALTER SYSTEM SET test_zql_feature_flags = 2147483648";
inline constexpr std::string_view kOperatorsRoadOff = "ALTER SYSTEM SET test_zql_feature_flags = 0";

// The road's rows as sorted canonical texts (unordered) or in their order.
std::vector<std::string> comparable(const Rows& rows, bool ordered);

// An instance in a directory of its own, opened through the C interface with the documents of the
// suite written by INSERT statements.
class Instance {
 public:
  // `documents` (by default the suite's) written by one INSERT statement per collection.
  explicit Instance(const test_support::SqliteTables& documents = suite().documents);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // How the rows are read from the query result: each item's JSON or each item's CBOR.
  enum class Form { Json, Cbor };
  // A statement through zeltoffi_try_exec_statement; `args` a JSON object or empty.
  Outcome exec(const std::string& zql, const std::string& args = "", Form form = Form::Json);
  // The first result of a store observer registered for the SELECT, then cancelled.
  Outcome observe_first(const std::string& zql, const std::string& args = "");
  // The result a store observer registered for the SELECT delivers after `change` (run once the
  // first result has come) has changed what it reads; a change that leaves the rows as they were
  // delivers nothing, and the wait for it ends in a failure after 60 s.
  Outcome observe_across(const std::string& zql, const std::string& args, const std::function<void()>& change);
  // Writes `documents` as the constructor does.
  void write(const test_support::SqliteTables& documents);
  // The initial event of an older live query of the SELECT (zeltoffi_try_experimental_register_
  // change_observer_str), then stopped.
  Outcome older_live_query_first(const std::string& zql, const std::string& args = "");
  // The SELECT as a zql(...) text of the older language, through the older collection query, and
  // the documents of the initial event of an older live query of that text.
  Outcome older_query(const std::string& collection, const std::string& zql, const std::string& args = "");
  Outcome older_documents_live_query_first(const std::string& collection, const std::string& zql,
                                           const std::string& args = "");
  // The rows made into items again from their JSON texts (zeltoffi_query_result_item_new), as the
  // host makes the items it hands the differ, and read back in `form`.
  static Outcome rebuilt(const Rows& rows, Form form);
  // A statement that must succeed (parameters, indexes); a failure is kept as trouble.
  void must(const std::string& zql);
  // What went wrong outside the statements under test (opening, writing the documents, must).
  const std::string& trouble() const { return trouble_; }

 private:
  test_support::TempDir dir_{"zelto-zql-conformance"};
  Zelto_t* zelto_ = nullptr;
  std::string trouble_;
};

// What one case found: trouble of the harness (always a failure) and the fault of the engine.
struct Verdict {
  std::string trouble;
  std::string fault;
};

// `body` in a child process, so that a case whose fault ends the process (a panic) is a fault of
// that case like any other, not the end of the test program.
Verdict isolated(const std::function<Verdict()>& body);

}  // namespace zelto::zql_conformance
