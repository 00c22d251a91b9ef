/*
 * Drives the group-by operator over fake exchanges and compares what it sends with expected rows
 * written as JSON. The order is fixed: wire an operator, script the consumer's answers if the test
 * needs them, feed rows and ends of stream, end the input, then run and read the recorded output.
 * Groups come out in hash order, so both sides are turned into sorted debug texts, either flat or
 * split run by run. Two tests go further: one checks the results against sqlite3, the other runs a
 * whole plan with a filter behind the group-by.
 */
#include "zql/execution/relational/collecting/group_by.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "test_support/run.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/exchange/shared_state.h"
#include "zql/plan/relational/group_by.h"
#include "zql/resolver/records/select.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;
using Kind = zql_shared::Aggregate::Kind;
using SE = zql_shared::ScalarExpr;

// The plan node's id. The profile is looked up by it, so the node built here, the visitor's plan
// and profile() must agree on it.
constexpr std::uint64_t kGroupById = 21;

value::Item group_by_row(const std::string& json) { return execution::testing::row_from_json(json); }

// Reads one field of the row. A row without the field yields MISSING rather than an error, which
// the cases on absent keys and empty sums depend on.
SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}
// NOT of a non-boolean fails to evaluate.
SE failing() { return SE(SE::Not{SE::literal(Value("x"))}); }
// COUNT(*) reaches the operator as a count of the literal true.
SE star() { return SE::literal(Value(true)); }

plan::AsyncBinding key(SE expr, std::string alias) { return plan::AsyncBinding{std::move(expr), std::move(alias)}; }

// The parts of a plan aggregate in the order the tables below write them. `distinct` comes last
// with a default, so a case names it only when it wants true.
struct Agg {
  std::string name;
  Kind kind;
  SE arg;
  bool distinct = false;
};

std::shared_ptr<const plan::group_by::GroupByOperator> group_node(std::vector<plan::AsyncBinding> keys,
                                                                   std::vector<Agg> aggregates) {
  auto node = std::make_shared<plan::group_by::GroupByOperator>();
  node->id = kGroupById;
  node->keys = std::move(keys);
  for (auto& a : aggregates) {
    plan::group_by::AsyncAggregate p;
    p.function = a.kind;
    p.distinct = a.distinct;
    p.expr = std::move(a.arg);
    node->aggregates.emplace(std::move(a.name), std::move(p));
  }
  return node;
}

