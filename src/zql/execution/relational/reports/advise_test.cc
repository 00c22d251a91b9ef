/*
 * Checks the ADVISE statement text, the operator's row and the way the operator leaves its
 * exchanges. The text tests compare exact strings and then parse generated statements back into
 * names. The operator tests build an AdviseOperator over fake senders and receivers, script what
 * the sub-plans report, run it and inspect the row and the state of each end. The last test uses
 * the real runtime and exchanges instead, because blocking on a full exchange and leaked tasks
 * cannot show up with scripted fakes.
 */
#include "zql/execution/relational/reports/advise.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/select.h"
#include "runtime/time.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_visitor.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/plan_operator.h"
#include "zql/plan/relational/value_scan.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using plan::advise::SuggestedIndex;
using types::Value;

// Shared by the plan nodes and the profile lookups: the operator records its counts under the
// node's id, so both must use the same one.
constexpr std::uint64_t kAdviseId = 41;

// Dereferences the parse result unchecked, so the text must be valid JSON. Comparing parsed values
// keeps the tests independent of key order.
Value advise_json(const std::string& text) { return *Value::from_json_str(text); }
// The rendered message gains a prefix: failure("exists") reads "ZQL Internal execution error:
// exists" in the row.
Error failure(const std::string& text) { return Error(zql_shared::EvalError::internal_execution_error(text)); }

// Each element of `path` is one component: {"a", "b"} is the nested path a.b, while {"a.b"} would
// be a single name with a dot in it.
zql_shared::IndexKey key(std::vector<std::string> path, bool descending = false) {
  zql_shared::IndexKey k;
  k.key = zql_shared::IndexPath::from_components(path);
  k.direction = descending ? types::QuerySortDirection::Descending : types::QuerySortDirection::Ascending;
  return k;
}

// Takes the collection before the index name, whereas the SuggestedIndex initializer puts the
// datasource first, then the collection and the name. All three are strings, so a swapped pair
// would still compile.
SuggestedIndex index(std::string collection, std::string name, std::vector<zql_shared::IndexKey> keys,
                     std::string reason = "", std::string datasource = "local") {
  return SuggestedIndex{std::move(datasource), std::move(collection), std::move(name), std::move(keys),
                        std::move(reason)};
}

// The advised statement is fixed, since the operator only copies it into the row; the note and the
// two index lists are what the cases vary.
std::shared_ptr<const plan::advise::AdviseOperator> advise_node(std::string note, std::vector<SuggestedIndex> suggested,
                                                                 std::vector<SuggestedIndex> existing) {
  auto n = std::make_shared<plan::advise::AdviseOperator>();
  n->id = kAdviseId;
  n->statement = "SELECT * FROM cars WHERE make = 'x'";
  n->note = std::move(note);
  n->suggested_indexes = std::move(suggested);
  n->existing_indexes = std::move(existing);
  return n;
}

