// The compiled expression tree.
//
// ScalarExpr is the executable form of every ZQL expression (filters, projections, ordering
// keys, INSERT and UPDATE values, permission predicates, index span bounds). The statement
// model builds it from the syntax tree once names are resolved; the evaluator walks the child
// list defined here; the planner compares, orders, hashes and de-duplicates expressions; EXPLAIN
// and the rebuilt text of remote queries print them.
//
// The node variants keep a fixed declaration order: it decides the total order and the hash,
// and printed forms cross the network, so neither may change.
//
// Structural rules shared by equality, order and hash: variant position first, then fields in
// declaration order; texts bytewise (a prefix first); lists element-wise (the shorter first when
// a prefix); an absent optional before a present one; false before true; literals by the ZQL
// collation (so the literals 1 and 1.0 are equal, and hash alike).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <variant>
#include <vector>

#include "types/ids/attachment_handle.h"
#include "types/value/value.h"
#include "types/value/value_ord.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/scalar_expr/box.h"
#include "zql_shared/scalar_expr/functions/func_name.h"

namespace zelto::zql_shared {

class ScalarExpr;
struct Aggregate;
struct AggregateHash;
struct AggregateAlike;
// The distinct aggregates of a query (aggregate.h).
using AggregateSet = std::unordered_set<Aggregate, AggregateHash, AggregateAlike>;

// The quantifier of an array search; declaration order is the order of expressions.
enum class ArraySearchOp : std::uint8_t { Any = 0, Every = 1, AnyAndEvery = 2 };
// "ANY", "EVERY", "ANY AND EVERY".
std::string_view array_search_op_text(ArraySearchOp op) noexcept;

// A sink for the structural hash: anything with update(span of bytes) can be fed through
// HashSinkOf.
class HashSink {
 public:
  virtual void update(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~HashSink() = default;
};
template <class H>
class HashSinkOf final : public HashSink {
 public:
  explicit HashSinkOf(H& h) : h_(h) {}
  void update(std::span<const std::uint8_t> bytes) override { h_.update(bytes); }

 private:
  H& h_;
};

// One step of a ValuePath: an array position computed by an expression, or a member name.
// ArrayIndex orders before ObjectField.
struct PathStep {
  struct ArrayIndex {
    Box<ScalarExpr> expr;
  };
  struct ObjectField {
    std::string name;
  };
  std::variant<ArrayIndex, ObjectField> step;

  static PathStep index(ScalarExpr e);
  static PathStep field(std::string name);
};

class ScalarExpr {
 public:
  using FuncName = functions::FuncName;

  // 0: the document id; alias names the source that qualifies it (empty when unqualified).
  struct GetDocumentId {
    std::string alias;
  };
  // 1: a variable bound by an array search or transform, else the member `name` of the source
  // named by `alias` (alias may be empty).
  struct BindingRef {
    std::string alias;
    std::string name;
  };
  // 2: the stored (sub)document at the path, materialised as a plain value.
  struct MaterializeCrdt {
    std::string collection;
    CrdtPath document_path;
    CrdtTypeDef crdt_type_def;
    OnUnknownType on_unknown_type = OnUnknownType::Register;
  };
  // 3: a constant.
  struct Literal {
    types::Value value;
  };
  // 4..7: the IS [NOT] MISSING / IS [NOT] NULL tests.
  struct IsMissing {
    Box<ScalarExpr> expr;
  };
  struct IsNotMissing {
    Box<ScalarExpr> expr;
  };
  struct IsNull {
    Box<ScalarExpr> expr;
  };
  struct IsNotNull {
    Box<ScalarExpr> expr;
  };
  // 8: member and array-position navigation from the value of `expr`.
  struct ValuePath {
    Box<ScalarExpr> expr;
    std::vector<PathStep> path;
  };
  // 9: one part of an attachment handle.
  struct AttachmentPath {
    Box<ScalarExpr> expr;
    types::AttachmentInnerPath inner_path;
  };
  // 10, 11.
  struct And {
    std::vector<ScalarExpr> list;
  };
  struct Or {
    std::vector<ScalarExpr> list;
  };
  // 12.
  struct Not {
    Box<ScalarExpr> expr;
  };
  // 13: membership in a written list.
  struct In {
    Box<ScalarExpr> expr;
    std::vector<ScalarExpr> list;
  };
  // 14: membership in the array value of an expression. Built through the constructor, which
  // decides the IN-list key once: the key under which a request may keep the array as a set
  // (0: never kept). Only arrays that cannot change from row to row get a key; an array read
  // from the row (x IN doc.tags) is evaluated per row. The key is derived from array_expr and
  // takes no part in equality, order or hash.
  class InExpr {
   public:
    InExpr(ScalarExpr expr, ScalarExpr array_expr);
    InExpr(const InExpr&) = default;
    InExpr(InExpr&&) noexcept = default;
    InExpr& operator=(const InExpr&) = default;
    InExpr& operator=(InExpr&&) noexcept = default;

