/*
 * Runs the projection operator over hand-built expression trees and checks the rows it sends. A
 * test queues rows and an end of stream on the fixture's input, lets the operator drain them, then
 * compares the content, part order and document id of what reached the output. Failures and
 * deliveries are read back from the request's profile, which is found by the operator id that the
 * test node carries. Runs within one test share that request, so their counts add up.
 */
#include "zql/execution/relational/streaming/projection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "zql/request/request.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/projection.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;
using SE = zql_shared::ScalarExpr;

// The node and the profile lookup must use the same id, or the counts would be read from another
// operator's profile.
constexpr std::uint64_t kProjectionId = 11;

value::Item projection_row(const std::string& json) { return execution::testing::row_from_json(json); }
// The parse result is dereferenced unchecked, so the text must be valid JSON.
Value object(const std::string& json) { return *Value::from_json_str(json); }

// Reads one top-level field of the row. A name the row lacks evaluates to missing rather than to a
// failure, and the cases with "nothing" and "none" depend on that.
SE member(const std::string& name) {
  return SE::MaterializeCrdt{"", {{name, std::nullopt}}, {}, zql_shared::OnUnknownType::Register};
}
// NOT of a non-boolean fails to evaluate.
SE failing() { return SE(SE::Not{SE::literal(Value("x"))}); }

// An empty alias makes the element a wildcard: the members of its object are merged into the
// result instead of being stored under one name.
plan::AsyncBinding bind(SE expr, std::string alias) { return plan::AsyncBinding{std::move(expr), std::move(alias)}; }

// `nested` picks the form of the output: false makes the projected object the row, true keeps the
// received row and adds the projection as one more part.
std::shared_ptr<const plan::projection::ProjectionOperator> projection_node(std::vector<plan::AsyncBinding> bindings,
                                                                             bool nested = false) {
  auto node = std::make_shared<plan::projection::ProjectionOperator>();
  node->id = kProjectionId;
  node->projections = std::move(bindings);
  node->keep_input = nested;
  return node;
}

// The names of a row's parts, in row order.
std::vector<std::string> part_names(const value::Item& item) {
  std::vector<std::string> out;
  // Nothing is sorted here, so comparing the result also checks the order in which the row holds
  // its parts.
  for (const auto& [name, part] : item.parts()) out.push_back(name);
  return out;
}

class ProjectionTest : public execution::testing::OperatorFixture {
 protected:
  // Runs one projection over the rows and an end of stream; the rows it sent, end of stream included.
  std::vector<value::Item> project(std::vector<plan::AsyncBinding> bindings, std::vector<value::Item> rows,
                                   bool nested = false) {
    // A new operator is wired on each call, so one test can call this repeatedly and get back just
    // the rows of the latest run.
    op_ = wire<ProjectionOperator>(projection_node(std::move(bindings), nested));
    for (auto& r : rows) input_->push_row(std::move(r));
    // Callers must expect one row more than they passed in, since the end of stream comes back as
    // the last one.
    input_->push_row(value::Item::new_eos());
    // Without the end the operator would go on waiting for another run; with it the loop finds no
    // next row and finishes.
    input_->end();
    run(*op_);
    EXPECT_TRUE(output_->errors.empty());
    EXPECT_TRUE(output_->closed);
    return output_->rows;
  }

  // This name hides the fixture's own profile(id), so the call below needs the qualifier to
  // compile.
  request::OpProfileData& profile() { return OperatorFixture::profile(kProjectionId); }

  std::unique_ptr<ProjectionOperator> op_;
};

