// The expression syntax tree of ZQL: `Expr` with its 53 variants, the enumerations and auxiliary
// nodes expressions use, and the function-call nodes (calls, windows, LISTAGG, ARRAY_AGG and the
// ORDER BY item). Expressions and queries own each other, so this header always brings the
// statement nodes (query.h) along.
//
// Every node is a plain value: it owns its children, copies deeply and compares structurally.
// Owned children go through Box; an optional child is std::optional<Box<...>>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zql_shared/ast/box.h"
#include "zql_shared/ast/ident.h"

namespace zelto::zql_shared::ast {

struct Expr;
struct Query;

// ---------------------------------------------------------------------------------------------
// Enumerations. Numbered from 0 in this order; each prints as its written form.

enum class BinaryOperator : std::uint8_t {
  Plus, Minus, Multiply, Divide, Modulo, StringConcat, Gt, Lt, GtEq, LtEq, Eq, NotEq, And, Or,
};
enum class UnaryOperator : std::uint8_t {
  Plus, Minus, Not, PGBitwiseNot, PGSquareRoot, PGCubeRoot, PGPostfixFactorial, PGPrefixFactorial, PGAbs,
};
enum class IsOperator : std::uint8_t { IsFalse, IsNotFalse, IsTrue, IsNotTrue };
enum class JsonOperator : std::uint8_t {
  Arrow, LongArrow, HashArrow, HashLongArrow, Colon, AtArrow, ArrowAt, HashMinus, AtQuestion, AtAt,
};
enum class ArraySearchOp : std::uint8_t { Any, Every, AnyAndEvery };
enum class DataType : std::uint8_t { Boolean, Float, Integer, String, Array, Object, Binary };
enum class TrimWhereField : std::uint8_t { Both, Leading, Trailing };
enum class SearchModifier : std::uint8_t {
  InNaturalLanguageMode, InNaturalLanguageModeWithQueryExpansion, InBooleanMode, WithQueryExpansion,
};
enum class WindowFrameUnits : std::uint8_t { Rows, Range, Groups };

std::string_view as_str(BinaryOperator op) noexcept;
std::string_view as_str(UnaryOperator op) noexcept;
std::string_view as_str(IsOperator op) noexcept;
std::string_view as_str(JsonOperator op) noexcept;
std::string_view as_str(ArraySearchOp op) noexcept;
std::string_view as_str(DataType t) noexcept;
std::string_view as_str(TrimWhereField w) noexcept;
std::string_view as_str(SearchModifier m) noexcept;
std::string_view as_str(WindowFrameUnits u) noexcept;

// The operator whose written form is exactly `text` (byte for byte: "AND", not "and"; "<>",
// not "!=").
std::optional<BinaryOperator> binary_operator_try_from(std::string_view text) noexcept;

// The lower-case name of the value type a data type means ("boolean", "float", ...).
std::string value_type(DataType t);

// ---------------------------------------------------------------------------------------------
// Function-call nodes.

// One ORDER BY item: `asc` true for ASC, false for DESC, absent when neither was written.
struct OrderByExpr {
  Box<Expr> expr;
  std::optional<bool> asc;
  friend bool operator==(const OrderByExpr&, const OrderByExpr&) = default;
};

// The value of a function argument.
struct FunctionArgExpr {
  struct Expr {
    Box<ast::Expr> expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct QualifiedWildcard {  // qualifier.*
    Box<ast::Expr> expr;
    friend bool operator==(const QualifiedWildcard&, const QualifiedWildcard&) = default;
  };
  struct Wildcard {  // *
    friend bool operator==(const Wildcard&, const Wildcard&) = default;
  };
  using Node = std::variant<Expr, QualifiedWildcard, Wildcard>;
  Node node;

  FunctionArgExpr() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  FunctionArgExpr(A&& a) : node(std::forward<A>(a)) {}
  FunctionArgExpr(ast::Expr e);