    const ScalarExpr& expr() const noexcept { return *expr_; }
    const ScalarExpr& array_expr() const noexcept { return *array_expr_; }
    std::uint64_t list_key() const noexcept { return list_key_; }

   private:
    Box<ScalarExpr> expr_;
    Box<ScalarExpr> array_expr_;
    std::uint64_t list_key_ = 0;
  };
  // 15: a truth test applied as the function `func_name`.
  struct Is {
    Box<ScalarExpr> expr;
    FuncName func_name;
  };
  // 16: a comparison operator.
  struct Comparison {
    FuncName func_name;
    Box<ScalarExpr> lhs;
    Box<ScalarExpr> rhs;
  };
  // 17: a built-in function call.
  struct Function {
    FuncName func_name;
    std::vector<ScalarExpr> args;
  };
  // 18: a store-backed function call, evaluated asynchronously.
  struct AsyncFunction {
    FuncName func_name;
    std::vector<ScalarExpr> args;
  };
  // 19: LIKE, ILIKE and SIMILAR TO; the flags are Bool-valued expressions.
  struct Like {
    Box<ScalarExpr> expr;
    Box<ScalarExpr> pattern_expr;
    std::optional<Box<ScalarExpr>> escape_char;
    Box<ScalarExpr> case_insensitive;
    Box<ScalarExpr> similar;
  };
  // 20: the MISSING literal.
  struct Missing {
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  // 21: the value of one aggregate of the current group.
  struct Aggregate {
    Box<zql_shared::Aggregate> aggregate;
  };
  // 22: an object constructor: key1, value1, key2, value2, ...
  struct DynamicObjectLiteral {
    std::vector<ScalarExpr> list;
  };
  // 23: an array constructor.
  struct DynamicArrayLiteral {
    std::vector<ScalarExpr> list;
  };
  // 24: ANY / EVERY / ANY AND EVERY ... SATISFIES ... END.
  struct ArraySearch {
    ArraySearchOp op = ArraySearchOp::Any;
    std::optional<std::string> name;
    std::string var;
    bool nested = false;
    Box<ScalarExpr> expr;
    Box<ScalarExpr> condition;
  };
  // 25: ARRAY / OBJECT ... FOR ... END.
  struct ArrayObjectTransform {
    std::optional<Box<ScalarExpr>> n_expr;
    Box<ScalarExpr> v_expr;
    std::optional<std::string> index;
    std::string var;
    Box<ScalarExpr> source;
    std::optional<Box<ScalarExpr>> condition;
    bool nested = false;
  };
  // 26.
  struct Between {
    Box<ScalarExpr> expr;
    Box<ScalarExpr> low;
    Box<ScalarExpr> high;
  };
  // 27: CASE; with `simple` the WHEN values are compared with its value, else with TRUE.
  struct WhenThen {
    Box<ScalarExpr> when;
    Box<ScalarExpr> then;
  };
  struct Case {
    std::optional<Box<ScalarExpr>> simple;
    std::vector<WhenThen> when_then;
    std::optional<Box<ScalarExpr>> case_else;
  };

  // 28: a named argument of the statement, read from the request's arguments when evaluated, so
  // that one resolved statement and its plan serve every execution.
  struct Parameter {
    std::string name;
  };

