// Building index access paths for a tree of key spans: the index scans chosen for each leaf,
// unions of them for an OR (merging the key ranges of branches that read the same index) and
// intersections for an AND and for the indexes one leaf combines.
//
// The planner supplies the state these steps share (the build info of the collection being
// planned, the directives, operator ids and the collection lookup) by implementing
// IndexScanBuilder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <deque>
#include <set>
#include <vector>

#include "runtime/task.h"
#include "types/value/value_ord.h"
#include "zql/plan/plan_operator.h"
#include "zql/access/scan_descriptor.h"
#include "zql/planner/directives.h"
#include "zql/planner/index/build_info.h"
#include "zql/planner/index/candidate.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::planner::rule_based {

// At most this many inputs in one intersect node.
inline constexpr std::size_t kMaxIntersectChildren = 64;

// The scan descriptor of an index scan reading `ranges` of `index`; each range is padded with
// unbounded spans to the index's key count. Not covering; no LIMIT, OFFSET or diff scan.
access::ScanDescriptor make_iscan_desc(zql_shared::IndexDescriptor index, std::vector<KeyRange> ranges, bool with_ids,
                                     access::DeduplicateScan deduplicate);

// The per-key hull of two key ranges of one index, when they overlap on every key. The hull may
// hold key combinations neither range holds; the predicate above the scan removes them.
std::optional<KeyRange> merge_ranges(const KeyRange& a, const KeyRange& b);

// Adds `range` to the ranges gathered for one index: it absorbs every gathered range it merges
// with, unless the merge would read the whole index.
void fold_range(std::vector<KeyRange>& gathered, KeyRange range);

// The ranges of one index folded one after another, each as fold_range would, with the same
// result. A range that fold_range would merge with nothing still reverses the gathered list, so
// folding an IN list range by range compares each value with every earlier one: quadratic in
// the number of values. Ranges of single literal values on every key are therefore also kept in
// an ordered set; a new such range that equals none of them (and so merges with none) is added
// in logarithmic time, the reversal being a flag. Any other range takes fold_range's way.
class RangeFolder {
 public:
  explicit RangeFolder(std::vector<KeyRange> gathered);
  void add(KeyRange range);
  // The gathered ranges, in fold_range's order.
  std::vector<KeyRange> take() &&;

 private:
  using PointKey = std::vector<types::ValueOrd>;
  static std::optional<PointKey> point_key(const KeyRange& range);
  // Puts the ranges in their logical order and rebuilds the set.
  std::vector<KeyRange> ordered() &&;
  void reset(std::vector<KeyRange> gathered);

  std::deque<KeyRange> items_;
  // Whether the logical order is the reverse of `items_`.
  bool reversed_ = false;
  // Whether every gathered range is a point range, each recorded in `points_` once.
  bool all_points_ = true;
  std::set<PointKey> points_;
};

// An access path and whether it delivers the rows in the order of the ORDER BY terms pursued.
struct IndexChoice {
  plan::PlanOperator op;
  bool order_satisfied = false;
};

class IndexScanBuilder {
 public:
  virtual ~IndexScanBuilder() = default;

  // The index-choice state of the collection being planned.
  virtual IndexBuildInfo& index_info() = 0;
  virtual const directives::Directives& directives() const = 0;
  // The next operator id.
  virtual std::uint64_t next_op_id() = 0;
  // The descriptor of a collection, from its datasource.
  virtual runtime::Task<std::expected<plan::DescriptorPtr, zql_shared::EvalError>> get_collection(
      const resolver::Collection& collection) = 0;

  // The access path of one node of a span tree; nothing when it has none.
  runtime::Task<std::optional<IndexChoice>> ibuild_for(const SpanSet& spans);
  // The index scans that serve one leaf best: one scan, or an intersection of scans on indexes
  // with disjoint keys.
  runtime::Task<std::optional<IndexChoice>> ibuild_scan(const SpanMap& leaf);
  // An OR: one access path per member, branches on the same index merged into scans of several
  // key ranges; nothing when any member has no access path.
  runtime::Task<std::optional<IndexChoice>> ibuild_union(const std::vector<SpanSet>& members);
  // An AND: the intersection of the members that have an access path.
  runtime::Task<std::optional<IndexChoice>> ibuild_intersect(const std::vector<SpanSet>& members);

  // One operator intersecting `scans` (at least one), nested so that no intersect node has more
  // than kMaxIntersectChildren inputs.
  plan::PlanOperator build_intersect_scan_from(std::vector<plan::PlanOperator> scans);

  // The de-duplication mode of index scans ("#dedup_scans").
  access::DeduplicateScan dedup_index_scans() const;

  // The candidates of `leaf` in the order the choice considers them.
  std::vector<IndexCandidate> leaf_candidates(const SpanMap& leaf);
};

}  // namespace zelto::zql::planner::rule_based
