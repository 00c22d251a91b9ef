/*
 * Runs the sort operator between a scripted input and a recording output and checks the order of
 * what it sends, the slice that limit and offset leave, and how it ends, restarts or stops. Most
 * cases turn a Spec into a plan node and pass rows to the fixture's `sort`, which returns document
 * ids with "EOS" marking the end of a run; counters are read from the request's profile under the
 * same node id. One case takes its expected order from the sqlite3 tool. The last joins sort and
 * final projection through real exchanges and counts what is left running.
 */
#include "zql/execution/relational/collecting/sort.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "types/value/value.h"
#include "runtime/detail/runtime_core.h"
#include "zql/request/request.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/relational/sort.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using types::QuerySortDirection;
using types::Value;
using SE = zql_shared::ScalarExpr;
using Ids = std::vector<std::string>;

// Both the node built by `sort_node` and the profile lookup use this id; if they differed, the
// counter checks would read another operator's numbers. The factory case gives its projection the
// next id up.
constexpr std::uint64_t kSortId = 21;
constexpr auto kAsc = QuerySortDirection::Ascending;
constexpr auto kDesc = QuerySortDirection::Descending;
// A typed optional rather than std::nullopt, because the braced list of limits in the sqlite
// comparison needs one element type.
constexpr auto kNoLimit = std::optional<std::uint64_t>();

value::Item sort_row(const std::string& json) { return execution::testing::row_from_json(json); }

SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}
// NOT of the member: fails on a row where it is not a boolean.
SE not_member(const std::string& name) { return SE(SE::Not{member(name)}); }

// Filled by position: {{{member("k"), kAsc}}, 2, 1} is one key, limit 2, offset 1. Leaving out the
// tail gives no limit and offset 0, and an empty Spec sorts by document id.
struct Spec {
  std::vector<plan::SortTerm> keys;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::uint64_t offset = 0;
};

std::shared_ptr<const plan::sort::SortOperator> sort_node(Spec spec) {
  auto node = std::make_shared<plan::sort::SortOperator>();
  node->id = kSortId;
  node->order_by = std::move(spec.keys);
  node->limit = spec.limit;
  node->offset = spec.offset;
  return node;
}

// The "_id" of every row sent, "EOS" for an end of stream.
Ids ids(const std::vector<value::Item>& rows) {
  Ids out;
  for (const auto& r : rows) {
    // The marker is tested before an id is read, so each end of stream keeps its place in the list
    // and the expected values can show where one run stops and the next begins.
    if (r.is_eos()) {
      out.push_back("EOS");
      continue;
    }
    auto id = r.id_as_value();
    out.push_back(id.if_string() ? *id.if_string() : id.debug_string());
  }
  return out;
}

class SortTest : public execution::testing::OperatorFixture {
 protected:
  // Sorts the rows (ends of stream included as given) and returns what was sent.
  Ids sort(Spec spec, std::vector<value::Item> rows, std::vector<SendOutcome> answers = {},
           std::vector<bool> reset_checks = {}) {
    // Wiring comes first, since the scripted answers belong on the ends this operator is wired to.
    // The output then holds the rows of this call and none from an earlier one, which the
    // table-driven cases rely on.
    op_ = wire<SortOperator>(sort_node(std::move(spec)));
    // One answer is used for each send, in order, and sends beyond the list are delivered:
    // {Delivered, Reset} lets the first row through, refuses the second and accepts what follows.
    // A refused row is not recorded.
    output_->answers.assign(answers.begin(), answers.end());
    // These script the operator's checks for a restart while it is still collecting; {false,
    // false, true} asks for one on the third row.
    output_->reset_checks.assign(reset_checks.begin(), reset_checks.end());
    for (auto& r : rows) input_->push_row(std::move(r));
    input_->end();
    run(*op_);
    return ids(output_->rows);
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kSortId); }

  std::unique_ptr<SortOperator> op_;
};

