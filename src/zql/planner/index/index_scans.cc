/*
 * Builds index access paths from a tree of key spans. A leaf becomes a scan of its best index or
 * an intersect of several, an OR becomes a union in which scans of the same index are folded into
 * shared range lists, and an AND becomes an intersect. The recursion shares the planner's
 * IndexBuildInfo: it spends the scan budget max_scans, clears order_keys below a union or
 * intersect and collects the directives used. No result means no path, which defeats a whole union
 * but only drops one member of an intersect.
 */
#include "zql/planner/index/index_scans.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "zql/plan/scan/index_scan.h"

namespace zelto::zql::planner::rule_based {

using plan::PlanOperator;
using zql_shared::IndexDescriptor;
using zql_shared::IndexPath;

// Gives trailing index keys an unbounded span: on an index (x, y), the range [x = 1] becomes [x =
// 1, unbounded]. An empty range, as from a candidate picked for its order alone, thus turns into a
// read of the whole index. The scan starts as not covering; build_index_scan converts the finished
// path when the keys suffice.
access::ScanDescriptor make_iscan_desc(IndexDescriptor index, std::vector<KeyRange> ranges, bool with_ids,
                                     access::DeduplicateScan deduplicate) {
  const std::size_t keys = index.keys.size();
  for (KeyRange& range : ranges) {
    if (range.size() < keys) range.resize(keys, PlannedSpan::unbounded());
  }
  return access::ScanDescriptor{
      .limit = std::nullopt,
      .offset = std::nullopt,
      .operation = access::ScanOperation{access::IndexScanOperation(std::move(index), std::move(ranges),
                                                                /*covering=*/false, with_ids, deduplicate)},
      .diff_scan_condition = access::DiffScanCondition::Never,
  };
}

// Takes the hull key by key, so the result can be wider than the two ranges together: x 1..3, y
// 1..1 with x 2..5, y 1..2 gives x 1..5, y 1..2, which also holds (1, 2). Treat a merged range as
// a superset. Ranges of different lengths never merge.
std::optional<KeyRange> merge_ranges(const KeyRange& a, const KeyRange& b) {
  if (a.size() != b.size()) return std::nullopt;
  KeyRange out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Disjoint on one key: the hull would read entries that neither range holds.
    if (!a[i].intersect(b[i])) return std::nullopt;
    out.push_back(a[i].union_with(b[i]));
  }
  return out;
}

// Walks `gathered` from the back and lets the new range grow as it merges: 2..5 added to {1..2,
// 5..6} first becomes 2..6, then 1..6. Ranges that do not merge end up in reverse order with the
// new one last, so adding D to [A, B, C] gives [C, B, A, D]. RangeFolder reproduces this order.
void fold_range(std::vector<KeyRange>& gathered, KeyRange range) {
  std::vector<KeyRange> kept;
  while (!gathered.empty()) {
    KeyRange r = std::move(gathered.back());
    gathered.pop_back();
    std::optional<KeyRange> merged = merge_ranges(range, r);
    // A hull open on every key is refused: x > 1 and x < 5 overlap, but their union would be a
    // scan of the whole index, so they remain two ranges.
    if (merged && std::ranges::any_of(*merged, [](const PlannedSpan& s) { return !s.is_unbounded(); })) {
      range = std::move(*merged);
    } else {
      kept.push_back(std::move(r));
    }
  }
  gathered = std::move(kept);
  gathered.push_back(std::move(range));
}

RangeFolder::RangeFolder(std::vector<KeyRange> gathered) { reset(std::move(gathered)); }

// Yields the key values when every span is an equality on a literal, for example (1, 2) for x = 1,
// y = 2. Bounds that are not literals give nothing, because their values cannot be compared while
// planning.
std::optional<RangeFolder::PointKey> RangeFolder::point_key(const KeyRange& range) {
  PointKey key;
  key.reserve(range.size());
  for (const PlannedSpan& s : range) {
    using Kind = access::SpanBound::Kind;
    if (s.low.kind != Kind::Included || s.high.kind != Kind::Included) return std::nullopt;
    const auto* low = s.low.value.get_if<zql_shared::ScalarExpr::Literal>();
    const auto* high = s.high.value.get_if<zql_shared::ScalarExpr::Literal>();
    if (low == nullptr || high == nullptr) return std::nullopt;
    types::ValueOrd v(low->value);
    if (!(v == types::ValueOrd(high->value))) return std::nullopt;
    key.push_back(std::move(v));
  }
  return key;
}

