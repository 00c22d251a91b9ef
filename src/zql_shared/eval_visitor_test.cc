#include "zql_shared/eval_visitor.h"

#include <gtest/gtest.h>

namespace zelto::zql_shared {
namespace {

using types::EvalValue;
using types::Value;

// A plain object as the evaluated document: a path reads members, MISSING when absent.
class PlainDocument final : public EvalDocument<EvalError> {
 public:
  explicit PlainDocument(Value v) : v_(std::move(v)) {}
  std::expected<EvalValue<Value>, EvalError> get_document_id() const override { return EvalValue<Value>(Value("id")); }
  std::expected<EvalValue<Value>, EvalError> materialize_crdt_path(std::span<const CrdtPathSegment> path, CrdtMapRef,
                                                                   OnUnknownType) const override {
    if (!path.empty() && path.front().key == "boom") return std::unexpected(EvalError::internal_no_document("boom"));
    std::vector<std::string> keys;
    for (const auto& s : path) keys.push_back(s.key);
    auto r = v_.materialize_crdt_path(keys);
    return r ? EvalValue<Value>(std::move(*r)) : EvalValue<Value>::missing();
  }

 private:
  Value v_;
};

TEST(EvalVisitorTest, LiteralsFieldsAndComparisons) {
  const PlainDocument doc(Value(Value::Object{{"a", Value(Value::Object{{"b", Value(2)}})}, {"n", Value()}}));
  using types::ComparisonOp;
  struct Case {
    ScalarExpr expr;
    EvalValue<Value> want;
  };
  const Case cases[] = {
      {ScalarExpr::literal(Value("x")), Value("x")},
      {ScalarExpr::field({"a", "b"}), Value(2)},
      {ScalarExpr::field({"a", "c"}), EvalValue<Value>::missing()},
      {ScalarExpr::comparison(ComparisonOp::Eq, ScalarExpr::field({"a", "b"}), ScalarExpr::literal(Value::f64(2.0))),
       Value(true)},
      {ScalarExpr::comparison(ComparisonOp::Lt, ScalarExpr::field({"a", "b"}), ScalarExpr::literal(Value(1))),
       Value(false)},
      // MISSING wins over Null; Null over a comparison.
      {ScalarExpr::comparison(ComparisonOp::Eq, ScalarExpr::field({"zz"}), ScalarExpr::field({"n"})),
       EvalValue<Value>::missing()},
      {ScalarExpr::comparison(ComparisonOp::Eq, ScalarExpr::field({"n"}), ScalarExpr::literal(Value(1))), Value()},
  };
  for (const auto& c : cases) {
    EvalVisitor<EvalError> v(doc);
    ASSERT_TRUE(v.visit(c.expr).has_value());
    ASSERT_EQ(v.stack().size(), 1u);
    EXPECT_EQ(v.pop(), c.want);
  }
}

TEST(EvalVisitorTest, DocumentErrorsPassThroughAndLeaveTheStack) {
  const PlainDocument doc(Value::object());
  EvalVisitor<EvalError> v(doc);
  const Value one_value = Value::u64(1);
  const auto one = ScalarExpr::literal(one_value);
  const auto boom = ScalarExpr::field({"boom"});
  const auto cmp = ScalarExpr::comparison(types::ComparisonOp::Eq, one, boom);
  ASSERT_TRUE(v.visit(one).has_value());
  auto r = v.visit(cmp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), EvalErrorKind::InternalNoDocument);
  EXPECT_EQ(v.stack().size(), 1u);
}

}  // namespace
}  // namespace zelto::zql_shared