TEST_F(SortTest, OrdersRowsByItsKeysThenByDocumentId) {
  // Values in collation order, then NULL, then MISSING; a descending key reverses all of it.
  auto mixed = [] {
    // Ascending, this comes out as true, 1, 2, "x", [1], NULL, MISSING: booleans before numbers
    // before strings before arrays. Row "c" has no "k" at all, which must stay distinct from the
    // explicit null of "b".
    return std::vector<value::Item>{sort_row(R"({"_id":"a","k":2})"),   sort_row(R"({"_id":"b","k":null})"),
                                    sort_row(R"({"_id":"c"})"),         sort_row(R"({"_id":"d","k":"x"})"),
                                    sort_row(R"({"_id":"e","k":1})"),   sort_row(R"({"_id":"f","k":true})"),
                                    sort_row(R"({"_id":"g","k":[1]})"), value::Item::new_eos()};
  };
  // Equal keys: document id order whatever the arrival order and the direction.
  auto ties = [] {
    return std::vector<value::Item>{sort_row(R"({"_id":"z","k":1})"), sort_row(R"({"_id":"m","k":1})"),
                                    sort_row(R"({"_id":"a","k":1})"), sort_row(R"({"_id":"q","k":0})"),
                                    value::Item::new_eos()};
  };
  // With x ascending and y descending, the x=1 rows come out as e (y missing), c (3), a (1), then
  // the x=2 rows as d (null), b (5). Each key keeps its own direction, and a descending key puts
  // MISSING and NULL first.
  auto pairs = [] {
    return std::vector<value::Item>{sort_row(R"({"_id":"a","x":1,"y":1})"), sort_row(R"({"_id":"b","x":2,"y":5})"),
                                    sort_row(R"({"_id":"c","x":1,"y":3})"), sort_row(R"({"_id":"d","x":2,"y":null})"),
                                    sort_row(R"({"_id":"e","x":1})"), value::Item::new_eos()};
  };
  struct Case {
    std::string name;
    Spec spec;
    std::vector<value::Item> rows;
    Ids want;
  };
  // Ids are distinct within these runs, so once an id key has been compared no tie is left for
  // later keys; that is why "k" between two id keys changes nothing.
  const Case cases[] = {
      {"ascending", {{{member("k"), kAsc}}}, mixed(), {"f", "e", "a", "d", "g", "b", "c", "EOS"}},
      {"descending", {{{member("k"), kDesc}}}, mixed(), {"c", "b", "g", "d", "a", "e", "f", "EOS"}},
      {"ties ascending", {{{member("k"), kAsc}}}, ties(), {"q", "a", "m", "z", "EOS"}},
      {"ties descending", {{{member("k"), kDesc}}}, ties(), {"a", "m", "z", "q", "EOS"}},
      {"no keys: document id order", {}, ties(), {"a", "m", "q", "z", "EOS"}},
      {"second key breaks ties of the first", {{{member("x"), kAsc}, {member("y"), kDesc}}}, pairs(),
       {"e", "c", "a", "d", "b", "EOS"}},
      {"empty run", {{{member("k"), kAsc}}}, {value::Item::new_eos()}, {"EOS"}},
      // By the document id itself, given again as a live query's plan gives it: each key is the
      // id, whatever its direction.
      {"by the id, twice", {{{SE(SE::GetDocumentId{}), kAsc}, {SE(SE::GetDocumentId{}), kAsc}}}, ties(),
       {"a", "m", "q", "z", "EOS"}},
      {"by the id descending, then ascending", {{{SE(SE::GetDocumentId{}), kDesc}, {SE(SE::GetDocumentId{}), kAsc}}},
       ties(), {"z", "q", "m", "a", "EOS"}},
      {"by a key between two ids", {{{SE(SE::GetDocumentId{}), kDesc}, {member("k"), kAsc}, {SE(SE::GetDocumentId{}), kAsc}}},
       ties(), {"z", "q", "m", "a", "EOS"}},
  };
  for (const auto& c : cases) {
    // The table is const and `sort` consumes its rows, so each case works on a copy.
    auto rows = c.rows;
    EXPECT_EQ(sort(c.spec, std::move(rows)), c.want) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
  }
}

