// Compiled expressions.
//
// ScalarExpr is the executable form of a ZQL expression. It holds the node kinds that stored
// documents are evaluated with so far: a literal value, a field path into the evaluated
// document, and a comparison of two expressions. The expression compiler adds the other kinds
// (functions, arithmetic, logic, parameters, ...) as alternatives of the node variant; the
// evaluator (eval_visitor.h) then learns each of them.
//
// A query filter hands over expressions of two languages: of the older query language (a
// node of that language's expression tree) or of ZQL. QueryExpr holds either, shared and
// immutable, and says which; QueryExprPair is the (optional condition, main expression) pair
// that stored-document evaluation receives.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "types/value/value.h"
#include "types/value/value_ord.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::ql {
struct Ast;
}

namespace zelto::zql_shared {

class ScalarExpr {
 public:
  // A constant.
  struct Literal {
    types::Value value;
  };
  // The evaluated document's value at a typed path (materialised; MISSING when absent). An
  // empty path is the whole document.
  struct Field {
    CrdtPath path;
  };
  // `lhs op rhs` with the query language's three-valued comparison: MISSING when an operand
  // is MISSING, Null when one is Null or the operands are not comparable, else a Boolean.
  struct Compare {
    types::ComparisonOp op = types::ComparisonOp::Eq;
    std::shared_ptr<const ScalarExpr> lhs, rhs;
  };
  using Node = std::variant<Literal, Field, Compare>;

  // The literal Null.
  ScalarExpr() = default;
  explicit ScalarExpr(Node n) : node_(std::move(n)) {}

  static std::shared_ptr<const ScalarExpr> literal(types::Value v);
  // A path of undeclared fields, outer first.
  static std::shared_ptr<const ScalarExpr> field(std::vector<std::string> names);
  static std::shared_ptr<const ScalarExpr> field_path(CrdtPath path);
  static std::shared_ptr<const ScalarExpr> compare(types::ComparisonOp op, std::shared_ptr<const ScalarExpr> lhs,
                                                   std::shared_ptr<const ScalarExpr> rhs);

  const Node& node() const noexcept { return node_; }

 private:
  Node node_;
};

class QueryExpr {
 public:
  // Both payloads are required (non-null).
  static QueryExpr old_builder_query(std::shared_ptr<const ql::Ast> node);
  static QueryExpr zql(std::shared_ptr<const ScalarExpr> expr);

  // The language whose rules apply: OldBuilderQuery or Zql.
  types::QlKind language() const noexcept { return zql_ ? types::QlKind::Zql : types::QlKind::OldBuilderQuery; }
  bool is_zql() const noexcept { return zql_ != nullptr; }
  // The payload of the expression's own language; null for the other one.
  const ql::Ast* old_builder_query_node() const noexcept { return old_.get(); }
  const ScalarExpr* zql_expr() const noexcept { return zql_.get(); }

 private:
  QueryExpr() = default;
  std::shared_ptr<const ql::Ast> old_;
  std::shared_ptr<const ScalarExpr> zql_;
};

struct QueryExprPair {
  std::optional<QueryExpr> condition;
  QueryExpr main;
};

}  // namespace zelto::zql_shared