  friend bool operator==(const FunctionArgExpr&, const FunctionArgExpr&) = default;
};

struct FunctionArg {
  struct Named {  // name => arg
    Ident name;
    FunctionArgExpr arg;
    friend bool operator==(const Named&, const Named&) = default;
  };
  struct Unnamed {
    FunctionArgExpr arg;
    friend bool operator==(const Unnamed&, const Unnamed&) = default;
  };
  using Node = std::variant<Named, Unnamed>;
  Node node;

  FunctionArg() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  FunctionArg(A&& a) : node(std::forward<A>(a)) {}
  // An unnamed argument holding the expression or argument value.
  FunctionArg(Expr e);
  FunctionArg(FunctionArgExpr a);

  friend bool operator==(const FunctionArg&, const FunctionArg&) = default;
};

// A window frame bound; an absent expression means UNBOUNDED.
struct WindowFrameBound {
  struct CurrentRow {
    friend bool operator==(const CurrentRow&, const CurrentRow&) = default;
  };
  struct Preceding {
    std::optional<Box<Expr>> expr;
    friend bool operator==(const Preceding&, const Preceding&) = default;
  };
  struct Following {
    std::optional<Box<Expr>> expr;
    friend bool operator==(const Following&, const Following&) = default;
  };
  using Node = std::variant<CurrentRow, Preceding, Following>;
  Node node;

  WindowFrameBound() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  WindowFrameBound(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const WindowFrameBound&, const WindowFrameBound&) = default;
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start_bound;
  std::optional<WindowFrameBound> end_bound;  // present when written BETWEEN ... AND ...
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// The text inside OVER (...).
struct WindowSpec {
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> window_frame;
  friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

struct Function {
  ObjectName name;
  std::vector<FunctionArg> args;
  std::optional<WindowSpec> over;
  bool distinct = false;
  // Prints as the name alone, without parentheses, arguments or window.
  bool special = false;
  friend bool operator==(const Function&, const Function&) = default;
};

struct ListAggOnOverflow {
  struct Error {
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Truncate {
    std::optional<Box<Expr>> filler;
    bool with_count = false;
    friend bool operator==(const Truncate&, const Truncate&) = default;
  };
  using Node = std::variant<Error, Truncate>;
  Node node;

  ListAggOnOverflow() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  ListAggOnOverflow(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const ListAggOnOverflow&, const ListAggOnOverflow&) = default;
};

struct ListAgg {
  bool distinct = false;
  Box<Expr> expr;
  std::optional<Box<Expr>> separator;
  std::optional<ListAggOnOverflow> on_overflow;
  std::vector<OrderByExpr> within_group;  // empty without WITHIN GROUP
  friend bool operator==(const ListAgg&, const ListAgg&) = default;
};

struct ArrayAgg {
  bool distinct = false;
  Box<Expr> expr;
  std::optional<Box<OrderByExpr>> order_by;
  std::optional<Box<Expr>> limit;
  // The ordering was written WITHIN GROUP (ORDER BY ...) after the parentheses.
  bool within_group = false;
  friend bool operator==(const ArrayAgg&, const ArrayAgg&) = default;
};

// ---------------------------------------------------------------------------------------------
// Auxiliary expression nodes.

// One step of a path: [index] or .field.
struct PathComponent {
  struct Element {
    Box<Expr> expr;
    friend bool operator==(const Element&, const Element&) = default;
  };
  struct Field {
    Ident ident;
    friend bool operator==(const Field&, const Field&) = default;
  };
  using Node = std::variant<Element, Field>;
  Node node;

  PathComponent() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  PathComponent(A&& a) : node(std::forward<A>(a)) {}

  static PathComponent field(std::string_view name);
  static PathComponent element(Expr index);

  friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// One member of an object literal.
struct KeyValuePair {
  Box<Expr> key;
  Box<Expr> value;
  friend bool operator==(const KeyValuePair&, const KeyValuePair&) = default;
};

// The array literal's payload.
struct Array {
  std::vector<Expr> elements;
  friend bool operator==(const Array&, const Array&) = default;
};

// The object literal's payload, members in source order.
struct Object {
  std::vector<KeyValuePair> members;
  friend bool operator==(const Object&, const Object&) = default;
};

// ---------------------------------------------------------------------------------------------
// The expression.

struct Expr {
  // Variants with the same fields share one shape; the tag keeps them distinct types.
  template <class Tag>
  struct Operand {  // one expression
    Box<Expr> expr;
    friend bool operator==(const Operand&, const Operand&) = default;
  };
  template <class Tag>
  struct Operands {  // two expressions
    Box<Expr> left;
    Box<Expr> right;
    friend bool operator==(const Operands&, const Operands&) = default;
  };
  template <class Tag>
  struct InArray {
    Box<Expr> expr;
    Box<Expr> array_expr;
    bool negated = false;
    friend bool operator==(const InArray&, const InArray&) = default;
  };
  // LIKE, ILIKE and SIMILAR TO; `escape_char` is the one ESCAPE character, absent without ESCAPE.
  template <class Tag>
  struct Match {
    bool negated = false;
    Box<Expr> expr;
    Box<Expr> pattern;
    std::optional<char32_t> escape_char;
    friend bool operator==(const Match&, const Match&) = default;
  };
  template <class Tag>
  struct CastTo {
    Box<Expr> expr;
    DataType data_type = DataType::String;
    friend bool operator==(const CastTo&, const CastTo&) = default;
  };
  template <class Tag>
  struct QueryOf {
    Box<Query> query;
    friend bool operator==(const QueryOf&, const QueryOf&) = default;
  };
  template <class Tag>
  struct Sets {
    std::vector<std::vector<Expr>> sets;
    friend bool operator==(const Sets&, const Sets&) = default;
  };