TEST_F(SortTest, LimitAndOffsetKeepTheRightSlice) {
  auto rows = [] {
    // Arrival order differs from the key order.
    std::vector<value::Item> out;
    // Builds rows such as {"_id":"r4","k":4}. Id and key carry the same number, so an expected
    // list reads directly as positions in the sorted order.
    for (int k : {4, 1, 5, 3, 2}) out.push_back(sort_row(R"({"_id":"r)" + std::to_string(k) + R"(","k":)" + std::to_string(k) + "}"));
    out.push_back(value::Item::new_eos());
    return out;
  };
  // Adding 2 to this value in 64 bits wraps to 1, and a heap bounded to one row would lose r3 to
  // r5. Likewise 1 plus this value wraps to 0.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::optional<std::uint64_t> limit;
    std::uint64_t offset;
    Ids want;
  };
  // For limit 2 and offset 1 the heap has to hold r1, r2 and r3, because r1 can only be skipped
  // once it is known to be the smallest.
  const Case cases[] = {
      {"limit 0", 0, 0, {"EOS"}},
      {"limit 0 with offset", 0, 2, {"EOS"}},
      {"offset as large as the input", kNoLimit, 5, {"EOS"}},
      {"offset beyond the input with a limit", 2, 9, {"EOS"}},
      {"limit 2 offset 1", 2, 1, {"r2", "r3", "EOS"}},
      {"limit beyond the input", 9, 0, {"r1", "r2", "r3", "r4", "r5", "EOS"}},
      {"no limit, offset 3", kNoLimit, 3, {"r4", "r5", "EOS"}},
      {"limit plus offset past 64 bits", max, 2, {"r3", "r4", "r5", "EOS"}},
      {"largest offset", 1, max, {"EOS"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sort({{{member("k"), kAsc}}, c.limit, c.offset}, rows()), c.want) << c.name;
    // Rows are counted as they arrive, so the total is 5 even with limit 0, where none is kept.
    // The end of stream is not counted on either side, hence the size minus one for the output;
    // rows skipped by the offset do not count as sent.
    EXPECT_EQ(profile().documents_in.load(), 5u) << c.name;
    EXPECT_EQ(profile().documents_out.load(), c.want.size() - 1) << c.name;
    // The counters belong to the request. Without a new one the second case would find 10 rows in
    // instead of 5.
    fresh_request();
  }
}

TEST_F(SortTest, UnderALimitAFullTieKeepsTheEarlierRow) {
  // Same key and same document id: the later row never displaces the one already held.
  auto sent = sort({{{member("k"), kAsc}}, 2},
                   {sort_row(R"({"_id":"a","k":1,"n":1})"), sort_row(R"({"_id":"b","k":0})"), sort_row(R"({"_id":"a","k":1,"n":2})"),
                    value::Item::new_eos()});
  ASSERT_EQ(sent, (Ids{"b", "a", "EOS"}));
  // The two "a" rows differ just in "n". The heap is already full with "a" and "b" when the second
  // "a" arrives, so finding n=1 here shows that a full tie does not evict the row held.
  EXPECT_EQ(output_->rows[1].field_as_value("n"), Value(std::uint64_t{1}));
}

TEST_F(SortTest, AFailingKeySortsAsNullAndIsCountedOnce) {
  // NOT k: false, true, NULL (the failures), MISSING.
  auto sent = sort({{{not_member("k"), kAsc}}},
                   {sort_row(R"({"_id":"s1","k":"x"})"), sort_row(R"({"_id":"t","k":false})"), sort_row(R"({"_id":"m"})"),
                    sort_row(R"({"_id":"s0","k":3})"), sort_row(R"({"_id":"f","k":true})"), value::Item::new_eos()});
  // NOT turns true into false, so "f" comes before "t". The string and the number both fail and
  // tie as NULL, which leaves their ids to order them: s0 before s1 although s1 arrived first. Row
  // "m" yields MISSING without failing, so it is last and not counted.
  EXPECT_EQ(sent, (Ids{"f", "t", "s0", "s1", "m", "EOS"}));
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_EQ(profile().evaluation_errors.load(), 2u);
  // Two failures are counted but a single line is logged, since the log entry is made once per
  // request and the counter goes up per failing key.
  EXPECT_EQ(logged("sort key failed to evaluate; the row sorts as if it were NULL"), 1u);
}

