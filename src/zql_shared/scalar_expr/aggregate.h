// Aggregates of a query (count, sum, min, max, avg, mid, median) and the walker that collects
// them from compiled expressions. The grouping operator computes each distinct aggregate once
// per group and publishes it under its name(); an Aggregate node reads it back by that name,
// and EXPLAIN prints the name.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql_shared {

struct Aggregate {
  // Declaration order is the order of aggregates.
  enum class Kind : std::uint8_t { Count = 0, Sum = 1, Min = 2, Max = 3, Avg = 4, Mid = 5, Median = 6 };

  Kind kind = Kind::Count;
  ScalarExpr arg;
  bool distinct = false;

  // The aggregate a call names: its name has exactly one part, which lower-cased is one of the
  // seven function names. The argument is the Missing placeholder, which the converter replaces
  // with the converted argument. Nothing when the call is no aggregate.
  static std::optional<Aggregate> from_call(std::span<const std::string> name_parts, bool distinct);

  // "count", "sum", ...
  static std::string_view function_name(Kind k) noexcept;
  // The function name, "(", "distinct" when distinct (no space follows it), the printed
  // argument, ")": count(distinct`a`), count(true).
  std::string name() const;
  std::string debug_string() const;

  void hash_into(HashSink& sink) const;

  // Kind, then argument, then distinct (false first).
  friend std::strong_ordering operator<=>(const Aggregate& a, const Aggregate& b);
  friend bool operator==(const Aggregate& a, const Aggregate& b) { return (a <=> b) == 0; }
};

struct AggregateHash {
  std::size_t operator()(const Aggregate& a) const;
};

// One aggregate of a query: equal and of the same name. The grouping publishes each value under
// its aggregate's name, and the collation's equality takes SUM(1) and SUM(1.0) for one aggregate
// though they give two values (of two kinds) under two names.
struct AggregateAlike {
  bool operator()(const Aggregate& a, const Aggregate& b) const { return a == b && a.name() == b.name(); }
};

// Finds the aggregates of expressions. With a target it walks the whole expression and adds a
// copy of every aggregate to the set (equal ones once); without one it only tells whether there
// is an aggregate and stops at the first. Every part is searched (subexpr.h), the array positions
// of paths too, but not the argument of an aggregate: an aggregate read only as a position
// (SELECT [10, 20, 30][COUNT(*) - 5] FROM c) still makes the query an aggregating one, where
// leaving positions out answered one empty row per document.
class AggregateExtractor {
 public:
  explicit AggregateExtractor(AggregateSet* target = nullptr) : target_(target) {}
  // Walks `e`; whether an aggregate has been seen (in this walk or an earlier one).
  bool extract(const ScalarExpr& e);
  bool found() const noexcept { return found_; }

 private:
  AggregateSet* target_;
  bool found_ = false;
};

}  // namespace zelto::zql_shared