// Rows as debug texts (which show every value's variant), sorted: the order of the groups is
// the hash map's and means nothing. An end of stream is "EOS".
std::vector<std::string> texts(const std::vector<value::Item>& rows) {
  std::vector<std::string> out;
  // An end of stream becomes plain text and is then sorted among the rows, so this form shows that
  // one was sent but not where. Use runs() when the position matters.
  for (const auto& r : rows) out.push_back(r.is_eos() ? "EOS" : Value(r.to_value_object()).debug_string());
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> texts(const std::vector<std::string>& json_rows) {
  std::vector<std::string> out;
  // Expected rows pass through the same debug text as the sent ones, which keeps 1 and 1.0 apart.
  // The parse result is dereferenced unchecked, so every expected row must be valid JSON.
  for (const auto& j : json_rows) out.push_back(j == "EOS" ? "EOS" : Value::from_json_str(j)->debug_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The rows sent, run by run: each run's rows as sorted debug texts, without its end of stream;
// rows sent after the last end of stream form a last run marked "(unfinished)".
std::vector<std::vector<std::string>> runs(const std::vector<value::Item>& rows) {
  std::vector<std::vector<std::string>> out;
  std::vector<value::Item> current;
  for (const auto& r : rows) {
    if (!r.is_eos()) {
      current.push_back(r);
      continue;
    }
    // An end of stream closes a run even when no row came before it: row, EOS, EOS gives two
    // entries, the second of them empty.
    out.push_back(texts(current));
    current.clear();
  }
  if (!current.empty()) {
    out.push_back(texts(current));
    // Added after texts() has sorted the rows, so the marker is always the last text of its run.
    // Without it a run cut short would compare equal to a finished one.
    out.back().push_back("(unfinished)");
  }
  return out;
}

// The debug text of one row written as JSON.
std::string text(const std::string& json) { return Value::from_json_str(json)->debug_string(); }

class GroupByTest : public execution::testing::OperatorFixture {
 protected:
  // Wires a fresh operator; the test fills input_ and output_ before run().
  GroupByOperator& make(std::vector<plan::AsyncBinding> keys, std::vector<Agg> aggregates) {
    op_ = wire<GroupByOperator>(group_node(std::move(keys), std::move(aggregates)));
    return *op_;
  }
  void feed(const std::vector<std::string>& rows) {
    // Rows are appended, so feed() may be called several times to build one stream, with other
    // items pushed in between.
    for (const auto& r : rows) input_->push_row(r == "EOS" ? value::Item::new_eos() : group_by_row(r));
  }
  // One run over the rows and an end of stream; what was sent, sorted, end of stream included.
  std::vector<std::string> group(std::vector<plan::AsyncBinding> keys, std::vector<Agg> aggregates,
                                 const std::vector<std::string>& rows) {
    make(std::move(keys), std::move(aggregates));
    feed(rows);
    feed({"EOS"});
    // The operator outlives an end of stream and waits for another run; only the end of the input
    // lets its loop, and so run(), finish.
    input_->end();
    run(*op_);
    // Failures of keys and arguments are swallowed by the operator, so even the cases that provoke
    // them must leave the output without errors.
    EXPECT_TRUE(output_->errors.empty());
    EXPECT_TRUE(output_->closed);
    return texts(output_->rows);
  }

  // Hides the fixture's profile(id), so the call inside has to be qualified to reach it.
  request::OpProfileData& profile() { return OperatorFixture::profile(kGroupById); }

  std::unique_ptr<GroupByOperator> op_;
};

TEST_F(GroupByTest, GroupsAndTheirAggregates) {
  struct Case {
    std::string name;
    std::vector<plan::AsyncBinding> keys;
    std::vector<Agg> aggregates;
    // Rows only: group() adds the end of stream itself.
    std::vector<std::string> rows;
    std::vector<std::string> want;  // end of stream included
  };
  // Group a holds 1 and -3, so its count is 2, its sum -2 and its maximum 1; group b holds only 5.
  // Over all three rows the sum is 3.
  const std::vector<std::string> three = {R"({"k":"a","x":1})", R"({"k":"b","x":5})", R"({"k":"a","x":-3})"};
  // An aggregate with no value leaves its field out: on an empty run the counts give 0 while sum,
  // min, max and the rest vanish, and so does a sum whose argument always fails. When every key
  // fails no group exists, which counts as an empty run, hence the single row with n 0. DISTINCT
  // tells variants apart like the keys do: 2, 2 and 2.0 count as two values and add up to 4.0.
  const Case cases[] = {
      {"aggregates without keys make one group",
       {},
       {{"n", Kind::Count, star()}, {"s", Kind::Sum, member("x")}},
       three,
       {R"({"n":3,"s":3})", "EOS"}},
      {"one key",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}, {"s", Kind::Sum, member("x")}, {"hi", Kind::Max, member("x")}},
       three,
       {R"({"k":"a","n":2,"s":-2,"hi":1})", R"({"k":"b","n":1,"s":5,"hi":5})", "EOS"}},
      {"keys without aggregates give the distinct keys", {key(member("k"), "k")}, {}, three,
       {R"({"k":"a"})", R"({"k":"b"})", "EOS"}},
      {"two keys",
       {key(member("k"), "k"), key(member("j"), "j")},
       {{"n", Kind::Count, star()}},
       {R"({"k":1,"j":1})", R"({"k":1,"j":2})", R"({"k":1,"j":1})", R"({"k":2,"j":1})"},
       {R"({"k":1,"j":1,"n":2})", R"({"k":1,"j":2,"n":1})", R"({"k":2,"j":1,"n":1})", "EOS"}},
      {"an empty input with aggregates gives one row of those that have a value",
       {},
       {{"n", Kind::Count, star()}, {"c", Kind::Count, member("x")}, {"s", Kind::Sum, member("x")},
        {"lo", Kind::Min, member("x")}, {"hi", Kind::Max, member("x")}, {"a", Kind::Avg, member("x")},
        {"m", Kind::Mid, member("x")}, {"md", Kind::Median, member("x")}},
       {},
       {R"({"n":0,"c":0})", "EOS"}},
      {"an empty input with keys too gives that row without key fields",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}},
       {},
       {R"({"n":0})", "EOS"}},
      {"an empty input without aggregates gives no row", {key(member("k"), "k")}, {}, {}, {"EOS"}},
      {"a MISSING key is a group without the field, apart from NULL",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}},
       {R"({"k":null})", R"({"x":1})", R"({"k":null})", R"({})"},
       {R"({"k":null,"n":2})", R"({"n":2})", "EOS"}},
      {"keys of different variants are different groups",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}},
       {R"({"k":1})", R"({"k":1.0})", R"({"k":1})", R"({"k":[1]})", R"({"k":[1.0]})"},
       {R"({"k":1,"n":2})", R"({"k":1.0,"n":1})", R"({"k":[1],"n":1})", R"({"k":[1.0],"n":1})", "EOS"}},
      {"equal composite keys are one group",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}},
       {R"({"k":{"a":[1,"x"],"b":null}})", R"({"k":{"b":null,"a":[1,"x"]}})"},
       {R"({"k":{"a":[1,"x"],"b":null},"n":2})", "EOS"}},
      {"an aggregate named like a key wins",
       {key(member("k"), "n")},
       {{"n", Kind::Count, star()}},
       {R"({"k":"a"})", R"({"k":"a"})"},
       {R"({"n":2})", "EOS"}},
      {"a key that fails drops its row from every group",
       {key(member("k"), "k"), key(failing(), "f")},
       {{"n", Kind::Count, star()}},
       three,
       {"EOS", R"({"n":0})"}},
      {"an aggregate that fails leaves the others counting",
       {key(member("k"), "k")},
       {{"n", Kind::Count, star()}, {"bad", Kind::Sum, failing()}, {"s", Kind::Sum, member("x")}},
       three,
       {R"({"k":"a","n":2,"s":-2})", R"({"k":"b","n":1,"s":5})", "EOS"}},
      {"DISTINCT aggregates per group",
       {key(member("k"), "k")},
       {{"n", Kind::Count, member("x"), true}, {"s", Kind::Sum, member("x"), true}},
       {R"({"k":"a","x":2})", R"({"k":"a","x":2})", R"({"k":"a","x":2.0})", R"({"k":"b","x":2})"},
       {R"({"k":"a","n":2,"s":4.0})", R"({"k":"b","n":1,"s":2})", "EOS"}},
  };
  for (const auto& c : cases) {
    // Profile counts and the one log line per request carry over between operators of the same
    // request, so each case starts a new one.
    fresh_request();
    EXPECT_EQ(group(c.keys, c.aggregates, c.rows), texts(c.want)) << c.name;
  }
}