// The ids in ORDER BY order as the sqlite3 tool sorts the same rows. Missing and NULL keys are
// placed by explicit terms: missing after NULL after values, mirrored for a descending key.
std::optional<Ids> sqlite_order(const std::vector<std::string>& inserts) {
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/sort_oracle_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before the shell opens the script;
    // otherwise the tool could read a partial file.
    std::ofstream script(path);
    script << "CREATE TABLE t(id TEXT, k1 INT, m1 INT, k2 INT, m2 INT);\n";
    for (const auto& insert : inserts) script << insert << "\n";
    // A missing key is stored as NULL, so the m columns are what tells the two apart. For k1, m1
    // puts missing rows last and "k1 IS NULL" moves NULL behind the values, where SQLite would put
    // it first. The k2 terms run the other way: missing, NULL, then 4 down to 0.
    script << "SELECT id FROM t ORDER BY m1, k1 IS NULL, k1, m2 DESC, k2 IS NULL DESC, k2 DESC, id;\n";
  }
  const std::string command = std::string("sqlite3 -batch -noheader :memory: < ") + path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  Ids out;
  if (pipe != nullptr) {
    char line[256];
    while (fgets(line, sizeof line, pipe) != nullptr) {
      std::string id(line);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      out.push_back(id);
    }
  }
  // pclose waits for the shell and gives its exit status. A pipe that could not be opened is given
  // -1, so it takes the same way out as a missing tool.
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::remove(path);
  // The caller inserts 80 rows, so an empty answer means that the tool did not do its work. Output
  // that came with a failing status is discarded too, rather than compared as if it were complete.
  if (status != 0 || out.empty()) return std::nullopt;
  return out;
}

TEST_F(SortTest, BoundedHeapAgreesWithAFullSortBySqlite) {
  // The seed is fixed and the numbers are reduced with %, not with a standard distribution whose
  // results may differ between libraries, so a failing combination can be reproduced.
  std::mt19937 rng(20261218);
  std::vector<std::string> json;
  std::vector<std::string> inserts;
  // A key is 0..4, NULL or MISSING, so most rows tie on it.
  auto key = [&](const char* name, std::string& member, std::string& sql_value, int& missing) {
    // Pick 3 gives ,"k1":3 and SQL 3; pick 5 gives ,"k1":null and SQL NULL with the missing flag
    // 0; pick 6 leaves the JSON member out and gives SQL NULL with the flag 1.
    const int pick = static_cast<int>(rng() % 7);
    missing = pick == 6;
    if (pick == 6) {
      sql_value = "NULL";
    } else if (pick == 5) {
      member = std::string(",\"") + name + "\":null";
      sql_value = "NULL";
    } else {
      member = std::string(",\"") + name + "\":" + std::to_string(pick);
      sql_value = std::to_string(pick);
    }
  };
  for (int i = 0; i < 80; ++i) {
    // The random part makes id order differ from arrival order, and the index keeps ids unique
    // when that part repeats. Uniqueness matters because SQL leaves the order of rows equal on id
    // open, and the two sides could then disagree.
    const std::string id = "r" + std::to_string(1000 + static_cast<int>(rng() % 9000)) + "_" + std::to_string(i);
    std::string m1, m2, v1, v2;
    int missing1 = 0, missing2 = 0;
    key("k1", m1, v1, missing1);
    key("k2", m2, v2, missing2);
    json.push_back(R"({"_id":")" + id + "\"" + m1 + m2 + "}");
    inserts.push_back("INSERT INTO t VALUES('" + id + "'," + v1 + "," + std::to_string(missing1) + "," + v2 + "," +
                      std::to_string(missing2) + ");");
  }
  // The tool sorts once, without a limit; each combination below is compared with a slice of this
  // one list.
  auto full = sqlite_order(inserts);
  if (!full) GTEST_SKIP() << "the sqlite3 tool is not available";
  ASSERT_EQ(full->size(), json.size());

  const std::vector<plan::SortTerm> keys{{member("k1"), kAsc}, {member("k2"), kDesc}};
  for (std::optional<std::uint64_t> limit : {kNoLimit, std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(7),
                                             std::optional<std::uint64_t>(80)}) {
    // With 80 rows, offset 79 leaves one row and offset 90 none, while limit 80 with offset 3 asks
    // for more rows than there are, so nothing is evicted.
    for (std::uint64_t offset : {0u, 3u, 79u, 90u}) {
      std::vector<value::Item> rows;
      for (const auto& j : json) rows.push_back(sort_row(j));
      rows.push_back(value::Item::new_eos());
      Ids want;
      // Limit 7 with offset 3 takes indexes 3 to 9. With offset 90 the loop does not start and
      // just the end of stream is expected.
      for (std::size_t i = offset; i < full->size() && (!limit || i < offset + *limit); ++i) want.push_back((*full)[i]);
      want.push_back("EOS");
      EXPECT_EQ(sort({keys, limit, offset}, std::move(rows)), want)
          << "limit " << (limit ? std::to_string(*limit) : "none") << " offset " << offset;
    }
  }
}

