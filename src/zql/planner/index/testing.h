// Small builders for the index-planning tests: spans over literal bounds, index keys and
// descriptors.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "types/value/value.h"
#include "zql/access/collection_descriptor.h"
#include "zql/planner/index/candidate.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::planner::rule_based::testing {

using types::Value;
using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using zql_shared::QuerySortDirection;
using zql_shared::ScalarExpr;

// Bounds take any expression; the Value overloads below wrap the value in a literal and forward
// here.
inline access::SpanBound inc(ScalarExpr e) { return access::SpanBound::included(std::move(e)); }
inline access::SpanBound exc(ScalarExpr e) { return access::SpanBound::excluded(std::move(e)); }
inline access::SpanBound inc(Value v) { return inc(ScalarExpr::literal(std::move(v))); }
inline access::SpanBound exc(Value v) { return exc(ScalarExpr::literal(std::move(v))); }
inline access::SpanBound unb() { return access::SpanBound::unbounded(); }
// A bound at MISSING is still a bound, so inc(missing()) is not the same as unb().
inline ScalarExpr missing() { return ScalarExpr::Missing{}; }

inline PlannedSpan sp(access::SpanBound low, access::SpanBound high) { return PlannedSpan{std::move(low), std::move(high)}; }
// Both ends include the same value: point(Value(5)) is the span from 5 to 5, which holds just 5.
inline PlannedSpan point(Value v) { return sp(inc(v), inc(v)); }
inline PlannedSpan all() { return PlannedSpan::unbounded(); }

// Names one top-level field. Nested fields need IndexPath::path({"b", "d"}) instead.
inline IndexPath path(std::string name) { return IndexPath::top_level(std::move(name)); }

// Mind the order: here `include_missing` precedes `direction`, while IndexKey takes the direction
// first.
inline IndexKey key(std::string name, bool include_missing = true,
                    QuerySortDirection direction = QuerySortDirection::Ascending) {
  return IndexKey{path(std::move(name)), direction, include_missing};
}
inline IndexKey desc_key(std::string name, bool include_missing = true) {
  return key(std::move(name), include_missing, QuerySortDirection::Descending);
}

// The default collection "c" matches the alias the tests plan for.
inline IndexDescriptor index(std::string name, std::vector<IndexKey> keys, std::string collection = "c") {
  return IndexDescriptor{std::move(name), std::move(collection), std::move(keys)};
}

// A read of the field path `names` of the document of the collection under `alias`.
inline ScalarExpr doc(std::string alias, std::vector<std::string> names) {
  // Each name becomes one field step, so {"b", "d"} reads b.d. With no names the path stays empty
  // and the expression reads the whole document, which tests use as the case that no index can
  // cover.
  zql_shared::CrdtPath p;
  for (auto& n : names) p.push_back({std::move(n), std::nullopt});
  return ScalarExpr::MaterializeCrdt{std::move(alias), std::move(p), {}, zql_shared::OnUnknownType::LatestVariant};
}

// Answers no to both questions, giving tests a fixed descriptor that needs no datasource.
class TestDescriptor final : public access::CollectionDescriptor {
 public:
  bool push_filters() const override { return false; }
  bool coalesce_remote() const override { return false; }
};

}  // namespace zelto::zql::planner::rule_based::testing
