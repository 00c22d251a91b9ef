/*
 * Turns one plan node into the scan operator that executes it, by testing the node's variant
 * against each scan kind in turn. Kinds that read the store take the collection, while union and
 * intersect take the ends of their children instead. Parts are moved out only once a kind has
 * matched, so a caller that gets null back still owns them and can offer them elsewhere.
 */
#include "zql/execution/scan/scan_operators.h"

#include <utility>
#include <variant>

#include "zql/execution/scan/count_scan.h"
#include "zql/execution/scan/fetch.h"
#include "zql/execution/scan/id_scan.h"
#include "zql/execution/scan/scan.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/scan.h"
#include "zql/execution/scan/index_scan.h"
#include "zql/execution/scan/intersect_scan.h"
#include "zql/execution/scan/union_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/scan/union_scan.h"

namespace zelto::zql::execution::scan {

std::unique_ptr<ExecutionOperator> build_scan_operator(OperatorParts& parts) {
  // get_if returns null when the variant holds another kind, so the tests exclude each other and
  // their order does not matter. Dereferencing copies the shared pointer, which leaves the node in
  // parts.
  if (const auto* scan = std::get_if<std::shared_ptr<const plan::scan::ScanOperator>>(&parts.node)) {
    return std::make_unique<ScanOperator>(*scan, std::move(parts.collection), std::move(parts.output),
                                          std::move(parts.input));
  }
  if (const auto* ids = std::get_if<std::shared_ptr<const plan::id_scan::IdScanOperator>>(&parts.node)) {
    return std::make_unique<IdScanOperator>(*ids, std::move(parts.collection), std::move(parts.output),
                                            std::move(parts.input));
  }
  if (const auto* fetch = std::get_if<std::shared_ptr<const plan::fetch::FetchOperator>>(&parts.node)) {
    return std::make_unique<FetchOperator>(*fetch, std::move(parts.collection), std::move(parts.output),
                                           std::move(parts.input));
  }
  if (const auto* count = std::get_if<std::shared_ptr<const plan::count_scan::CountScanOperator>>(&parts.node)) {
    return std::make_unique<CountScanOperator>(*count, std::move(parts.collection), std::move(parts.output),
                                               std::move(parts.input));
  }
  if (const auto* index = std::get_if<std::shared_ptr<const plan::index_scan::IndexScanOperator>>(&parts.node)) {
    // Besides its collection and ends, the index scan is the one kind here that also receives
    // fused_fetch.
    return std::make_unique<IndexScanOperator>(*index, std::move(parts.collection), std::move(parts.output),
                                               std::move(parts.input), std::move(parts.fused_fetch));
  }
  if (const auto* unite = std::get_if<std::shared_ptr<const plan::union_scan::UnionScanOperator>>(&parts.node)) {
    return std::make_unique<UnionScanOperator>(*unite, std::move(parts.child_senders), std::move(parts.child_receivers),
                                               std::move(parts.output), std::move(parts.input));
  }
  if (const auto* intersect =
          std::get_if<std::shared_ptr<const plan::intersect_scan::IntersectScanOperator>>(&parts.node)) {
    // The mask has to match the child lists passed with it, one bit per child: three children need
    // 0b111. With a bit too many, no id could ever be complete.
    return std::make_unique<IntersectScanOperator>(*intersect, std::move(parts.child_senders),
                                                   std::move(parts.child_receivers), std::move(parts.output),
                                                   std::move(parts.input), parts.all_inputs_mask);
  }
  // Nothing has been moved at this point, so output and input are still in parts.
  return nullptr;
}

}  // namespace zelto::zql::execution::scan