// Rebuilds the state from a list in its logical order. One range that is not a point, or a
// repeated point, switches the fast path off, and no further keys are computed.
void RangeFolder::reset(std::vector<KeyRange> gathered) {
  items_.clear();
  points_.clear();
  reversed_ = false;
  all_points_ = true;
  for (KeyRange& r : gathered) {
    auto key = all_points_ ? point_key(r) : std::nullopt;
    // Two equal points already gathered: a new equal one merges with both, which only the
    // general fold does right.
    if (!key || !points_.insert(std::move(*key)).second) all_points_ = false;
    items_.push_back(std::move(r));
  }
  // The set is meaningful only while all_points_ holds; a partial one must not be consulted.
  if (!all_points_) points_.clear();
}

// For distinct points this gives the same list as fold_range without comparing against each
// gathered range. Adding B to [A] stores B, A reversed, which reads A, B; adding C flips the flag
// back and stores B, A, C, just as the general fold would return it.
void RangeFolder::add(KeyRange range) {
  if (all_points_) {
    if (auto key = point_key(range); key && !points_.contains(*key)) {
      // Two point ranges merge only when they are equal on every key (ranges of other lengths
      // never merge), so this one merges with nothing gathered: the list reverses and the new
      // range goes last.
      reversed_ = !reversed_;
      if (reversed_) {
        items_.push_front(std::move(range));
      } else {
        items_.push_back(std::move(range));
      }
      points_.insert(std::move(*key));
      return;
    }
  }
  // The general path flattens the list, folds and then resets, since ordered() empties items_ but
  // leaves the points and the flag stale. The reset may turn the fast path on again: x = 1 folded
  // into x = 1 leaves a single point.
  std::vector<KeyRange> gathered = std::move(*this).ordered();
  fold_range(gathered, std::move(range));
  reset(std::move(gathered));
}

// Moves the ranges out, so the folder must be reset before it is used again.
std::vector<KeyRange> RangeFolder::ordered() && {
  std::vector<KeyRange> out;
  out.reserve(items_.size());
  if (reversed_) {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) out.push_back(std::move(*it));
  } else {
    for (auto& r : items_) out.push_back(std::move(r));
  }
  items_.clear();
  return out;
}

std::vector<KeyRange> RangeFolder::take() && { return std::move(*this).ordered(); }

access::DeduplicateScan IndexScanBuilder::dedup_index_scans() const {
  const auto text = directives::get_directive<std::string>(directives(), "", directives::kDedupScans);
  return access::deduplicate_scan_from(text.value_or("off"));
}

// Expects at least one scan and returns a single one unwrapped. Larger lists are split into parts
// that become nested intersects.
PlanOperator IndexScanBuilder::build_intersect_scan_from(std::vector<PlanOperator> scans) {
  const std::size_t n = scans.size();
  if (n == 1) return std::move(scans.front());
  if (n <= kMaxIntersectChildren) {
    const bool early_out = !directives::is_directive_on(directives(), "", directives::kDisableIntersectEo);
    return PlanOperator::new_intersect_scan(next_op_id(), index_info().alias(), std::move(scans), early_out);
  }
  // Sized so that a part never exceeds the maximum: if that were 4, 10 scans would give 10 / (10 /
  // 4 + 1) + 1 = 4, hence parts of 4, 4 and 2. The recursion shrinks the list only when the
  // maximum is at least 2.
  const std::size_t chunk = n / (n / kMaxIntersectChildren + 1) + 1;
  std::vector<PlanOperator> parts;
  for (std::size_t at = 0; at < n; at += chunk) {
    const std::size_t end = std::min(n, at + chunk);
    std::vector<PlanOperator> part(std::make_move_iterator(scans.begin() + static_cast<std::ptrdiff_t>(at)),
                                   std::make_move_iterator(scans.begin() + static_cast<std::ptrdiff_t>(end)));
    parts.push_back(build_intersect_scan_from(std::move(part)));
  }
  return build_intersect_scan_from(std::move(parts));
}

runtime::Task<std::optional<IndexChoice>> IndexScanBuilder::ibuild_for(const SpanSet& spans) {
  if (const SpanMap* leaf = spans.spans()) co_return co_await ibuild_scan(*leaf);
  if (const SpanSet::Or* any = spans.if_or()) co_return co_await ibuild_union(any->list);
  co_return co_await ibuild_intersect(spans.if_and()->list);
}