  using Node = std::variant<GetDocumentId, BindingRef, MaterializeCrdt, Literal, IsMissing, IsNotMissing, IsNull,
                            IsNotNull, ValuePath, AttachmentPath, And, Or, Not, In, InExpr, Is, Comparison, Function,
                            AsyncFunction, Like, Missing, Aggregate, DynamicObjectLiteral, DynamicArrayLiteral,
                            ArraySearch, ArrayObjectTransform, Between, Case, Parameter>;

  template <class T>
  static constexpr bool is_node_alternative = []<std::size_t... I>(std::index_sequence<I...>) {
    return (std::is_same_v<T, std::variant_alternative_t<I, Node>> || ...);
  }(std::make_index_sequence<std::variant_size_v<Node>>());

  // MISSING.
  ScalarExpr();
  template <class T>
    requires is_node_alternative<std::remove_cvref_t<T>>
  ScalarExpr(T&& node) : node_(std::forward<T>(node)) {}
  ScalarExpr(const ScalarExpr&);
  ScalarExpr(ScalarExpr&&) noexcept;
  ScalarExpr& operator=(const ScalarExpr&);
  ScalarExpr& operator=(ScalarExpr&&) noexcept;
  ~ScalarExpr();

  // ---- Shorthands ----
  static ScalarExpr literal(types::Value v);
  // A path of undeclared fields of the current document, outer first (read by the most recent
  // variant of fields without a declared type).
  static ScalarExpr field(std::vector<std::string> names);
  // A typed path of the current document under no declarations.
  static ScalarExpr field_path(CrdtPath path, OnUnknownType rule = OnUnknownType::LatestVariant);
  // `lhs op rhs` for op one of "=", "<>", "<", "<=", ">", ">=" (or any operator key).
  static ScalarExpr comparison(std::string_view op, ScalarExpr lhs, ScalarExpr rhs);
  static ScalarExpr comparison(types::ComparisonOp op, ScalarExpr lhs, ScalarExpr rhs);

  const Node& node() const noexcept { return node_; }
  Node& node() noexcept { return node_; }
  std::size_t index() const noexcept { return node_.index(); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&node_);
  }

  // The sub-expressions the evaluator evaluates before the node itself, in evaluation order.
  std::vector<const ScalarExpr*> get_children() const;

  // The literal's value (consumes the expression); nothing for any other node.
  std::optional<types::Value> as_literal() &&;
  // A copy of the literal's value; for any other node its printed form as a String.
  types::Value as_value() const;

  // Collects the distinct aggregates of the expression into `set`; whether it holds any.
  bool extract_aggregates_to(AggregateSet& set) const;

  // The ZQL text: identifiers in backticks (embedded backticks doubled), literals as compact
  // JSON.
  void print(std::string& out) const;
  std::string to_string() const;

  // Feeds the structural hash.
  void hash_into(HashSink& sink) const;
  // The structural hash through SipHash-1-3 with zero keys: the same in every process.
  std::uint64_t stable_hash() const;

  friend std::strong_ordering compare(const ScalarExpr& a, const ScalarExpr& b);
  friend std::strong_ordering operator<=>(const ScalarExpr& a, const ScalarExpr& b) { return compare(a, b); }
  friend bool operator==(const ScalarExpr& a, const ScalarExpr& b) { return compare(a, b) == 0; }

 private:
  Node node_;
};

// Whether the expression gives the same value for every row of a request: it reads nothing of
// the row (no document, binding, aggregate or store access) and calls only deterministic
// functions. A parameter is constant: one request binds it once.
bool is_request_constant(const ScalarExpr& e);

// A name in backticks, embedded backticks doubled.
void print_identifier(std::string& out, std::string_view name);

std::ostream& operator<<(std::ostream& os, const ScalarExpr& e);

}  // namespace zelto::zql_shared

template <>
struct std::hash<zelto::zql_shared::ScalarExpr> {
  std::size_t operator()(const zelto::zql_shared::ScalarExpr& e) const { return e.stable_hash(); }
};


// Aggregate nodes own an Aggregate, which must be complete wherever nodes are built or dropped.
#include "zql_shared/scalar_expr/aggregate.h"
