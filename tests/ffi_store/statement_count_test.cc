// How many SQLite statements one statement of a host runs, seen through SQLite's own trace hook on
// every connection the instance opens: a point read, an update by id, an insert and reads through
// an index, once their collection, its table, its indexes and the statements' plans are known.
// Each SQLite statement costs a step through the engine, and in the store's transactions their
// number is fixed by the store alone (begin, the counter it reads, the rows, the end), so a count
// that grows is a regression of the store's road even when no result changes.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

// Every statement any connection of the process starts while `recording` is set, and how many
// transactions are open: a read ends its transaction after its result is handed over, so a
// window of statements ends only once every transaction has ended.
struct Trace {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<std::string> statements;
  // The connections that ran a statement before the window began.
  std::set<sqlite3*> known;
  std::set<sqlite3*> seen;
  int open = 0;
  std::atomic<bool> recording{false};
};
Trace& trace() {
  static Trace t;
  return t;
}

int on_trace(unsigned type, void*, void* stmt, void* text) {
  if (type != SQLITE_TRACE_STMT) return 0;
  const char* sql = static_cast<const char*>(text);
  if (sql != nullptr && sql[0] == '-' && sql[1] == '-') return 0;  // a trigger's line, not a statement
  const char* raw = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  const std::string_view statement(raw != nullptr ? raw : "");
  sqlite3* db = sqlite3_db_handle(static_cast<sqlite3_stmt*>(stmt));
  // The attachment store and the system information keep databases of their own, written on tasks
  // of their own: their statements are not the store's.
  const char* file = sqlite3_db_filename(db, "main");
  if (file != nullptr && (std::string_view(file).find("zelto_attachments") != std::string_view::npos ||
                          std::string_view(file).find("zelto_system_info") != std::string_view::npos)) {
    return 0;
  }
  std::lock_guard lk(trace().mu);
  if (statement.starts_with("BEGIN")) ++trace().open;
  if (statement == "COMMIT" || statement == "ROLLBACK") {
    --trace().open;
    trace().ended.notify_all();
  }
  // A pragma that sets a value is a new connection's set-up (a read right after another may find
  // that one not yet back in the pool and open a connection), not a step of the transaction.
  const bool setting = statement.starts_with("PRAGMA ") && statement.find(" = ") != std::string_view::npos;
  // A connection's first transaction reads the schema version, which later ones take from the
  // connection while the commit counter stays where it was then: the same kind of set-up.
  trace().seen.insert(db);
  const bool first_schema_read = statement == "PRAGMA schema_version" && !trace().known.contains(db);
  if (trace().recording && !setting && !first_schema_read) trace().statements.emplace_back(statement);
  return 0;
}

// Waits until no transaction is open (bounded: a transaction left open fails the count instead).
void wait_until_no_transaction_is_open() {
  std::unique_lock lk(trace().mu);
  trace().ended.wait_for(lk, std::chrono::seconds(30), [] { return trace().open <= 0; });
}

// Installed on every connection opened after its registration.
int install_trace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
  return SQLITE_OK;
}
using EntryPoint = void (*)();
EntryPoint trace_entry() { return reinterpret_cast<EntryPoint>(&install_trace); }

// CBOR of {"id": id} or {"id": id, "v": v}, both small unsigned integers.
std::vector<std::uint8_t> args(std::uint8_t id, int v = -1) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(v < 0 ? 0xa1 : 0xa2), 0x62, 'i', 'd', 0x18, id};
  if (v >= 0) out.insert(out.end(), {0x61, 'v', 0x18, static_cast<std::uint8_t>(v)});
  return out;
}

std::vector<std::uint8_t> args0() { return {}; }