namespace {

// The candidate of `index` for `leaf`, when the index narrows the leaf or helps its ORDER BY.
std::optional<IndexCandidate> useful_candidate(const IndexBuildInfo& info, const SpanMap& leaf,
                                               const IndexDescriptor& index) {
  auto lined_up = spans_for_desc(leaf, index);
  const std::uint64_t missed_order = missed_order_for_desc(leaf, index, info.order_keys);
  const std::uint64_t used = lined_up ? lined_up->second : 0;
  // Without spans an index must serve at least one ORDER BY key: with keys (x, y), missing one is
  // acceptable, missing both is not. With no order keys the second test holds for any index, so
  // spans are required.
  if (!(lined_up && !lined_up->first.empty()) && missed_order >= info.order_keys.size()) return std::nullopt;
  // `index` points into info.indexes, so that vector must not change while candidates are alive.
  return IndexCandidate{
      .spans = lined_up ? std::move(lined_up->first) : KeyRange{},
      .index = &index,
      .missed_filters = leaf.size() - used,
      .missed_order = missed_order,
      .order_factor = info.order_factor,
      .covers_all_paths = info.covers_all_paths(index),
  };
}

}  // namespace

std::vector<IndexCandidate> IndexScanBuilder::leaf_candidates(const SpanMap& leaf) {
  IndexBuildInfo& info = index_info();
  std::vector<IndexCandidate> candidates;
  // Preferred indexes first, in the order named and not ranked by cost.
  for (const std::string& name : info.index_names) {
    const auto it = std::ranges::find(info.indexes, name, &IndexDescriptor::index_name);
    if (it == info.indexes.end()) continue;
    std::optional<IndexCandidate> c = useful_candidate(info, leaf, *it);
    if (!c) continue;
    candidates.push_back(std::move(*c));
    info.used_directives.emplace_back(directives::kIndex);
    // With intersects at 0 a leaf gets one scan, so the first usable preferred index settles it.
    if (info.intersects == 0) break;
  }
  // The other indexes are considered only when no preferred one was usable; the stable sort then
  // keeps equally costed ones in list order.
  if (candidates.empty()) {
    for (const IndexDescriptor& index : info.indexes) {
      if (std::optional<IndexCandidate> c = useful_candidate(info, leaf, index)) candidates.push_back(std::move(*c));
    }
    std::ranges::stable_sort(candidates, [](const IndexCandidate& a, const IndexCandidate& b) {
      return IndexCandidate::cmp_cost(a, b) < 0;
    });
  }
  return candidates;
}

runtime::Task<std::optional<IndexChoice>> IndexScanBuilder::ibuild_scan(const SpanMap& leaf) {
  IndexBuildInfo& info = index_info();
  if (info.max_scans == 0) co_return std::nullopt;
  std::vector<IndexCandidate> candidates = leaf_candidates(leaf);
  if (logging::enabled(logging::Level::Debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i) list += ", ";
      list += candidates[i].log_text();
    }
    list += "]";
    ZLOG_DEBUG("zelto::zql::planner", "index candidates", logging::field("candidates", list));
  }
  if (candidates.empty()) co_return std::nullopt;

  std::vector<const IndexCandidate*> chosen{&candidates.front()};
  // An intersect does not keep an order, so a first candidate that serves the whole ORDER BY is
  // left to scan alone.
  if (candidates.size() >= 2 && info.intersects != 0 && info.max_scans >= 2 &&
      (candidates.front().missed_order != 0 || info.order_keys.empty())) {
    // Further indexes only on keys none of the chosen ones has, and only when they narrow.
    std::set<IndexPath> taken;
    for (const auto& k : candidates.front().index->keys) taken.insert(k.key);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const IndexCandidate& c = candidates[i];
      const bool narrows = std::ranges::any_of(c.spans, [](const PlannedSpan& s) { return !s.is_unbounded(); });
      // With an index on x already chosen, one on (x, y) is skipped, while one on y alone may join
      // and then reserves y as well.
      const bool disjoint =
          std::ranges::none_of(c.index->keys, [&](const zql_shared::IndexKey& k) { return taken.contains(k.key); });
      if (!narrows || !disjoint) continue;
      chosen.push_back(&c);
      for (const auto& k : c.index->keys) taken.insert(k.key);
    }
  }
  // At least the first candidate remains: max_scans 5 with intersects 0 gives 1, and max_scans 3
  // with intersects 2 gives 2. Trimming from the end keeps the better placed ones.
  const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(info.max_scans, info.intersects));
  if (chosen.size() > limit) chosen.resize(limit);

  const access::DeduplicateScan dedup = dedup_index_scans();
  std::vector<PlanOperator> scans;
  for (const IndexCandidate* c : chosen) {
    auto descriptor = co_await get_collection(*info.collection);
    if (!descriptor) co_return std::nullopt;
    access::ScanDescriptor scan = make_iscan_desc(*c->index, {c->spans}, /*with_ids=*/false, dedup);
    scans.push_back(PlanOperator::new_index_scan(next_op_id(), std::move(*descriptor), info.collection->datasource,
                                                 info.collection->name, info.alias(), std::move(scan),
                                                 fmt::format("{}", fmt::join(info.used_directives, ","))));
  }
  const bool order_satisfied = chosen.front()->missed_order == 0 && !info.order_keys.empty();
  if (scans.size() == 1) {
    // ibuild_union returns this unit when it folds the scan into an earlier one on the same index.
    --info.max_scans;
    co_return IndexChoice{std::move(scans.front()), order_satisfied};
  }
  co_return IndexChoice{build_intersect_scan_from(std::move(scans)), false};
}