// Elements apply in list order and the last binding of a name decides it. For example, the
// wildcard of "o" gives a=10 and c=30, then binding "c" to a missing value takes c away and leaves
// {"a":10}. A failed element just adds nothing. Parts come out in byte order of their names, hence
// f1, f10, f2.
TEST_F(ProjectionTest, FlatRowsHoldTheProjectedObjectInNameOrder) {
  struct Case {
    std::string name;
    std::vector<plan::AsyncBinding> bindings;
    std::string want;
  };
  // The received row: {"a": 1, "b": 2, "o": {"a": 10, "c": 30}, "s": "str"}.
  const Case cases[] = {
      {"aliases in name order", {bind(member("b"), "y"), bind(member("a"), "x")}, R"({"x":1,"y":2})"},
      {"missing adds nothing", {bind(member("a"), "x"), bind(member("nothing"), "z")}, R"({"x":1})"},
      {"missing removes a wildcard's field", {bind(member("o"), ""), bind(member("nothing"), "c")}, R"({"a":10})"},
      {"wildcard merges an object", {bind(member("o"), "")}, R"({"a":10,"c":30})"},
      {"later named binding replaces a merged field", {bind(member("o"), ""), bind(member("b"), "a")},
       R"({"a":2,"c":30})"},
      {"later wildcard replaces a named binding", {bind(member("b"), "a"), bind(member("o"), "")},
       R"({"a":10,"c":30})"},
      {"wildcard of a number", {bind(member("a"), "")}, "{}"},
      {"wildcard of a string", {bind(member("s"), "")}, "{}"},
      {"wildcard of missing", {bind(member("nothing"), "")}, "{}"},
      {"all missing", {bind(member("nothing"), "x"), bind(member("none"), "y")}, "{}"},
      {"failed element", {bind(member("a"), "x"), bind(failing(), "y")}, R"({"x":1})"},
      // A name ends as its last binding left it, whatever came before.
      {"set again after a removal", {bind(member("b"), "x"), bind(member("nothing"), "x"), bind(member("a"), "x")},
       R"({"x":1})"},
      {"removed after two sets",
       {bind(member("b"), "x"), bind(member("a"), "x"), bind(member("nothing"), "x"), bind(member("s"), "y")},
       R"({"y":"str"})"},
      {"aliases out of byte order", {bind(member("a"), "f10"), bind(member("b"), "f2"), bind(member("s"), "f1")},
       R"({"f1":"str","f10":1,"f2":2})"},
  };
  for (const auto& c : cases) {
    auto input = projection_row(R"({"a":1,"b":2,"o":{"a":10,"c":30},"s":"str"})");
    // No case projects an "_id", so the id read here must still be on the row that was sent.
    const auto id = input.id();
    auto sent = project(c.bindings, {input});
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(Value(sent[0].to_value_object()), object(c.want)) << c.name;
    EXPECT_EQ(sent[0].id(), id) << c.name;
    std::vector<std::string> names;
    // The parsed object is held in a local because the loop walks its inside, which must outlive
    // the loop.
    const Value want = object(c.want);
    for (const auto& [k, v] : want.object_ref()) names.push_back(k);
    EXPECT_EQ(part_names(sent[0]), names) << c.name;
    EXPECT_TRUE(sent[1].is_eos()) << c.name;
  }
}

// The projected "k1" has two uses: it becomes the document id and also stays visible as a field.
TEST_F(ProjectionTest, FlatRowsTakeTheirIdFromAProjectedId) {
  auto sent = project({bind(member("_id"), "_id"), bind(member("a"), "a")}, {projection_row(R"({"_id":"k1","a":1})")});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id_as_value(), Value("k1"));
  EXPECT_EQ(Value(sent[0].to_value_object()), object(R"({"_id":"k1","a":1})"));

  // An "_id" that cannot be a document id gives a fresh id, which the row then shows.
  auto input = projection_row(R"({"a":1})");
  // Kept for the inequality below, which shows that the received id is not used as a fallback when
  // the projected one is unusable.
  const auto received = input.id();
  sent = project({bind(SE::literal(Value(1.5)), "_id")}, {input});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].id(), received);
  EXPECT_TRUE(sent[0].id_as_value().if_string());
  // The field no longer holds the projected 1.5: it has to agree with the id the row was given.
  EXPECT_EQ(sent[0].field_as_value("_id"), sent[0].id_as_value());
}