// Pins the exact text, including the bare index name and datasource beside the quoted collection
// and key parts. The round trip in the next test would accept other spellings of the same names.
TEST(AdviseStatementText, NamesKeysAndDirectionsAreWrittenOut) {
  struct Case {
    std::string name;
    SuggestedIndex index;
    std::string want;
  };
  const Case cases[] = {
      {"one ascending key", index("cars", "adv_make", {key({"make"})}),
       "CREATE INDEX IF NOT EXISTS adv_make ON local:`cars` (`make` ASC)"},
      {"nested descending key", index("cars", "adv_a_b", {key({"a", "b"}, true)}),
       "CREATE INDEX IF NOT EXISTS adv_a_b ON local:`cars` (`a`.`b` DESC)"},
      {"several keys in order", index("cars", "i2", {key({"year"}, true), key({"make"}), key({"engine", "hp"})}),
       "CREATE INDEX IF NOT EXISTS i2 ON local:`cars` (`year` DESC, `make` ASC, `engine`.`hp` ASC)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(advise::suggested_index_to_create_index_statement(c.index), c.want) << c.name;
  }
}

// Whatever the names hold, the statement reads back (through the ZQL parser) as the same names;
// no name can close its quotes and add to the statement.
TEST(AdviseStatementText, AnyNameReadsBackAsItself) {
  // Covers backticks inside names, text that looks like further SQL, spaces, a dot within one
  // component, the keywords select and from, a leading digit and an empty key component. Quoting
  // is tried in all four places a name can occur: index, datasource, collection and key.
  const std::vector<SuggestedIndex> cases = {
      index("cars", "adv_make", {key({"make"})}),
      index("ca`rs", "adv_x", {key({"x`) , `y"})}),
      index("c` (`a` ASC); DROP INDEX x ON `c", "i", {key({"a"})}),
      index("cars", "adv name with spaces", {key({"has space", "and.dot"}, true)}),
      index("cars", "select", {key({"select"})}, "", "from"),
      index("cars", "i`x", {key({"_id", "k"})}, "", "data source`"),
      index("cars", "9lives", {key({""})}, "", "ds"),
  };
  // The statement is parsed as one isolated statement, then compared field by field with the names
  // that went in. The ASSERT checks come before the dereferences that rely on them.
  for (const auto& c : cases) {
    const std::string text = advise::suggested_index_to_create_index_statement(c);
    const zql_parser::ZeltoQLDialect dialect;
    auto parser = zql_parser::Parser(dialect).try_with_sql(text);
    ASSERT_TRUE(parser.has_value()) << text;
    auto statement = parser->parse_isolated_statement();
    ASSERT_TRUE(statement.has_value()) << text;
    const auto* create = std::get_if<zql_shared::ast::Box<zql_shared::ast::CreateIndex>>(&statement->node);
    ASSERT_NE(create, nullptr) << text;
    const auto& got = **create;
    // IF NOT EXISTS in the text must come back as a cleared flag.
    EXPECT_FALSE(got.fail_if_exists) << text;
    EXPECT_EQ(got.name.value, c.index_name) << text;
    EXPECT_EQ(got.collection.name.value, c.collection_name) << text;
    ASSERT_TRUE(got.collection.datasource.has_value()) << text;
    EXPECT_EQ(got.collection.datasource->value, c.datasource) << text;
    // The sizes must agree before the loop indexes both lists with the same i.
    ASSERT_EQ(got.keys.size(), c.keys.size()) << text;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      std::vector<std::string> path;
      for (const auto& p : got.keys[i].path) path.push_back(p.value);
      const auto want = c.keys[i].key.components();
      EXPECT_EQ(path, std::vector<std::string>(want.begin(), want.end())) << text;
      // Directions are written out even for ascending keys, so the parser must report one here and
      // not an empty optional.
      EXPECT_EQ(got.keys[i].direction, std::optional(c.keys[i].direction)) << text;
    }
  }
}

class AdviseOperatorTest : public execution::testing::OperatorFixture {
 protected:
  // The operator with `n` fake sub-plan outputs (sub_[i]).
  std::unique_ptr<AdviseOperator> make(std::shared_ptr<const plan::advise::AdviseOperator> node, std::size_t n) {
    // The operator takes ownership of the fakes, so raw pointers are kept for scripting and
    // inspection. They stay valid only while the returned operator lives, which is why the tests
    // hold it until their last check.
    auto in = std::make_unique<execution::testing::FakeReceiver>();
    auto out = std::make_unique<execution::testing::FakeSender>();
    input_ = in.get();
    output_ = out.get();
    std::vector<ReceiverPtr> inputs;
    // A test may call this once per case; pointers from the earlier call refer to fakes owned by
    // the earlier operator.
    sub_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      auto r = std::make_unique<execution::testing::FakeReceiver>();
      sub_.push_back(r.get());
      inputs.push_back(std::move(r));
    }
    return std::make_unique<AdviseOperator>(std::move(node), std::move(out), std::move(in), std::move(inputs));
  }

  // The one row's "advice" object; the row is the only thing sent and the output is closed.
  Value advice() {
    // These are EXPECT checks, which record a failure and carry on. The explicit returns of an
    // empty Value are therefore needed to avoid front() on an empty list and at() on a missing
    // key.
    EXPECT_TRUE(output_->errors.empty());
    EXPECT_TRUE(output_->closed);
    EXPECT_EQ(output_->rows.size(), 1u);
    if (output_->rows.size() != 1) return Value();
    const auto& row = output_->rows.front();
    EXPECT_FALSE(row.is_eos());
    auto object = row.to_value_object();
    EXPECT_EQ(object.size(), 1u);
    return object.count("advice") ? object.at("advice") : Value();
  }

  // Not owned. Index i matches sub-plan i and thus the i-th suggestion.
  std::vector<execution::testing::FakeReceiver*> sub_;
};