  // Variant payloads, in variant order. Identifier (an Ident), Value, Function, ListAgg,
  // ArrayAgg, Array and Object hold the node types declared above.
  struct Path {
    Box<Expr> expr;
    std::vector<PathComponent> components;
    friend bool operator==(const Path&, const Path&) = default;
  };
  struct DynamicPath {  // path.[field]
    Box<Expr> path;
    Box<Expr> field;
    friend bool operator==(const DynamicPath&, const DynamicPath&) = default;
  };
  using WildcardPath = Operand<struct WildcardPathTag>;  // expr.*
  struct JsonAccess {
    Box<Expr> left;
    JsonOperator operator_ = JsonOperator::Arrow;
    Box<Expr> right;
    friend bool operator==(const JsonAccess&, const JsonAccess&) = default;
  };
  struct IsOp {
    Box<Expr> expr;
    IsOperator op = IsOperator::IsTrue;
    friend bool operator==(const IsOp&, const IsOp&) = default;
  };
  using IsNull = Operand<struct IsNullTag>;
  using IsNotNull = Operand<struct IsNotNullTag>;
  using IsMissing = Operand<struct IsMissingTag>;
  using IsNotMissing = Operand<struct IsNotMissingTag>;
  using IsDistinctFrom = Operands<struct IsDistinctFromTag>;
  using IsNotDistinctFrom = Operands<struct IsNotDistinctFromTag>;
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
    friend bool operator==(const InList&, const InList&) = default;
  };
  struct InSubquery {
    Box<Expr> expr;
    Box<Query> subquery;
    bool negated = false;
    friend bool operator==(const InSubquery&, const InSubquery&) = default;
  };
  using InUnnest = InArray<struct InUnnestTag>;
  using InExpr = InArray<struct InExprTag>;
  struct Between {
    Box<Expr> expr;
    bool negated = false;
    Box<Expr> low;
    Box<Expr> high;
    friend bool operator==(const Between&, const Between&) = default;
  };
  struct BinaryOp {
    Box<Expr> left;
    BinaryOperator op = BinaryOperator::Plus;
    Box<Expr> right;
    friend bool operator==(const BinaryOp&, const BinaryOp&) = default;
  };
  using Like = Match<struct LikeTag>;
  using ILike = Match<struct ILikeTag>;
  using SimilarTo = Match<struct SimilarToTag>;
  using AnyOp = Operand<struct AnyOpTag>;
  using AllOp = Operand<struct AllOpTag>;
  struct UnaryOp {
    UnaryOperator op = UnaryOperator::Not;
    Box<Expr> expr;
    friend bool operator==(const UnaryOp&, const UnaryOp&) = default;
  };
  using Cast = CastTo<struct CastTag>;
  using TryCast = CastTo<struct TryCastTag>;
  using SafeCast = CastTo<struct SafeCastTag>;
  struct AtTimeZone {
    Box<Expr> timestamp;
    std::string time_zone;
    friend bool operator==(const AtTimeZone&, const AtTimeZone&) = default;
  };
  struct Position {  // POSITION(expr IN in)
    Box<Expr> expr;
    Box<Expr> in;
    friend bool operator==(const Position&, const Position&) = default;
  };
  struct Substring {
    Box<Expr> expr;
    std::optional<Box<Expr>> substring_from;
    std::optional<Box<Expr>> substring_for;
    friend bool operator==(const Substring&, const Substring&) = default;
  };
  struct Trim {
    Box<Expr> expr;
    std::optional<TrimWhereField> trim_where;
    std::optional<Box<Expr>> trim_what;
    friend bool operator==(const Trim&, const Trim&) = default;
  };
  struct Overlay {
    Box<Expr> expr;
    Box<Expr> overlay_what;
    Box<Expr> overlay_from;
    std::optional<Box<Expr>> overlay_for;
    friend bool operator==(const Overlay&, const Overlay&) = default;
  };
  struct Collate {
    Box<Expr> expr;
    ObjectName collation;
    friend bool operator==(const Collate&, const Collate&) = default;
  };
  using Nested = Operand<struct NestedTag>;  // written in parentheses
  struct TypedString {  // a type name followed by a string literal
    DataType data_type = DataType::String;
    std::string value;
    friend bool operator==(const TypedString&, const TypedString&) = default;
  };
  struct AggregateExpressionWithFilter {
    Box<Expr> expr;
    Box<Expr> filter;
    friend bool operator==(const AggregateExpressionWithFilter&, const AggregateExpressionWithFilter&) = default;
  };
  // `when_then` holds condition 1, result 1, condition 2, result 2, ...; `simple` is the operand
  // of CASE x WHEN ..., absent for a searched CASE.
  struct Case {
    std::optional<Box<Expr>> simple;
    std::vector<Expr> when_then;
    std::optional<Box<Expr>> case_else;
    friend bool operator==(const Case&, const Case&) = default;
  };
  struct Exists {
    Box<Query> subquery;
    bool negated = false;
    friend bool operator==(const Exists&, const Exists&) = default;
  };
  using Subquery = QueryOf<struct SubqueryTag>;
  using ArraySubquery = QueryOf<struct ArraySubqueryTag>;
  using GroupingSets = Sets<struct GroupingSetsTag>;
  using Cube = Sets<struct CubeTag>;
  using Rollup = Sets<struct RollupTag>;
  struct Tuple {
    std::vector<Expr> exprs;
    friend bool operator==(const Tuple&, const Tuple&) = default;
  };
  struct MatchAgainst {
    std::vector<Ident> columns;
    Value match_value;
    std::optional<SearchModifier> opt_search_modifier;
    friend bool operator==(const MatchAgainst&, const MatchAgainst&) = default;
  };
  // ANY / EVERY / ANY AND EVERY [name:]var IN|WITHIN expr SATISFIES condition END.
  // `nested` is true for WITHIN.
  struct ArraySearch {
    ArraySearchOp op = ArraySearchOp::Any;
    std::optional<Ident> name;
    Ident var;
    bool nested = false;
    Box<Expr> expr;
    Box<Expr> condition;
    friend bool operator==(const ArraySearch&, const ArraySearch&) = default;
  };
  // ARRAY v_expr FOR ... END, or OBJECT n_expr:v_expr FOR ... END when `n_expr` is present.
  struct ArrayObjectTransform {
    std::optional<Box<Expr>> n_expr;
    Box<Expr> v_expr;
    std::optional<Ident> index;
    Ident var;
    Box<Expr> source;
    std::optional<Box<Expr>> condition;
    bool nested = false;
    friend bool operator==(const ArrayObjectTransform&, const ArrayObjectTransform&) = default;
  };

