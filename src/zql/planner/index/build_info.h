// The working record of index choice for one collection: the index-choice directives of the
// statement as they apply to the collection, the collection's indexes, the ORDER BY terms an
// index could deliver, and what a covering scan would have to supply.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "zql/planner/directives.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/index.h"
#include "zql_shared/index_path.h"

namespace zelto::zql::planner::rule_based {

// The document paths a scan must supply for the statement to be answered from index keys alone.
struct PathsToCover {
  // Read by WHERE, ORDER BY and join conditions.
  std::vector<zql_shared::IndexPath> filter_paths;
  // Read by the projection, GROUP BY, aggregates, HAVING and the WHERE filters after the access
  // path that the pending filter does not hold; absent when they read none.
  std::optional<std::vector<zql_shared::IndexPath>> output_paths;
  // WHERE, ORDER BY or ON read a name the planner generated: index keys cannot supply it.
  bool has_generated_paths = false;

  friend bool operator==(const PathsToCover&, const PathsToCover&) = default;
};

struct IndexBuildInfo {
  static constexpr double kOrderFactor = 1.1;
  static constexpr double kPreferOrderFactor = 13.0;
  static constexpr std::uint64_t kMaxScans = 32;
  static constexpr std::uint64_t kIntersects = 4;
  static constexpr std::uint64_t kMaxInlist = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint64_t kMaxSerialRanges = 10;

  // "#index": preferred indexes, in the order given.
  std::vector<std::string> index_names;
  // The directives that shaped the choice, in the order they were met.
  std::vector<std::string> used_directives;
  // The collection's indexes that take part in the choice.
  std::vector<zql_shared::IndexDescriptor> indexes;
  // The ORDER BY terms an index could deliver, as index keys.
  std::vector<zql_shared::IndexKey> order_keys;
  std::optional<resolver::Collection> collection;
  std::optional<PathsToCover> paths_to_cover;
  // The weight of an ORDER BY term an index misses, against one index key.
  double order_factor = kOrderFactor;
  // The budget of index scans for the collection; spent as scans are built.
  std::uint64_t max_scans = kMaxScans;
  // At most this many indexes are intersected for one leaf of the span tree.
  std::uint64_t intersects = kIntersects;
  std::uint64_t max_inlist = kMaxInlist;
  // At most this many key ranges in one index scan.
  std::uint64_t max_serial_ranges = kMaxSerialRanges;
  // The statement is a SELECT with a projection list.
  bool has_projection = false;

  // Starts over for `collection` with the statement's directives. True when index scans are
  // disabled for the collection.
  bool reset(const resolver::Collection& collection, const directives::Directives& directives);

  // The alias of the collection, or "" before the first reset.
  std::string alias() const;

  // Whether the keys of `index` that hold MISSING supply every path the statement reads (the
  // document id comes with every entry).
  bool covers_all_paths(const zql_shared::IndexDescriptor& index) const;
};

}  // namespace zelto::zql::planner::rule_based