// With no sub-plan outputs the suggestions stay under suggestedIndexes; neither createdIndexes nor
// failedIndexes may appear. Empty parts are left out of the object, yet an empty reason is kept,
// as the second suggestion shows.
TEST_F(AdviseOperatorTest, AdviceWithoutSubPlans) {
  struct Case {
    std::string name;
    std::string note;
    std::vector<SuggestedIndex> suggested;
    std::vector<SuggestedIndex> existing;
    std::string want;
  };
  const std::string statement = R"("statement":"SELECT * FROM cars WHERE make = 'x'")";
  // The raw strings use the delimiter j because a CREATE INDEX text inside JSON ends in a
  // parenthesis followed by a quote, which would close an undelimited raw string.
  const Case cases[] = {
      {"nothing to say", "", {}, {}, "{" + statement + "}"},
      {"outcome only", "no index can help", {}, {}, R"j({"outcome":"no index can help",)j" + statement + "}"},
      {"two suggestions",
       "",
       {index("cars", "adv_make", {key({"make"})}, "equality"), index("cars", "adv_year", {key({"year"}, true)})},
       {},
       R"j({"statement":"SELECT * FROM cars WHERE make = 'x'","suggestedIndexes":[)j"
       R"j({"collection":"cars","reason":"equality","statement":"CREATE INDEX IF NOT EXISTS adv_make ON local:`cars` (`make` ASC)"},)j"
       R"j({"collection":"cars","reason":"","statement":"CREATE INDEX IF NOT EXISTS adv_year ON local:`cars` (`year` DESC)"}]})j"},
      {"existing index has no reason",
       "",
       {},
       {index("cars", "by_make", {key({"make"})}, "ignored")},
       R"j({"existingIndexes":[{"collection":"cars","statement":"CREATE INDEX IF NOT EXISTS by_make ON local:`cars` (`make` ASC)"}],)j" +
           statement + "}"},
  };
  for (const auto& c : cases) {
    // The cases share one operator id and each expects a count of exactly 1, so each runs under a
    // request of its own.
    fresh_request();
    auto op = make(advise_node(c.note, c.suggested, c.existing), 0);
    run(*op);
    EXPECT_EQ(advice(), advise_json(c.want)) << c.name;
    EXPECT_EQ(profile(kAdviseId).documents_out.load(), 1u) << c.name;
    // The ordinary input is never read.
    EXPECT_EQ(input_->receives(), 0) << c.name;
  }
}

// Three suggestions a, b and c meet three scripted sub-plans. In "two fail", b is taken from
// position 1, leaving a and c; c, reported by sub-plan 2, is then at position 2 - 1 = 1. Using the
// plain sub-plan number would miss it.
TEST_F(AdviseOperatorTest, SubPlansReportCreatedAndFailedIndexes) {
  using Answer = std::vector<execution::testing::Value>;
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // per sub-plan, before its output ends
    std::vector<std::string> created;
    std::vector<std::string> failed;  // "name: error"
  };
  // The three things a sub-plan can put on its output: an end-of-stream item, an error and an
  // ordinary item. An empty answer list means the output ends without a value, which counts as
  // success just as an end-of-stream item does.
  auto eos = [] { return execution::testing::Value(value::Item::new_eos()); };
  auto err = [](std::string text) { return execution::testing::Value(std::unexpected(failure(std::move(text)))); };
  auto data = [] { return execution::testing::Value(value::Item::new_empty()); };
  const std::string prefix = "ZQL Internal execution error: ";
  const Case cases[] = {
      {"all succeed", {{eos()}, {}, {eos()}}, {"a", "b", "c"}, {}},
      {"first fails, second succeeds", {{err("exists")}, {eos()}, {}}, {"b", "c"}, {"a: " + prefix + "exists"}},
      {"two fail", {{eos()}, {err("one")}, {err("two")}}, {"a"}, {"b: " + prefix + "one", "c: " + prefix + "two"}},
      // Every row of a sub-plan is taken; an error after the first still fails its index, and
      // only the first error counts.
      {"error after rows", {{data(), data(), err("late"), err("later")}, {eos()}, {}}, {"b", "c"},
       {"a: " + prefix + "late"}},
  };
  for (const auto& c : cases) {
    fresh_request();
    auto op = make(advise_node("", {index("c", "a", {key({"a"})}), index("c", "b", {key({"b"})}), index("c", "c", {key({"c"})})},
                               {}),
                   c.answers.size());
    // Everything is queued and each output ended before the operator runs, so its receive loops
    // find an end and terminate.
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      for (const auto& a : c.answers[i]) sub_[i]->push(a);
      sub_[i]->end();
    }
    run(*op);
    auto got = advice();
    ASSERT_TRUE(got.is_object()) << c.name;
    const auto& o = got.object_ref();
    EXPECT_EQ(o.count("suggestedIndexes"), 0u) << c.name;
    std::vector<std::string> created;
    for (const auto& i : o.at("createdIndexes").array_ref()) {
      // "CREATE INDEX IF NOT EXISTS " is 27 characters long, so position 27 holds the index name,
      // here a single letter. Longer or quoted names would need a different extraction.
      created.push_back(i.object_ref().at("statement").string_ref().substr(27, 1));
      EXPECT_EQ(i.object_ref().count("error"), 0u) << c.name;
    }
    EXPECT_EQ(created, c.created) << c.name;
    std::vector<std::string> failed;
    // failedIndexes is absent when nothing failed; `failed` then stays empty and is still compared
    // below.
    if (o.count("failedIndexes")) {
      for (const auto& i : o.at("failedIndexes").array_ref()) {
        const auto& f = i.object_ref();
        EXPECT_EQ(f.at("collection"), Value("c")) << c.name;
        EXPECT_EQ(f.count("reason"), 1u) << c.name;
        failed.push_back(f.at("statement").string_ref().substr(27, 1) + ": " + f.at("error").string_ref());
      }
    }
    EXPECT_EQ(failed, c.failed) << c.name;
    // Each sub-plan's output was read to its end, then released.
    for (auto* s : sub_) EXPECT_TRUE(s->is_stopped()) << c.name;
  }
}