TEST_F(SortTest, EachRunIsSortedOnItsOwn) {
  auto sent = sort({{{member("k"), kAsc}}, 2},
                   {sort_row(R"({"_id":"a","k":3})"), sort_row(R"({"_id":"b","k":1})"), sort_row(R"({"_id":"c","k":2})"),
                    value::Item::new_eos(), sort_row(R"({"_id":"d","k":9})"), value::Item::new_eos(), value::Item::new_eos(),
                    sort_row(R"({"_id":"e","k":0})"), sort_row(R"({"_id":"f","k":-1})"), value::Item::new_eos()});
  // Were the first run's rows still held, b (1) and c (2) would keep d (9) out under the limit of
  // 2. A run without rows still sends its end of stream, so the consumer sees as many runs as came
  // in.
  EXPECT_EQ(sent, (Ids{"b", "c", "EOS", "d", "EOS", "EOS", "f", "e", "EOS"}));
  // One reset of the output follows each of the four delivered ends of stream, making it ready for
  // the next run.
  EXPECT_EQ(output_->resets, 4);
  EXPECT_TRUE(output_->closed);
  EXPECT_EQ(profile().documents_in.load(), 6u);
  // Six rows came in; "a" fell to the limit in the first run and so is not counted as sent.
  EXPECT_EQ(profile().documents_out.load(), 5u);
}