class StatementCount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_auto_extension(trace_entry()), SQLITE_OK);
    slice_boxed_uint8_t def = zeltoffi_zelto_config_default();
    auto r = zeltoffi_zelto_open_throws(slice_ref_uint8_t{def.ptr, def.len}, 0, root_.path().string().c_str());
    zelto_c_bytes_free(def);
    ASSERT_EQ(r.error, nullptr);
    zelto_ = r.value;
  }
  void TearDown() override {
    if (zelto_ != nullptr) {
      zelto_shutdown(zelto_);
      zelto_free(zelto_);
    }
    sqlite3_cancel_auto_extension(trace_entry());
  }

  void run(const std::string& statement, const std::vector<std::uint8_t>& cbor = {}) {
    auto r = zeltoffi_try_exec_statement(zelto_, statement.c_str(),
                                         slice_ref_uint8_t{cbor.empty() ? nullptr : cbor.data(), cbor.size()});
    ASSERT_EQ(r.error, nullptr) << statement;
    zeltoffi_query_result_free(r.value);
  }

  // The SQLite statements one run of `statement` starts.
  std::vector<std::string> traced(const std::string& statement, const std::vector<std::uint8_t>& cbor) {
    wait_until_no_transaction_is_open();
    {
      std::lock_guard lk(trace().mu);
      trace().statements.clear();
      trace().known = trace().seen;
    }
    trace().recording = true;
    run(statement, cbor);
    wait_until_no_transaction_is_open();
    trace().recording = false;
    std::lock_guard lk(trace().mu);
    return trace().statements;
  }

  test_support::TempDir root_{"zelto-statement-count"};
  Zelto_t* zelto_ = nullptr;
};

std::string listed(const std::vector<std::string>& statements) {
  std::string out;
  for (const auto& s : statements) out += "\n  " + s;
  return out;
}

TEST_F(StatementCount, PointReadUpdateInsertAndIndexedRead) {
  std::string insert = "INSERT INTO items DOCUMENTS ";
  for (int i = 0; i < 50; ++i) {
    insert += (i ? ", " : "") + std::string("({'_id':") + std::to_string(i) + ",'v':" + std::to_string(i) +
              ",'k':" + std::to_string(i % 10) + ",'t':'g" + std::to_string(i % 10) + "'})";
  }
  run(insert);
  run("CREATE INDEX by_k ON items (k)");
  run("CREATE INDEX by_t ON items (t)");
  struct Case {
    const char* name;
    const char* statement;
    // The argument of run `i` (ids from 100 on are free for the inserts).
    std::vector<std::uint8_t> (*arguments)(std::uint8_t i);
    // Begin, the counters, the rows read and written, the end.
    std::size_t statements;
  } const cases[] = {
      // BEGIN, commit counter, the document, ROLLBACK (was 5: the schema version was read too).
      {"point read", "SELECT * FROM items WHERE _id = :id", [](std::uint8_t i) { return args(i); }, 4},
      // BEGIN, commit counter, the document found by id, its new row, the counter, COMMIT: `v` is
      // in no index, so its two index entries, unchanged, are not written again (was 8; 11 before
      // that: the schema version, the document read again by the write and the collection's entry
      // in "__collections" too).
      {"update", "UPDATE items SET v = :v WHERE _id = :id", [](std::uint8_t i) { return args(i, 77); }, 6},
      // BEGIN, commit counter, whether the id is taken, the row and its two index entries, the
      // counter, COMMIT (was 10: the schema version and the collection's entry too).
      {"insert", "INSERT INTO items DOCUMENTS ({'_id': :id, 'v': :v, 'k': 3, 't': 'g3'})",
       [](std::uint8_t i) { return args(static_cast<std::uint8_t>(100 + i), 5); }, 8},
      // BEGIN, commit counter, the index range joined to its documents, ROLLBACK (was 5: the range
      // and the documents of the group apart; 7 before that: the schema version and the index's
      // definition too).
      {"indexed read", "SELECT * FROM items WHERE k = :id", [](std::uint8_t i) { return args(i % 10); }, 4},
      // BEGIN, commit counter, the index range, ROLLBACK: the entries hold what the statement
      // reads (was 7: the schema version and the index's definition, twice, too).
      {"covering indexed read", "SELECT _id, t FROM items WHERE t = 'g3'", [](std::uint8_t) { return args0(); }, 4},
  };
  for (const auto& c : cases) {
    // The first runs learn the collection, its table, the plan and the stored epoch.
    for (std::uint8_t i = 0; i < 3; ++i) run(c.statement, c.arguments(i));
    for (std::uint8_t i = 10; i < 13; ++i) {
      auto statements = traced(c.statement, c.arguments(i));
      EXPECT_EQ(statements.size(), c.statements) << c.name << ":" << listed(statements);
    }
  }
}

}  // namespace
}  // namespace zelto::ffi