// Sub-plan 0 is stopped before the run, so the loop ends before anything is received. The error
// queued on sub-plan 1 is never seen, and both suggestions remain in createdIndexes.
TEST_F(AdviseOperatorTest, StoppedSubPlanLeavesTheRestReportedAsCreated) {
  auto op = make(advise_node("", {index("c", "a", {key({"a"})}), index("c", "b", {key({"b"})})}, {}), 2);
  sub_[0]->stop();
  sub_[1]->push(execution::testing::Value(std::unexpected(failure("never read"))));
  sub_[1]->end();
  run(*op);
  auto got = advice();
  EXPECT_EQ(got.object_ref().at("createdIndexes").array_ref().size(), 2u);
  EXPECT_EQ(got.object_ref().count("failedIndexes"), 0u);
  EXPECT_EQ(sub_[1]->receives(), 0);
}

// There are no sub-plans here, so only the row and the operator's own input and output matter.
TEST_F(AdviseOperatorTest, HowTheOperatorLeavesItsEnds) {
  struct Case {
    std::string name;
    bool input_stopped;
    std::deque<SendOutcome> answers;
    bool want_closed;
    bool want_output_stopped;
    bool want_input_stopped;
    std::uint64_t want_out;
  };
  // In "input stopped" the row is still sent and counted, and then the stop is passed to the
  // output in place of a close. In "not delivered" the scripted send result is Stopped while the
  // fake sender itself is not, so the output is closed as usual and only the count stays at 0.
  const Case cases[] = {
      {"delivered", false, {}, true, false, false, 1},
      {"input stopped", true, {}, false, true, true, 1},
      {"not delivered", false, {SendOutcome::Stopped}, true, false, false, 0},
  };
  for (const auto& c : cases) {
    fresh_request();
    auto op = make(advise_node("", {}, {}), 0);
    if (c.input_stopped) input_->stop();
    // An empty queue leaves the fake sender to its default answer, which the first case expects to
    // be a delivery.
    output_->answers = c.answers;
    run(*op);
    EXPECT_EQ(output_->closed, c.want_closed) << c.name;
    EXPECT_EQ(output_->is_stopped(), c.want_output_stopped) << c.name;
    EXPECT_EQ(input_->is_stopped(), c.want_input_stopped) << c.name;
    EXPECT_EQ(profile(kAdviseId).documents_out.load(), c.want_out) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
  }
}