runtime::Task<std::optional<IndexChoice>> IndexScanBuilder::ibuild_union(const std::vector<SpanSet>& members) {
  IndexBuildInfo& info = index_info();
  // Below a union the rows of one branch cannot give the order of the whole.
  info.order_keys.clear();

  // The first branch's scan supplies the collection, index and directives for the scans built
  // later; the folder gathers the ranges of all branches on that index.
  struct Entry {
    PlanOperator first;
    RangeFolder ranges;
  };
  std::vector<PlanOperator> finished;
  std::map<std::string, Entry> merged;
  for (const SpanSet& member : members) {
    std::optional<IndexChoice> choice = co_await ibuild_for(member);
    // Rows of a branch without a path would be lost, so the whole union is given up.
    if (!choice) co_return std::nullopt;
    const auto* scan = choice->op.get_if<plan::index_scan::IndexScanOperator>();
    // A max_serial_ranges of 0 turns merging off. It also must not reach the loop below, where
    // cutting off zero ranges at a time would never empty the list.
    if (!scan || info.max_serial_ranges == 0) {
      finished.push_back(std::move(choice->op));
      continue;
    }
    const access::IndexScanOperation& op = *scan->scan.operation.if_index_scan();
    std::string key = fmt::format("{}:{}:{}", scan->datasource, scan->alias, op.index.index_name);
    const auto it = merged.find(key);
    if (it == merged.end()) {
      // The operator is copied, not moved, because `op` and `scan` still refer into it.
      merged.emplace(std::move(key), Entry{choice->op, RangeFolder(op.spans)});
    } else {
      for (const KeyRange& range : op.spans) it->second.ranges.add(range);
      // The branch's scan is dropped; its budget unit is given back.
      ++info.max_scans;
    }
  }

  if (!merged.empty()) {
    const access::DeduplicateScan dedup = dedup_index_scans();
    for (auto& [key, entry] : merged) {
      const auto* scan = entry.first.get_if<plan::index_scan::IndexScanOperator>();
      const IndexDescriptor& index = scan->scan.operation.if_index_scan()->index;
      std::vector<KeyRange> ranges = std::move(entry.ranges).take();
      while (!ranges.empty()) {
        if (info.max_scans == 0) co_return std::nullopt;
        // Cuts from the end: five ranges with a limit of two become scans of the last two, the
        // middle two and the first one, each taking a unit of the budget.
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(ranges.size(), info.max_serial_ranges));
        const auto cut = ranges.end() - static_cast<std::ptrdiff_t>(take);
        std::vector<KeyRange> part(std::make_move_iterator(cut), std::make_move_iterator(ranges.end()));
        ranges.erase(cut, ranges.end());
        auto descriptor = co_await get_collection(*info.collection);
        if (!descriptor) co_return std::nullopt;
        finished.push_back(PlanOperator::new_index_scan(
            next_op_id(), std::move(*descriptor), scan->datasource, scan->collection, scan->alias,
            make_iscan_desc(index, std::move(part), /*with_ids=*/false, dedup), scan->directives));
        --info.max_scans;
      }
    }
  }
  // For example, x = 1 OR x = 2 on one index can end as a single scan with two ranges, which needs
  // no union.
  if (finished.size() == 1) co_return IndexChoice{std::move(finished.front()), false};
  co_return IndexChoice{PlanOperator::new_union_scan(next_op_id(), std::move(finished), /*all=*/false), false};
}

// Unlike a union, this may skip members: leaving one out only lets more rows through to the
// predicate. The order keys are cleared first because the intersect reports no order, so members
// should not be chosen for it.
runtime::Task<std::optional<IndexChoice>> IndexScanBuilder::ibuild_intersect(const std::vector<SpanSet>& members) {
  index_info().order_keys.clear();
  std::vector<PlanOperator> ops;
  for (const SpanSet& member : members) {
    // A member without an access path is left to the predicate above the scan.
    if (std::optional<IndexChoice> choice = co_await ibuild_for(member)) ops.push_back(std::move(choice->op));
  }
  if (ops.empty()) co_return std::nullopt;
  co_return IndexChoice{build_intersect_scan_from(std::move(ops)), false};
}

}  // namespace zelto::zql::planner::rule_based