TEST_F(GroupByTest, KeyAliasedIdGivesTheRowItsIdWhenItCanBeOne) {
  make({key(member("k"), "_id")}, {{"n", Kind::Count, star()}});
  feed({R"({"k":"doc-1"})", R"({"k":1.5})", "EOS"});
  input_->end();
  run(*op_);
  // Two groups and the end of stream.
  ASSERT_EQ(output_->rows.size(), 3u);
  int seen = 0;
  for (const auto& r : output_->rows) {
    if (r.is_eos()) continue;
    const auto id = r.field_as_value("_id");
    ASSERT_TRUE(id);
    // The groups arrive in no fixed order, so each row is recognised by the variant of its "_id"
    // and not by its position.
    if (id->if_f64()) {
      // A float cannot be an id: the row keeps the value and gets an id of its own.
      EXPECT_FALSE(types::DocumentId::try_from_value(*id));
      EXPECT_FALSE(r.id().bytes().empty());
      ++seen;
    } else {
      EXPECT_EQ(r.id(), *types::DocumentId::try_from_value(Value("doc-1")));
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(output_->errors.empty());
}

// The same table grouped by sqlite3. A member left out of a row stands for SQL NULL in the
// aggregated column (every aggregate there skips NULL as ours skip MISSING); a NULL key is a
// real key on both sides.
TEST_F(GroupByTest, AgreesWithSqliteOnCountsSumsAndExtremes) {
  // The comparison needs the command line tool; without it the test is skipped, not failed.
  if (!test_support::tool_available("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  std::vector<std::string> rows;
  std::string inserts;
  // A fixed seed gives the same rows on every run, so a mismatch can be reproduced.
  std::uint64_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, which this generator relies on. The shift below keeps
    // the high 31 bits, because the low bits of such a generator repeat after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (int i = 0; i < 300; ++i) {
    // Seven equally likely draws: 0 to 5 are integer keys and 6 stands for NULL. That makes about
    // 43 rows per key. A group without any x would differ between the two sides, since sqlite3
    // writes its sum as null where the operator omits the field, but with so many rows one is all
    // but impossible.
    const auto k = next() % 7;
    const bool null_key = k == 6;
    const bool no_x = next() % 5 == 0;
    // From -1000 to 1000. The cast comes before the subtraction, which would otherwise wrap in
    // unsigned arithmetic. The draw is made even when x is left out, so each row uses three draws.
    const std::int64_t x = static_cast<std::int64_t>(next() % 2001) - 1000;
    std::string json = "{";
    json += null_key ? R"("k":null)" : R"("k":)" + std::to_string(k);
    if (!no_x) json += R"(,"x":)" + std::to_string(x);
    json += "}";
    rows.push_back(json);
    // The same row for the other side: an x absent from the JSON is NULL here.
    inserts += "INSERT INTO t VALUES(" + (null_key ? std::string("NULL") : std::to_string(k)) + "," +
               (no_x ? std::string("NULL") : std::to_string(x)) + ");\n";
  }
  const std::string sql = "CREATE TABLE t(k INTEGER, x INTEGER);\n" + inserts +
                          "SELECT json_object('k',k,'n',count(*),'c',count(x),'s',sum(x),'lo',min(x),'hi',max(x),"
                          "'dn',count(DISTINCT x)) FROM t GROUP BY k;\n";
  int status = 0;
  const std::string out = test_support::run_with_input("sqlite3", sql, &status);
  ASSERT_EQ(test_support::exit_code(status), 0) << out;
  std::vector<std::string> want;
  // One JSON object per line. After a final newline `at` equals the size and the loop ends, so no
  // empty text is taken for a row.
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\n', at);
    want.push_back(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  want.push_back("EOS");
  const auto got = group({key(member("k"), "k")},
                         {{"n", Kind::Count, star()},
                          {"c", Kind::Count, member("x")},
                          {"s", Kind::Sum, member("x")},
                          {"lo", Kind::Min, member("x")},
                          {"hi", Kind::Max, member("x")},
                          {"dn", Kind::Count, member("x"), true}},
                         rows);
  EXPECT_EQ(got, texts(want));
}

// One request spans both passes. Each pass fails on two keys and one aggregate argument, three
// errors, so two passes make six.
TEST_F(GroupByTest, SwallowedFailuresAreCountedAndLoggedOncePerRequest) {
  for (int pass = 0; pass < 2; ++pass) {
    group({key(failing(), "k")}, {}, {R"({"x":1})", R"({"x":2})"});
    group({}, {{"bad", Kind::Sum, failing()}, {"n", Kind::Count, star()}}, {R"({"x":1})"});
  }
  EXPECT_EQ(profile().evaluation_errors.load(), 6u);
  EXPECT_EQ(logged("group key failed to evaluate; the row is dropped"), 1u);
  // Both kinds of failure share the request's single log line, and the key failure came first and
  // used it up. Only after fresh_request() can the aggregate's warning appear.
  EXPECT_EQ(logged("aggregate argument failed to evaluate; the aggregate skips the row"), 0u);
  fresh_request();
  group({}, {{"bad", Kind::Sum, failing()}}, {R"({"x":1})", R"({"x":2})"});
  EXPECT_EQ(profile().evaluation_errors.load(), 2u);
  EXPECT_EQ(logged("aggregate argument failed to evaluate; the aggregate skips the row"), 1u);
}

TEST_F(GroupByTest, UpstreamErrorIsForwardedAndNothingIsEmitted) {
  make({}, {{"n", Kind::Count, star()}});
  feed({R"({"x":1})", R"({"x":2})"});
  input_->push(std::unexpected(errors::Error(zql_shared::EvalError::internal_execution_error("upstream broke"))));
  feed({"EOS"});
  input_->end();
  input_->reset_state = false;
  run(*op_);
  // Two rows had been collected when the error arrived. Neither their group nor the end of stream
  // queued behind the error may come out.
  EXPECT_TRUE(output_->rows.empty());
  ASSERT_EQ(error_texts().size(), 2u);
  EXPECT_EQ(error_texts()[0], "ZQL Internal execution error: upstream broke");
  // The run never ended: the consumer is told so.
  EXPECT_EQ(error_texts()[1], "ZQL Internal execution error: operator group_by closed without sending EOS");
  EXPECT_EQ(logged("operator closed sender without a prior EOS; sending internal error"), 1u);
  EXPECT_TRUE(output_->closed);
}

// Three runs through one operator, the last without rows. Key 1 counts 2 in the first run and 1 in
// the second; a state kept between runs would show 3.
TEST_F(GroupByTest, EveryRunIsGroupedFromScratch) {
  make({key(member("k"), "k")}, {{"n", Kind::Count, star()}});
  feed({R"({"k":1})", R"({"k":1})", "EOS", R"({"k":1})", R"({"k":2})", "EOS", "EOS"});
  input_->end();
  run(*op_);
  const std::vector<std::vector<std::string>> want = {
      {text(R"({"k":1,"n":2})")},
      {text(R"({"k":1,"n":1})"), text(R"({"k":2,"n":1})")},
      {text(R"({"n":0})")},
  };
  EXPECT_EQ(runs(output_->rows), want);
  EXPECT_EQ(output_->resets, 3);
  // Ends of stream are not counted: 2 + 2 + 0 rows go in, and 1 + 2 + 1 group rows come out.
  EXPECT_EQ(profile().documents_in.load(), 4u);
  EXPECT_EQ(profile().documents_out.load(), 4u);
  EXPECT_TRUE(output_->errors.empty());
  EXPECT_TRUE(output_->closed);
}

// A consumer that asks for a reset or stops at each point of a run: while rows are collected,
// at a group's row, at the end of stream, after it. What follows a reset is grouped alone.
TEST_F(GroupByTest, StopAndResetAtPointsOfTheStream) {
  using Runs = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name;
    std::vector<std::string> input;
    std::deque<bool> reset_checks;   // answers of maybe_reset, one per row
    // One answer per send, group rows and ends of stream alike. Once they are used up, sends are
    // delivered.
    std::deque<SendOutcome> answers;
    // Counts the end of stream as a sent row: with one group, 1 stops at the group's row and 2
    // right after its end of stream. SIZE_MAX means no stop.
    std::size_t stop_after_rows;
    Runs want;
    int input_resets;
    int output_resets;
    bool input_stopped;
    std::size_t failed_eos_logs;
  };
  const std::vector<std::string> two_runs = {R"({"k":"a"})", R"({"k":"a"})", R"({"k":"b"})", "EOS", R"({"k":"c"})",
                                             "EOS"};
  // With a single group in the first run, the first send is surely its row and the second the end
  // of stream, so a stop can be aimed at either.
  const std::vector<std::string> one_group_first = {R"({"k":"a"})", R"({"k":"a"})", "EOS", R"({"k":"c"})", "EOS"};
  const std::string a2 = text(R"({"k":"a","n":2})");
  const std::string b1 = text(R"({"k":"b","n":1})");
  const std::string c1 = text(R"({"k":"c","n":1})");
  // In the second case the checks answer false, then true: the first a is collected, the second is
  // dropped together with it, and b alone is left for that run. A send answered with Reset records
  // nothing, so a reset at the first group row leaves only c. A reset at the end of stream loses
  // just that marker, so a, b and c read as one run. The output is reset once per delivered end of
  // stream, the input once per reset asked for.
  const Case cases[] = {
      {"nothing asked", two_runs, {}, {}, SIZE_MAX, {{a2, b1}, {c1}}, 0, 2, false, 0},
      {"reset while collecting drops the groups and the row", two_runs, {false, true}, {}, SIZE_MAX, {{b1}, {c1}}, 1, 2,
       false, 0},
      {"reset at a group row abandons the run", two_runs, {}, {SendOutcome::Reset}, SIZE_MAX, {{c1}}, 1, 1, false, 0},
      {"reset at the end of stream resets the input, not the output", two_runs, {},
       {SendOutcome::Delivered, SendOutcome::Delivered, SendOutcome::Reset}, SIZE_MAX, {{a2, b1, c1}}, 1, 1, false, 0},
      {"stop at a group row", one_group_first, {}, {}, 1, {{a2, "(unfinished)"}}, 0, 0, true, 1},
      {"end of stream not delivered", one_group_first, {}, {SendOutcome::Delivered, SendOutcome::Stopped}, SIZE_MAX,
       {{a2, "(unfinished)"}}, 0, 0, false, 1},
      {"stop after the end of stream", one_group_first, {}, {}, 2, {{a2}}, 0, 1, true, 0},
  };
  for (const auto& c : cases) {
    fresh_request();
    // The log count runs on across cases, so each case compares the difference.
    const std::size_t failed_eos_before = logged("Failed to forward EOS");
    make({key(member("k"), "k")}, {{"n", Kind::Count, star()}});
    // Set after make(), which wires the exchanges that this operator will use.
    output_->reset_checks = c.reset_checks;
    output_->answers = c.answers;
    output_->stop_after_rows = c.stop_after_rows;
    feed(c.input);
    input_->end();
    run(*op_);
    EXPECT_EQ(runs(output_->rows), c.want) << c.name;
    EXPECT_EQ(input_->resets(), c.input_resets) << c.name;
    EXPECT_EQ(output_->resets, c.output_resets) << c.name;
    EXPECT_EQ(input_->is_stopped(), c.input_stopped) << c.name;
    EXPECT_EQ(logged("Failed to forward EOS") - failed_eos_before, c.failed_eos_logs) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

TEST_F(GroupByTest, ConsumerStopWhileCollectingStopsTheInputAndEmitsNothing) {
  make({}, {{"n", Kind::Count, star()}});
  feed({R"({"x":1})"});
  // The stop is already in place when the operator starts, so the two queued rows and their end of
  // stream must not turn into a row with n 2.
  output_->stop();
  feed({R"({"x":2})", "EOS"});
  run(*op_);  // the input never ends: only the stop can end the loop
  EXPECT_TRUE(output_->rows.empty());
  EXPECT_TRUE(input_->is_stopped());
  EXPECT_TRUE(output_->errors.empty());
}

// GROUP BY k with a HAVING count(*) = 2 behind it, as the visitor wires them: the filter inline
// behind the group-by, fed through a real exchange, over two runs of a live query; then the
// same plan stopped by its consumer at the first row. Neither leaves a task or exchange behind.
TEST_F(GroupByTest, RunsThroughTheVisitorWithAFilterBehindIt) {
  // The result fields are called whatever name() returns. The filter and the expected rows ask for
  // the same name, so they stay in step with the plan.
  const zql_shared::Aggregate count{Kind::Count, star(), false};
  const zql_shared::Aggregate sum{Kind::Sum, member("x"), false};
  auto plan = plan::PlanOperator::new_sequence(
      1, {plan::PlanOperator::new_group_by(kGroupById, {resolver::select::Binding{member("k"), "k", std::nullopt}},
                                           zql_shared::AggregateSet{count, sum}),
          plan::PlanOperator::new_filter(22, SE::In{member(count.name()), {SE::literal(Value(2))}})});
  // In the first run a has two rows with sum 1 + 3 = 4, and b has one, which the filter drops. In
  // the second b has two with sum 4 + 5 = 9, and c is dropped.
  auto input = [] {
    std::vector<value::Item> rows;
    for (const auto* r : {R"({"k":"a","x":1})", R"({"k":"b","x":2})", R"({"k":"a","x":3})", "EOS",
                          R"({"k":"b","x":4})", R"({"k":"b","x":5})", R"({"k":"c","x":6})", "EOS"}) {
      rows.push_back(std::string(r) == "EOS" ? value::Item::new_eos() : group_by_row(r));
    }
    return rows;
  };
  auto& core = rt_.handle().core();
  // Taken before anything is driven, so the later checks compare against what the fixture itself
  // keeps alive.
  const auto tasks_before = core.live_tasks();
  const auto exchanges_before = exchange::live_exchanges();
  auto nothing_left = [&] {
    // Tasks may finish slightly after drive() returns, so the check polls for up to 1000 sleeps of
    // a millisecond before it compares.
    for (int i = 0; i < 1000 && core.live_tasks() != tasks_before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(core.live_tasks(), tasks_before);
    EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
  };

  auto driven = drive(plan, input());
  EXPECT_TRUE(driven.completed);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(driven.errors.empty()) << driven.errors.front();
  const std::string a = R"({"k":"a",")" + count.name() + R"(":2,")" + sum.name() + R"(":4})";
  const std::string b = R"({"k":"b",")" + count.name() + R"(":2,")" + sum.name() + R"(":9})";
  EXPECT_EQ(runs(driven.rows), (std::vector<std::vector<std::string>>{{text(a)}, {text(b)}}));
  nothing_left();

  fresh_request();
  // Stops the consumer after one row. Only a passes the filter in the first run, so that row is
  // known whatever order the groups come in.
  auto stopped = drive(plan, input(), 1);
  EXPECT_TRUE(stopped.completed);
  EXPECT_EQ(runs(stopped.rows), (std::vector<std::vector<std::string>>{{text(a), "(unfinished)"}}));
  nothing_left();
}

// The factory must pick the operator from the plan node alone. A node without keys or aggregates
// is enough, since nothing is run.
TEST_F(GroupByTest, BuiltForItsPlanKind) {
  OperatorParts parts;
  parts.node = group_node({}, {});
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_TRUE(dynamic_cast<GroupByOperator*>(build_relational_operator(parts).get()));
}

}  // namespace
}  // namespace zelto::zql::execution::relational