// Sub-plans write into exchanges of 256 slots that only the ADVISE operator reads, and start
// one after another; one that writes more than its exchange holds must neither block the
// others nor the statement.
TEST_F(AdviseOperatorTest, SubPlanWritingMoreRowsThanItsExchangeHoldsDoesNotDeadlock) {
  // Stands in for an index-creating sub-plan: sends the given number of empty rows, then an
  // optional error, then closes. Closing on every path matters, because the ADVISE operator reads
  // until the output ends. A send that is not delivered cuts the rows short.
  class Spew final : public ExecutionOperator {
   public:
    Spew(OperatorParts& parts, int rows, std::optional<std::string> error)
        : output_(std::move(parts.output)), rows_(rows), error_(std::move(error)) {}
    runtime::Task<void> execute(std::shared_ptr<ExecutionContext>) override {
      for (int i = 0; i < rows_; ++i) {
        auto outcome = co_await output_->send(value::Item::new_empty());
        if (outcome != SendOutcome::Delivered) break;
      }
      if (error_) co_await output_->error(failure(*error_));
      output_->close();
    }
    SenderPtr output_;
    int rows_;
    std::optional<std::string> error_;
  };
  // Replaces only the value scans, which act as placeholders for the sub-plans; other nodes, the
  // ADVISE operator among them, are built by the default factory. Ids 100 and 101 tell the two
  // scans apart.
  class Factory final : public OperatorFactory {
   public:
    std::unique_ptr<ExecutionOperator> build(OperatorParts& parts) const override {
      const auto* scan = std::get_if<std::shared_ptr<const plan::value_scan::ValueScanOperator>>(&parts.node);
      if (scan == nullptr) return default_operator_factory().build(parts);
      // Sub-plan 0 writes 1000 rows; sub-plan 1 writes 600 rows and then fails.
      if ((*scan)->id == 100) return std::make_unique<Spew>(parts, 1000, std::nullopt);
      return std::make_unique<Spew>(parts, 600, "too many rows");
    }
  } factory;
  // Baselines for the leak check at the end. The block that follows destroys the plan and its
  // instantiated operators before the counts are compared.
  const std::size_t tasks_before = rt_.handle().core().live_tasks();
  const std::int64_t exchanges_before = exchange::live_exchanges();
  {
    std::vector<plan::PlanOperator> children;
    children.push_back(plan::PlanOperator::new_value_scan(100, std::nullopt, {}, false));
    children.push_back(plan::PlanOperator::new_value_scan(101, std::nullopt, {}, false));
    // The children are in suggestion order: scan 100 answers for index a and scan 101 for index b,
    // so a must be reported as created and b as failed.
    auto plan = plan::PlanOperator::new_advise(
        kAdviseId, "SELECT * FROM c", "", {index("c", "a", {key({"a"})}), index("c", "b", {key({"b"})})}, {},
        std::move(children));
    auto instantiated = instantiate(plan, *context_->store_access(), context_, factory);
    ASSERT_TRUE(instantiated.has_value());
    // Neither coroutine lambda captures anything: captures live in the closure object and not in
    // the coroutine frame, so what must survive a suspension is passed as a parameter. `p` is a
    // reference, which holds because `instantiated` outlives the block_on call.
    auto work = [](Instantiated& p, std::shared_ptr<ExecutionContext> ctx) -> runtime::Task<std::optional<Value>> {
      p.controller->start(ctx);
      // One receive is enough, as the operator sends a single row; complete() then waits for the
      // rest of the plan. A missing row or an error gives nullopt, which fails the has_value check
      // below.
      auto received = co_await p.output->receive();
      auto done = co_await p.controller->complete();
      EXPECT_TRUE(done.has_value());
      if (!received || !received->has_value()) co_return std::nullopt;
      co_return (*received)->field_as_value("advice");
    };
    auto got = rt_.block_on([](runtime::Task<std::optional<Value>> w) -> runtime::Task<std::optional<Value>> {
      auto timeout = runtime::sleep_for(std::chrono::seconds(20));
      auto selected = co_await runtime::select(std::move(w), std::move(timeout));
      // Index 0 is the work and the other branch the 20 second timer. A timeout returns a string,
      // so the is_object check fails and prints "deadlocked" where the test would otherwise hang.
      if (selected.index != 0) co_return Value("deadlocked");
      co_return std::move(*selected.first);
    }(work(*instantiated, context_)));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->is_object()) << types::to_json_string(*got);
    const auto& o = got->object_ref();
    ASSERT_EQ(o.at("createdIndexes").array_ref().size(), 1u);
    EXPECT_EQ(o.at("createdIndexes").array_ref()[0].object_ref().at("statement"),
              Value("CREATE INDEX IF NOT EXISTS a ON local:`c` (`a` ASC)"));
    ASSERT_EQ(o.at("failedIndexes").array_ref().size(), 1u);
    EXPECT_EQ(o.at("failedIndexes").array_ref()[0].object_ref().at("error"),
              Value("ZQL Internal execution error: too many rows"));
  }
  auto& core = rt_.handle().core();
  // Tasks may still be winding down on other threads after block_on returns, so the count gets up
  // to 1000 waits of 1 ms to settle before it is compared.
  for (int i = 0; i < 1000 && core.live_tasks() != tasks_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(core.live_tasks(), tasks_before);
  EXPECT_EQ(exchange::live_exchanges(), exchanges_before);
}

}  // namespace
}  // namespace zelto::zql::execution::relational
