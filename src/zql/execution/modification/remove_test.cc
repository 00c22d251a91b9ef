/*
 * Runs the remove operator over rows written as JSON text and compares what the store was asked,
 * what was sent on and which ids, warnings and errors were recorded. The fixture's collection,
 * output and reset answers are set before run, and the recorded calls are read after it. Expected
 * values are compared as rendered text, with "EOS" standing for the end of stream. Between them
 * the tests cover a normal run, store warnings, a failed store call and a restart.
 */
#include "zql/execution/modification/remove.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zql/execution/modification/modification_test_support.h"
#include "zql/plan/modification/remove.h"

namespace zelto::zql::execution::modification {
namespace {

using exchange::SendOutcome;
using testing::doc_id;
using testing::render;
using testing::row;
using types::Value;
using zql_shared::ast::RemoveMode;

// Set on the plan node and used again to look up the operator's profile, so both must stay the
// same.
constexpr std::uint64_t kRemoveId = 41;

std::shared_ptr<const plan::remove::RemoveOperator> node(RemoveMode mode, bool returning) {
  auto n = std::make_shared<plan::remove::RemoveOperator>();
  n->id = kRemoveId;
  n->datasource = "default";
  n->collection = "c";
  n->mode = mode;
  n->returning = returning;
  return n;
}

std::vector<value::Item> rows(const std::vector<std::string>& texts) {
  std::vector<value::Item> out;
  for (const auto& t : texts) out.push_back(row(t));
  return out;
}

class RemoveTest : public testing::ModificationFixture {
 protected:
  std::unique_ptr<RemoveOperator> make(RemoveMode mode = RemoveMode::Delete, bool returning = true) {
    return ModificationFixture::make<RemoveOperator>(node(mode, returning));
  }
  request::OpProfileData& profile() { return OperatorFixture::profile(kRemoveId); }
};

TEST_F(RemoveTest, EachSelectedDocumentIsRemovedOnceInIdOrder) {
  struct Case {
    std::string name;
    RemoveMode mode;
    bool returning;
    std::vector<std::string> input;
    // What the store reports as removed; the ids asked when absent.
    std::optional<std::vector<std::string>> reported;
    std::vector<std::string> asked;
    std::vector<std::string> out;
    std::vector<std::string> changed;
  };
  // In the last case a, b and c are asked for but the store reports c and then a, so the rows come
  // out as c, a and the row of b is dropped. The changed ids follow the same report. The Evict
  // case shows that ids are recorded even when no row is returned.
  const Case cases[] = {
      {"nothing selected: no store call", RemoveMode::Delete, true, {}, std::nullopt, {}, {"EOS"}, {}},
      {"a repeated id is asked once and returns its later row",
       RemoveMode::Tombstone,
       true,
       {R"({"_id":"b","v":1})", R"({"_id":"a","v":1})", R"({"_id":"b","v":2})"},
       std::nullopt,
       {R"("a")", R"("b")"},
       {R"({"_id":"a","v":1})", R"({"_id":"b","v":2})", "EOS"},
       {R"("a")", R"("b")"}},
      {"without returning only the end of stream",
       RemoveMode::Evict,
       false,
       {R"({"_id":"b"})", R"({"_id":"a"})"},
       std::nullopt,
       {R"("a")", R"("b")"},
       {"EOS"},
       {R"("a")", R"("b")"}},
      {"rows follow the store's report, not the input",
       RemoveMode::Delete,
       true,
       {R"({"_id":"a","v":1})", R"({"_id":"b","v":2})", R"({"_id":"c","v":3})"},
       std::vector<std::string>{"c", "a"},
       {R"("a")", R"("b")", R"("c")"},
       {R"({"_id":"c","v":3})", R"({"_id":"a","v":1})", "EOS"},
       {R"("c")", R"("a")"}},
  };
  for (const auto& c : cases) {
    // The asserts below expect exactly one store call for a case with input, so nothing recorded
    // by the previous case may remain.
    fresh();
    if (c.reported) {
      std::vector<types::DocumentId> reported;
      for (const auto& id : *c.reported) reported.push_back(doc_id(id));
      collection_->removed_ids = std::move(reported);
    }
    auto op = make(c.mode, c.returning);
    feed(rows(c.input));
    run(*op);
    // An empty list here means that the store was not called at all, not that it was called with
    // no ids.
    if (c.asked.empty()) {
      EXPECT_TRUE(calls_->writes.removes.empty()) << c.name;
    } else {
      ASSERT_EQ(calls_->writes.removes.size(), 1u) << c.name;
      EXPECT_EQ(render(calls_->writes.removes[0].first), c.asked) << c.name;
      EXPECT_EQ(calls_->writes.removes[0].second, c.mode) << c.name;
    }
    EXPECT_EQ(render(output_->rows), c.out) << c.name;
    EXPECT_EQ(changed_ids(), c.changed) << c.name;
    EXPECT_TRUE(output_->errors.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    EXPECT_EQ(profile().documents_in.load(), c.input.size()) << c.name;
    // The end of stream is listed in the expected output but is not a document: two rows and "EOS"
    // make 3 entries and a count of 2.
    EXPECT_EQ(profile().documents_out.load(), c.out.size() - 1) << c.name;
  }
}

TEST_F(RemoveTest, StoreWarningsAreAddedInOrder) {
  collection_->remove_warnings = {{"first", Value(1)}, {"second", Value(2)}};
  auto op = make();
  feed(rows({R"({"_id":"a"})"}));
  run(*op);
  auto kept = warnings();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "first");
  EXPECT_EQ(kept[1].text, "second");
}

TEST_F(RemoveTest, AFailureIsTheStatementsOnlyErrorAndNothingIsPublished) {
  struct Case {
    std::string name;
    bool writable;
    std::optional<errors::Error> write_error;
    std::string error;
  };
  // After the common prefix, each text is kFailed from the operator followed by the store's own
  // message, here "Store error: locked" for the first case.
  const Case cases[] = {
      {"the store refuses", true, errors::Error::Store{"locked"},
       "ZQL Internal execution error: Remove failed: Store error: locked"},
      {"a read-only collection", false, std::nullopt,
       "ZQL Internal execution error: Remove failed: Store error: not implemented: This function should be "
       "overridden for implementations that support it"},
  };
  for (const auto& c : cases) {
    fresh();
    collection_->writable = c.writable;
    collection_->write_error = c.write_error;
    // Set so that the test can show that a failed call adds no warning.
    collection_->remove_warnings = {{"unseen", Value(0)}};
    auto op = make();
    feed(rows({R"({"_id":"a"})"}));
    run(*op);
    EXPECT_EQ(error_texts(), std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(output_->rows.empty()) << c.name;
    EXPECT_TRUE(output_->closed) << c.name;
    // A failure must also stop the input, not just close the output.
    EXPECT_TRUE(input_->is_stopped()) << c.name;
    EXPECT_TRUE(changed_ids().empty()) << c.name;
    EXPECT_TRUE(warnings().empty()) << c.name;
  }
}

TEST_F(RemoveTest, ARestartEmptiesTheRunWhereverItIsAsked) {
  struct Case {
    std::string name;
    std::deque<bool> gathering_resets;
    std::deque<SendOutcome> answers;
    std::vector<std::string> out;
    std::vector<std::string> second_run_asked;
  };
  // In the first case the answers false, true, false drop a and b, so only c reaches the store. In
  // the second the first row sent is answered with Reset after a, b and c were already removed, so
  // the store sees two calls while the output shows only d and the end of stream.
  const Case cases[] = {
      {"while gathering: only later ids are removed", {false, true, false}, {}, {R"({"_id":"c"})", "EOS"}, {}},
      {"while returning: no end of stream for that run",
       {},
       {SendOutcome::Reset},
       {R"({"_id":"d"})", "EOS"},
       {R"("d")"}},
  };
  for (const auto& c : cases) {
    fresh();
    auto op = make();
    asking_->reset_requests = c.gathering_resets;
    output_->answers = c.answers;
    // An empty second_run_asked marks the gathering case, which makes a single store call.
    const bool second_run = !c.second_run_asked.empty();
    // The last argument is false when another feed follows for the second run.
    feed(rows({R"({"_id":"a"})", R"({"_id":"b"})", R"({"_id":"c"})"}), true, !second_run);
    if (second_run) feed(rows({R"({"_id":"d"})"}));
    run(*op);
    EXPECT_EQ(render(output_->rows), c.out) << c.name;
    // Both kinds of restart are passed on to the input, once each.
    EXPECT_EQ(input_->resets(), 1) << c.name;
    if (second_run) {
      ASSERT_EQ(calls_->writes.removes.size(), 2u) << c.name;
      // Index 1 is the second run; index 0 is the call made before the restart was asked.
      EXPECT_EQ(render(calls_->writes.removes[1].first), c.second_run_asked) << c.name;
    } else {
      ASSERT_EQ(calls_->writes.removes.size(), 1u) << c.name;
      EXPECT_EQ(render(calls_->writes.removes[0].first), std::vector<std::string>{R"("c")"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelto::zql::execution::modification
