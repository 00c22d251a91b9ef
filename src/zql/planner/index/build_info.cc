/*
 * Prepares the settings for choosing indexes for one collection and decides whether an index can
 * answer the statement without fetching documents. Resetting clears the record, then applies the
 * collection's directives over the defaults, noting those it met. The coverage check reads paths
 * and a projection flag that a reset clears, so they have to be filled in afterwards.
 */
#include "zql/planner/index/build_info.h"

#include <algorithm>
#include <utility>

namespace zelto::zql::planner::rule_based {

using directives::get_directive;
using zql_shared::IndexPath;

// The argument must not be this record's own `collection`, which is cleared before the copy is
// made.
bool IndexBuildInfo::reset(const resolver::Collection& coll, const directives::Directives& dirs) {
  *this = IndexBuildInfo{};
  collection = coll;
  const std::string& scope = coll.alias;

  const auto names = get_directive<std::vector<std::string>>(dirs, scope, directives::kIndex);
  if (names.is_unusable()) return true;
  if (names.value()) {
    // Naming indexes for the collection outranks the statement-wide switch that disables index
    // scans, as that switch is consulted only when no names are given.
    index_names = *names.value();
  } else if (directives::is_directive_on(dirs, "", directives::kDisableIndexScan)) {
    return true;
  }

  const auto record = [&](std::string_view name) { used_directives.emplace_back(name); };

  const auto intersects_d = get_directive<std::uint64_t>(dirs, scope, directives::kIntersects);
  if (!intersects_d.is_absent()) {
    record(directives::kIntersects);
    // A directive that is present without a usable value is still recorded as met, but the default
    // stays.
    if (intersects_d.value()) intersects = *intersects_d.value();
  }
  const auto prefer_order = get_directive<bool>(dirs, scope, directives::kPreferOrder);
  if (!prefer_order.is_absent()) {
    record(directives::kPreferOrder);
    if (prefer_order.value_or(false)) {
      order_factor = kPreferOrderFactor;
      // Overrides the intersect directive handled above, so this block must come after it: a limit
      // of 3 together with prefer-order ends as 0.
      intersects = 0;
    } else {
      order_factor = kOrderFactor;
    }
  }
  const auto scans = get_directive<std::uint64_t>(dirs, scope, directives::kMaxScans);
  if (!scans.is_absent()) {
    record(directives::kMaxScans);
    if (scans.value()) max_scans = *scans.value();
  }
  const auto inlist = get_directive<std::uint64_t>(dirs, scope, directives::kMaxInlist);
  if (!inlist.is_absent()) {
    record(directives::kMaxInlist);
    if (inlist.value()) max_inlist = *inlist.value();
  }
  const auto serial = get_directive<std::uint64_t>(dirs, scope, directives::kMaxSerialRanges);
  if (!serial.is_absent()) {
    record(directives::kMaxSerialRanges);
    max_serial_ranges = serial.value_or(kMaxSerialRanges);
  }
  return false;
}

std::string IndexBuildInfo::alias() const { return collection ? collection->alias : std::string(); }

bool IndexBuildInfo::covers_all_paths(const zql_shared::IndexDescriptor& index) const {
  if (!has_projection || !paths_to_cover || paths_to_cover->has_generated_paths) return false;
  const auto covered = [&](const IndexPath& path) {
    if (path.starts_at_id()) return true;
    return std::ranges::any_of(index.keys, [&](const zql_shared::IndexKey& k) {
      // Both conditions must hold for the same key; one that covers the path but does not hold
      // MISSING is passed over.
      return k.include_missing && k.key.covers(path);
    });
  };
  if (!std::ranges::all_of(paths_to_cover->filter_paths, covered)) return false;
  // Absent output paths mean that nothing more is read, so the filter paths alone decide.
  return !paths_to_cover->output_paths || std::ranges::all_of(*paths_to_cover->output_paths, covered);
}

}  // namespace zelto::zql::planner::rule_based
