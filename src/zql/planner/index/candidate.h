// Costing one index against one leaf of a span tree: which of the leaf's spans the index can
// use, how many ORDER BY terms it cannot deliver in order, and the cost that ranks candidates.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zql/access/planned_span.h"
#include "zql/planner/span/span_generator.h"
#include "zql_shared/index.h"
#include "zql_shared/index_path.h"

namespace zelto::zql::planner::rule_based {

// The spans of one leaf, per field path.
using SpanMap = SpanSet::Map;
// One span per index key, in key order: what one index scan reads in one pass.
using KeyRange = std::vector<PlannedSpan>;

// Both bounds inclusive and the same expression: an equality.
bool is_point_span(const PlannedSpan& span);

// "[low, high)" with "-inf" / "+inf" for unbounded sides and the bound expressions as ZQL text.
std::string span_debug_text(const PlannedSpan& span);
// The spans in brackets, joined by ", ".
std::string spans_debug_text(const std::vector<PlannedSpan>& spans);

// The spans of `leaf` lined up with the keys of `index`, up to the last key the leaf constrains,
// with unbounded spans for keys before it; and how many keys are constrained. Nothing when the
// index cannot serve the leaf: it would miss documents, because a key that is unconstrained (or
// constrained only to MISSING) leaves MISSING out of the index.
std::optional<std::pair<KeyRange, std::uint64_t>> spans_for_desc(const SpanMap& leaf,
                                                                  const zql_shared::IndexDescriptor& index);

// How many of the ORDER BY terms `order_keys` an index scan of `index` over `leaf` does not
// deliver in order. Keys the leaf pins to one value are skipped over.
std::uint64_t missed_order_for_desc(const SpanMap& leaf, const zql_shared::IndexDescriptor& index,
                                    const std::vector<zql_shared::IndexKey>& order_keys);

// One costed pairing of a leaf with an index.
struct IndexCandidate {
  KeyRange spans;
  // Borrowed from the build info's index list for the duration of one choice.
  const zql_shared::IndexDescriptor* index = nullptr;
  // Paths of the leaf the index's spans do not use.
  std::uint64_t missed_filters = 0;
  // ORDER BY terms the index does not deliver in order.
  std::uint64_t missed_order = 0;
  double order_factor = 1.1;
  bool covers_all_paths = false;

  // Lower is better. Narrow spans on the leading keys make an index cheap; every key of the
  // index, every missed filter path, every missed ORDER BY term and fetching the documents make
  // it dearer.
  double cost() const;

  // Lower cost first; at equal cost the index with fewer keys. A cost that is not a number orders
  // after everything.
  static std::weak_ordering cmp_cost(const IndexCandidate& a, const IndexCandidate& b);

  // The diagnostic text: CANDIDATE:[`collection`.`index`(`a` Ascending,...), cost: ..., ...].
  std::string to_string() const;
  // The same as a log line shows it: the spans' bounds as [REDACTED], the index and its keys
  // as a schema name.
  std::string log_text() const;

 private:
  std::string text(bool for_log) const;
};

std::ostream& operator<<(std::ostream& os, const IndexCandidate& c);

// Adds every path constrained anywhere in `spans` to `keys`.
void get_interesting_keys(std::set<zql_shared::IndexPath>& keys, const SpanSet& spans);

}  // namespace zelto::zql::planner::rule_based