TEST_F(SortTest, AResetDropsWhatTheRunHeld) {
  // Asked while collecting (on the third row): the first three rows go, the run goes on.
  auto collecting = sort({{{member("k"), kAsc}}},
                         {sort_row(R"({"_id":"a","k":1})"), sort_row(R"({"_id":"b","k":2})"), sort_row(R"({"_id":"c","k":0})"),
                          sort_row(R"({"_id":"d","k":5})"), sort_row(R"({"_id":"e","k":4})"), value::Item::new_eos()},
                         {}, {false, false, true});
  // The row in hand when the request is seen goes as well: "c" has the smallest key and would have
  // come first had it been kept.
  EXPECT_EQ(collecting, (Ids{"e", "d", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_TRUE(output_->closed);

  // Reported by a send while emitting: the rest of the run and its end of stream are dropped,
  // and the next run starts from nothing.
  fresh_request();
  auto emitting = sort({{{member("k"), kAsc}}},
                       {sort_row(R"({"_id":"a","k":1})"), sort_row(R"({"_id":"b","k":2})"), sort_row(R"({"_id":"c","k":3})"),
                        value::Item::new_eos(), sort_row(R"({"_id":"d","k":2})"), sort_row(R"({"_id":"e","k":1})"),
                        value::Item::new_eos()},
                       {SendOutcome::Delivered, SendOutcome::Reset});
  // "a" was delivered and "b" refused, so "c" and the first end of stream are dropped. The output
  // is therefore reset once, for the second run's end of stream, and three rows count as sent: a,
  // e and d.
  EXPECT_EQ(emitting, (Ids{"a", "e", "d", "EOS"}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(output_->resets, 1);
  EXPECT_EQ(profile().documents_out.load(), 3u);
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(SortTest, EndsOfItsStreamFollowTheCommonRules) {
  const std::string no_eos = "ZQL Internal execution error: operator sort closed without sending EOS";
  struct Case {
    std::string name;
    std::vector<value::Item> rows;
    // Counts recorded items, the end of stream included: three rows and a value of 4 stop the
    // consumer exactly at the end of stream. SIZE_MAX stands for a consumer that does not stop.
    std::size_t stop_after_rows;
    Ids want_sent;
    std::vector<std::string> want_errors;
    bool input_stopped;
    bool output_closed;
  };
  auto three = [] {
    return std::vector<value::Item>{sort_row(R"({"_id":"a","k":3})"), sort_row(R"({"_id":"b","k":1})"),
                                    sort_row(R"({"_id":"c","k":2})")};
  };
  auto with_eos = [&] {
    auto rows = three();
    rows.push_back(value::Item::new_eos());
    return rows;
  };
  const Case cases[] = {
      // A stop while emitting drops the rest and travels upstream.
      {"consumer stops after the first row", with_eos(), 1, {"b"}, {}, true, false},
      {"consumer stops at the end of stream", with_eos(), 4, {"b", "c", "a", "EOS"}, {}, true, false},
      // The input ends in the middle of a run: the consumer is told instead of waiting.
      {"input ends without an end of stream", three(), SIZE_MAX, {}, {no_eos}, false, true},
      {"input ends after a complete run", with_eos(), SIZE_MAX, {"b", "c", "a", "EOS"}, {}, false, true},
  };
  for (const auto& c : cases) {
    // Wired by hand instead of through `sort`, because the stopping point has to be set between
    // wiring and running.
    op_ = wire<SortOperator>(sort_node({{{member("k"), kAsc}}}));
    output_->stop_after_rows = c.stop_after_rows;
    auto rows = c.rows;
    for (auto& r : rows) input_->push_row(std::move(r));
    input_->end();
    input_->reset_state = false;
    run(*op_);
    EXPECT_EQ(ids(output_->rows), c.want_sent) << c.name;
    EXPECT_EQ(error_texts(), c.want_errors) << c.name;
    // The two flags are opposites in each case: a stopped consumer leads to stopping the input,
    // while an input that ends leads to closing the output.
    EXPECT_EQ(input_->is_stopped(), c.input_stopped) << c.name;
    EXPECT_EQ(output_->closed, c.output_closed) << c.name;
  }
}

TEST_F(SortTest, AStopWhileCollectingSendsNothing) {
  op_ = wire<SortOperator>(sort_node({{{member("k"), kAsc}}}));
  input_->push_row(sort_row(R"({"_id":"a","k":3})"));
  output_->stop();
  input_->push_row(sort_row(R"({"_id":"b","k":1})"));
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op_);
  EXPECT_TRUE(output_->rows.empty());
  // A stop by the consumer is not a failure, so the missing end of stream is not reported here,
  // unlike when the input itself ends in the middle of a run.
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_TRUE(input_->is_stopped());
}

TEST_F(SortTest, AnInputErrorIsForwardedAndEndsTheRun) {
  op_ = wire<SortOperator>(sort_node({{{member("k"), kAsc}}}));
  input_->push_row(sort_row(R"({"_id":"a","k":3})"));
  input_->push(std::unexpected(Error(zql_shared::EvalError::internal_execution_error("upstream broke"))));
  input_->push_row(value::Item::new_eos());
  input_->end();
  run(*op_);
  // The row collected before the error is not sent, and neither is the end of stream queued behind
  // it. The single error also shows that no second one about a missing end of stream is added.
  EXPECT_TRUE(output_->rows.empty());
  ASSERT_EQ(output_->errors.size(), 1u);
  EXPECT_EQ(output_->errors[0].message(), "ZQL Internal execution error: upstream broke");
}

// Sort and final projection as the default factory makes them, joined by real exchanges: the
// rows come out in order without their auxiliary fields, and neither a run to its end nor a
// consumer that stops reading after one row leaves a task or an exchange behind.
TEST_F(SortTest, RunsThroughTheDefaultFactoryAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    bool stop_after_first;
    Ids want;
  };
  const Case cases[] = {
      {"whole run", false, {"r2", "r3", "EOS"}},
      {"consumer stops", true, {"r2"}},
  };
  const auto store = std::make_shared<access::testing::FakeStoreAccess>();
  for (const auto& c : cases) {
    fresh_request();
    auto& core = rt_.handle().core();
    // The baselines are taken before the plan is instantiated, so whatever its tasks and exchanges
    // add must be gone again by the end of the case.
    const auto tasks_before = core.live_tasks();
    const auto exchanges_before = exchange::live_exchanges();
    // Declared outside the block so that the rows outlive the plan and its exchanges, which are
    // destroyed at the closing brace before the counts are compared.
    std::vector<value::Item> got;
    {
      std::vector<plan::SortTerm> keys{{member("k"), kAsc}};
      auto plan = plan::PlanOperator::new_sequence(
          1, {plan::PlanOperator::new_sort(kSortId, std::move(keys), 2, 1),
              plan::PlanOperator::new_final_projection(kSortId + 1, std::nullopt)});
      auto instantiated = instantiate(plan, *store, context_);
      ASSERT_TRUE(instantiated) << instantiated.error().message();
      // The lambda captures nothing and takes what it needs as parameters: those are kept in the
      // coroutine's frame, while captures would stay in the lambda object. The plan passed by
      // reference outlives block_on.
      got = rt_.block_on([](Instantiated& p, std::shared_ptr<ExecutionContext> ctx,
                            bool stop_after_first) -> runtime::Task<std::vector<value::Item>> {
        p.controller->start(ctx);
        for (int k : {4, 1, 3, 2}) {
          auto item = sort_row(R"({"_id":"r)" + std::to_string(k) + R"(","k":)" + std::to_string(k) + "}");
          item.set_value(std::string(kProjectionField), Value(k));
          co_await p.input->send(std::move(item));
        }
        // The whole input can go in before the first receive, because sort holds its output back
        // until this end of stream arrives.
        auto eos = value::Item::new_eos();
        co_await p.input->send(std::move(eos));
        p.input->close();
        std::vector<value::Item> rows;
        while (true) {
          auto received = co_await p.output->receive();
          // Ends the loop when the exchange is closed and also on an error, which then shows up as
          // a short list of ids.
          if (!received || !received->has_value()) break;
          rows.push_back(std::move(**received));
          if (stop_after_first) {
            p.output->stop();
            break;
          }
        }
        auto done = co_await p.controller->complete();
        // An ASSERT macro would not compile here, since it uses a plain return, which a coroutine
        // does not allow.
        EXPECT_TRUE(done.has_value());
        co_return rows;
      }(*instantiated, context_, c.stop_after_first));
    }
    EXPECT_EQ(ids(got), c.want) << c.name;
    for (const auto& r : got) EXPECT_FALSE(r.find(kProjectionField)) << c.name;
    // A task leaves the registry just after it wakes whoever joins it.
    for (int i = 0; i < 1000 && core.live_tasks() != tasks_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(core.live_tasks(), tasks_before) << c.name;
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before) << c.name;
  }
}

}  // namespace
}  // namespace zelto::zql::execution::relational