// With the input kept, a projected "_id" is plain data inside the projection and leaves the row's
// identity alone. A projection whose elements are all missing still adds its part, as an empty
// object, so a later reader finds it on the row.
TEST_F(ProjectionTest, NestedRowsKeepTheReceivedRowAndAddTheProjection) {
  struct Case {
    std::string name;
    std::vector<plan::AsyncBinding> bindings;
    std::string want;
  };
  const Case cases[] = {
      {"projected id stays inside", {bind(SE::literal(Value("other")), "_id"), bind(member("a"), "x")},
       R"({"_id":"other","x":1})"},
      {"all missing", {bind(member("nothing"), "x")}, "{}"},
  };
  for (const auto& c : cases) {
    auto input = projection_row(R"({"_id":"k1","a":1})");
    auto sent = project(c.bindings, {input}, true);
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].id(), input.id()) << c.name;
    // The projection part comes last although "$" sorts before "_" and "a" in byte order: it is
    // appended, not sorted in.
    EXPECT_EQ(part_names(sent[0]), (std::vector<std::string>{"_id", "a", "$$(projection)$$"})) << c.name;
    EXPECT_EQ(sent[0].field_as_value("a"), Value(1)) << c.name;
    EXPECT_EQ(sent[0].field_as_value("$$(projection)$$"), object(c.want)) << c.name;
  }
}

// Both passes run under the same request, so the counts accumulate while the warning appears once.
TEST_F(ProjectionTest, FailedElementsAreCountedAndLoggedOncePerRequest) {
  for (int pass = 0; pass < 2; ++pass) {
    auto sent = project({bind(failing(), "x"), bind(member("a"), "a")}, {projection_row(R"({"a":1})"), projection_row(R"({"a":2})")});
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Value(sent[1].to_value_object()), object(R"({"a":2})"));
  }
  // Two passes of two rows with one failing element each: 2 * 2 * 1 = 4.
  EXPECT_EQ(profile().evaluation_errors.load(), 4u);
  // A failed element does not hold its row back, so all four rows are delivered; the two ends of
  // stream are not counted.
  EXPECT_EQ(profile().documents_out.load(), 4u);
  EXPECT_EQ(logged("projection element failed to evaluate; the field is left out"), 1u);
}

TEST_F(ProjectionTest, EndOfStreamPassesUncountedAndTheNextRunFollows) {
  // Wired by hand because project() adds a single end of stream after the last row, and this test
  // needs one between two rows.
  auto op = wire<ProjectionOperator>(projection_node({bind(member("a"), "a")}));
  input_->push_row(projection_row(R"({"a":1})"));
  input_->push_row(value::Item::new_eos());
  input_->push_row(projection_row(R"({"a":2})"));
  input_->push_row(value::Item::new_eos());
  input_->end();
  rt_.block_on(op->execute(context_));
  ASSERT_EQ(output_->rows.size(), 4u);
  EXPECT_TRUE(output_->rows[1].is_eos());
  EXPECT_EQ(output_->rows[2].field_as_value("a"), Value(2));
  EXPECT_TRUE(output_->rows[3].is_eos());
  // The output is reset once per forwarded end of stream, which is what lets the second run send
  // again.
  EXPECT_EQ(output_->resets, 2);
  EXPECT_EQ(profile().documents_out.load(), 2u);
  EXPECT_TRUE(output_->errors.empty());
}

TEST_F(ProjectionTest, BuiltForItsPlanKind) {
  OperatorParts parts;
  // An empty projection list is enough, since the operator is built but never run.
  parts.node = projection_node({});
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  // The built operator lives until the end of this expression, so its type has to be tested in
  // place.
  EXPECT_TRUE(dynamic_cast<ProjectionOperator*>(build_relational_operator(parts).get()));
}

}  // namespace
}  // namespace zelto::zql::execution::relational