  // Variant order is fixed (53 variants); index() gives the position.
  using Node = std::variant<Ident, Path, DynamicPath, WildcardPath, JsonAccess, IsOp, IsNull, IsNotNull, IsMissing,
                            IsNotMissing, IsDistinctFrom, IsNotDistinctFrom, InList, InSubquery, InUnnest, InExpr,
                            Between, BinaryOp, Like, ILike, SimilarTo, AnyOp, AllOp, UnaryOp, Cast, TryCast,
                            SafeCast, AtTimeZone, Position, Substring, Trim, Overlay, Collate, Nested, Value,
                            TypedString, Function, AggregateExpressionWithFilter, Case, Exists, Subquery,
                            ArraySubquery, ListAgg, ArrayAgg, GroupingSets, Cube, Rollup, Tuple, Array, Object,
                            MatchAgainst, ArraySearch, ArrayObjectTransform>;
  Node node;

  Expr() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Expr(A&& a) : node(std::forward<A>(a)) {}

  // Helpers for building trees by hand.
  static Expr identifier(std::string_view name) { return Ident::from(name); }
  static Expr value(Value v) { return Expr(std::move(v)); }
  static Expr number(std::string text) { return Value::number(std::move(text)); }
  static Expr string(std::string text) { return Value::string(std::move(text)); }
  static Expr binary(Expr left, BinaryOperator op, Expr right) {
    return BinaryOp{std::move(left), op, std::move(right)};
  }
  static Expr unary(UnaryOperator op, Expr expr) { return UnaryOp{op, std::move(expr)}; }
  static Expr nested(Expr expr) { return Nested{std::move(expr)}; }
  // base.f1.f2... with field steps only.
  static Expr path(Expr base, std::initializer_list<std::string_view> fields);
  // name(args...), each argument unnamed.
  static Expr call(std::string_view name, std::vector<Expr> args);

  std::size_t index() const noexcept { return node.index(); }
  template <class A>
  bool is() const noexcept {
    return std::holds_alternative<A>(node);
  }
  template <class A>
  const A* get_if() const noexcept {
    return std::get_if<A>(&node);
  }
  template <class A>
  A* get_if() noexcept {
    return std::get_if<A>(&node);
  }

  friend bool operator==(const Expr&, const Expr&) = default;
};

// The name of an expression's variant ("Identifier", "BinaryOp", ...), for diagnostics.
std::string_view variant_name(const Expr& e) noexcept;
// The structural rendering of debug.h, as tests print expressions.
std::ostream& operator<<(std::ostream& os, const Expr& e);

// ---------------------------------------------------------------------------------------------
// Canonical ZQL text.

void print(std::string& out, BinaryOperator op);
void print(std::string& out, UnaryOperator op);
void print(std::string& out, IsOperator op);
void print(std::string& out, JsonOperator op);
void print(std::string& out, ArraySearchOp op);
void print(std::string& out, DataType t);
void print(std::string& out, TrimWhereField w);
void print(std::string& out, SearchModifier m);
void print(std::string& out, WindowFrameUnits u);
void print(std::string& out, const Expr& e);
void print(std::string& out, const PathComponent& c);
void print(std::string& out, const KeyValuePair& kv);
void print(std::string& out, const Array& a);
void print(std::string& out, const Object& o);
void print(std::string& out, const OrderByExpr& o);
void print(std::string& out, const FunctionArgExpr& a);
void print(std::string& out, const FunctionArg& a);
void print(std::string& out, const WindowFrameBound& b);
void print(std::string& out, const WindowFrame& f);
void print(std::string& out, const WindowSpec& w);
void print(std::string& out, const Function& f);
void print(std::string& out, const ListAggOnOverflow& o);
void print(std::string& out, const ListAgg& a);
void print(std::string& out, const ArrayAgg& a);

}  // namespace zelto::zql_shared::ast

// Expressions hold queries and queries hold expressions: the one is never usable without the other.
#include "zql_shared/ast/query.h"  // IWYU pragma: export
