// From a WHERE predicate to the key ranges a matching document must lie in, per field path,
// combined with AND and OR in the shape of the predicate.
//
// The generator never has to be exact, only safe: every document that satisfies the predicate
// lies in the span set, because the predicate is applied again to every document an index scan
// returns. A term it cannot use is left out of a conjunction; where a term cannot be left out
// (one side of an OR, a negation it cannot push down) it gives up on the whole predicate.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zql/access/planned_span.h"
#include "zql_shared/index_path.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::rule_based {

using access::PlannedSpan;

// A tree of key spans. A document lies in an Or when it lies in any member, in an And when it
// lies in every member, and in a span map when, for every path of the map, its value at that
// path lies in the path's span.
class SpanSet {
 public:
  using Map = std::map<zql_shared::IndexPath, PlannedSpan>;
  struct Or {
    std::vector<SpanSet> list;
    friend bool operator==(const Or&, const Or&) = default;
  };
  struct And {
    std::vector<SpanSet> list;
    friend bool operator==(const And&, const And&) = default;
  };
  // Variant order: Or, And, Spans.
  using Node = std::variant<Or, And, Map>;

  SpanSet() : node_(Map{}) {}
  SpanSet(Or n) : node_(std::move(n)) {}
  SpanSet(And n) : node_(std::move(n)) {}
  SpanSet(Map m) : node_(std::move(m)) {}

  const Node& node() const noexcept { return node_; }
  Node& node() noexcept { return node_; }
  const Map* spans() const noexcept { return std::get_if<Map>(&node_); }
  Map* spans() noexcept { return std::get_if<Map>(&node_); }
  const Or* if_or() const noexcept { return std::get_if<Or>(&node_); }
  const And* if_and() const noexcept { return std::get_if<And>(&node_); }

  // A compact text for diagnostics and tests: Or(...), And(...) and {`x`: [1, 5)}, an
  // unbounded side written -inf or +inf.
  std::string to_string() const;

  friend bool operator==(const SpanSet&, const SpanSet&) = default;

 private:
  Node node_;
};

// One field path that an expression reads, and whether the expression goes on past the last
// field name (an array position or computed member): the value at the path is then not the
// value the predicate compares, and a span on it must be unbounded.
struct KeyPath {
  zql_shared::IndexPath path;
  bool truncated = false;
};

// The document field path an expression reads: a collection's document id, a collection's
// field (with the collection's alias first when it has one), member steps over either, or a
// qualified binding. Nothing for any other expression.
std::optional<KeyPath> try_index_path_from_expr(const zql_shared::ScalarExpr& expr);

// The key side of a comparison: the expression when it reads the document of the collection
// scanned under `alias`.
std::optional<zql_shared::ScalarExpr> as_index_key_expr(std::string_view alias, const zql_shared::ScalarExpr& expr);

// The comparison operators spans are made from; None is the half-open range [low, high).
enum class SpanOp : std::uint8_t { Gt, Lt, Ge, Le, Eq, Ne, None };

class SpanGenerator {
 public:
  // Top-level field names the collection declares with a CRDT type: no span on them.
  std::optional<std::set<std::string, std::less<>>> typed_fields;
  // The result, built up by get_spans; absent when the predicate gives no span.
  std::optional<SpanSet> spans;
  // The alias under which the statement names the scanned collection.
  std::string alias;
  // The aliases of the collections a bound may read (those planned before this one, and this
  // one): a join partner's field is a bound known when the scan runs.
  std::vector<std::string> extract_names;
  // Longest IN list turned into spans.
  std::uint64_t max_inlist = std::numeric_limits<std::uint64_t>::max();
  // Allows object and array literals as bounds, and spans for IS NOT MISSING.
  bool complex_bounds = true;
  // Set only while the generator works on its own expansion of IS NOT NULL: NULL literals are
  // then bounds.
  bool in_not_null = false;

  // Adds the spans of `predicate` to `spans`. False: give up (the spans mean nothing).
  bool get_spans(const zql_shared::ScalarExpr& predicate);

  // Builds the span `op` makes of the values and adds it for `path`. The values are expressions;
  // a MISSING value is the Missing expression.
  bool make_span(SpanOp op, const zql_shared::IndexPath& path, bool truncated, const zql_shared::ScalarExpr& low,
                 const zql_shared::ScalarExpr& high);

  // Intersects `span` into the current span map.
  bool add_span(zql_shared::IndexPath path, PlannedSpan span);

  // The value side of a comparison as a bound: its value now when it can be computed, else the
  // expression itself when the scan can compute it (it reads no part of the scanned document).
  std::optional<zql_shared::ScalarExpr> as_span_bound(const zql_shared::ScalarExpr& expr) const;

 private:
  bool shape(const zql_shared::ScalarExpr& e);
  bool negation(const zql_shared::ScalarExpr& operand);
  bool comparison(const zql_shared::ScalarExpr::Comparison& c);
  bool like(const zql_shared::ScalarExpr::Like& l);
  bool conjunction(const std::vector<zql_shared::ScalarExpr>& operands);
  bool disjunction(const std::vector<zql_shared::ScalarExpr>& operands);
  // The sorted, de-duplicated members of an IN list, or of a literal IN array as literals.
  std::optional<std::vector<zql_shared::ScalarExpr>> in_items(const zql_shared::ScalarExpr& e) const;
  // make_span for a unary test of `e` when e is a path; success without spans otherwise.
  bool on_path(const zql_shared::ScalarExpr& e, SpanOp op, const zql_shared::ScalarExpr& value);
};

}  // namespace zelto::zql::planner::rule_based
