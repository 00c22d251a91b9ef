#include "zql/execution/relational/streaming/distinct.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_hash.h"
#include "zql/request/request.h"
#include "zql/execution/relational/streaming/projection.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/testing/fake_exchange.h"
#include "zql/execution/testing/operator_fixture.h"
#include "zql/plan/relational/distinct.h"

namespace zelto::zql::execution::relational {
namespace {

using exchange::SendOutcome;
using execution::testing::FakeReceiver;
using execution::testing::FakeSender;
using types::Value;

constexpr std::uint64_t kDistinctId = 12;

// A row from a JSON object; "p" names a projected object to keep in it, "-" none.
value::Item distinct_row(const std::string& json, const std::string& projected = "-") {
  auto item = execution::testing::row_from_json(json);
  if (projected != "-") item.set_value(std::string(kProjectionField), *Value::from_json_str(projected));
  return item;
}

std::shared_ptr<const plan::distinct::DistinctOperator> distinct_node() {
  auto node = std::make_shared<plan::distinct::DistinctOperator>();
  node->id = kDistinctId;
  return node;
}

// The "n" member of every row sent, -1 for an end of stream.
std::vector<int> numbers(const std::vector<value::Item>& rows) {
  std::vector<int> out;
  for (const auto& r : rows) {
    auto n = r.is_eos() ? std::nullopt : r.field_as_value("n");
    out.push_back(r.is_eos() ? -1 : (n && n->if_u64() ? static_cast<int>(*n->if_u64()) : -2));
  }
  return out;
}

class DistinctTest : public execution::testing::OperatorFixture {
 protected:
  std::vector<int> run(std::vector<value::Item> rows, std::vector<SendOutcome> answers = {}) {
    // Kept alive after the run: it owns the fake ends the checks read.
    op_ = wire<DistinctOperator>(distinct_node());
    output_->answers.assign(answers.begin(), answers.end());
    for (auto& r : rows) input_->push_row(std::move(r));
    input_->end();
    OperatorFixture::run(*op_);
    EXPECT_TRUE(output_->errors.empty());
    return numbers(output_->rows);
  }

  request::OpProfileData& profile() { return OperatorFixture::profile(kDistinctId); }

  std::unique_ptr<DistinctOperator> op_;
};

TEST_F(DistinctTest, PassesTheFirstRowOfEachDistinctValue) {
  struct Case {
    std::string name;
    std::vector<value::Item> rows;
    std::vector<int> want;
  };
  const auto eos = value::Item::new_eos();
  const Case cases[] = {
      {"equal projections of different documents",
       {distinct_row(R"({"_id":"a","n":1})", R"({"x":1})"), distinct_row(R"({"_id":"b","n":2})", R"({"x":1})"),
        distinct_row(R"({"_id":"c","n":3})", R"({"x":2})"), eos},
       {1, 3, -1}},
      {"projections equal under the value order", {distinct_row(R"({"n":1})", R"({"x":[1,2]})"), distinct_row(R"({"n":2})", R"({"x":[1,2]})"), eos},
       {1, -1}},
      {"whole row against an equal projected object",
       {distinct_row(R"({"_id":"a","n":1})", R"({"_id":"a","n":1})"), distinct_row(R"({"_id":"a","n":1})"), eos},
       {1, 1, -1}},
      {"same document and fields", {distinct_row(R"({"_id":"a","n":1})"), distinct_row(R"({"_id":"a","n":1})"), eos}, {1, -1}},
      {"same fields of two documents", {distinct_row(R"({"_id":"a","n":1})"), distinct_row(R"({"_id":"b","n":1})"), eos}, {1, 1, -1}},
      {"a projection that is no object compares the whole row",
       {distinct_row(R"({"_id":"a","n":1})", "5"), distinct_row(R"({"_id":"b","n":2})", "5"), distinct_row(R"({"_id":"a","n":1})", "5"), eos},
       {1, 2, -1}},
      {"empty input", {eos}, {-1}},
      {"a second run starts afresh",
       {distinct_row(R"({"n":1})", R"({"x":1})"), eos, distinct_row(R"({"n":2})", R"({"x":1})"), distinct_row(R"({"n":3})", R"({"x":1})"), eos},
       {1, -1, 2, -1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.rows), c.want) << c.name;
  }
}

TEST_F(DistinctTest, CountsOnlyDeliveredRowsAndForgetsOnReset) {
  // The consumer asks for a reset on the second row (which it does not keep): the rows seen
  // before it are forgotten, so the third row, equal to the first, is passed again.
  auto sent = run({distinct_row(R"({"n":1})", R"({"x":1})"), distinct_row(R"({"n":2})", R"({"x":2})"), distinct_row(R"({"n":3})", R"({"x":1})"),
                   distinct_row(R"({"n":4})", R"({"x":1})"), value::Item::new_eos()},
                  {SendOutcome::Delivered, SendOutcome::Reset});
  EXPECT_EQ(sent, (std::vector<int>{1, 3, -1}));
  EXPECT_EQ(input_->resets(), 1);
  EXPECT_EQ(profile().documents_in.load(), 4u);
  EXPECT_EQ(profile().documents_out.load(), 2u);
}

TEST_F(DistinctTest, HashOfAProjectedObjectIsTheXxh3OfItsStableStream) {
  const Value v = *Value::from_json_str(R"({"a":[1,"x"],"b":null})");
  EXPECT_EQ(distinct::hash_value_ord(v), types::stable_hash_xxh3_64(v));
  // The variant is part of the stream.
  EXPECT_NE(distinct::hash_value_ord(Value(std::uint64_t{1})), distinct::hash_value_ord(Value(1.0)));
}

TEST_F(DistinctTest, BuiltForItsPlanKind) {
  OperatorParts parts;
  parts.node = distinct_node();
  parts.output = std::make_unique<FakeSender>();
  parts.input = std::make_unique<FakeReceiver>();
  EXPECT_TRUE(dynamic_cast<DistinctOperator*>(build_relational_operator(parts).get()));
}

}  // namespace
}  // namespace zelto::zql::execution::relational
