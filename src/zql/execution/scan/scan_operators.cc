#include "zql/execution/scan/scan_operators.h"

#include <utility>
#include <variant>

#include "zql/execution/scan/index_scan.h"
#include "zql/execution/scan/intersect_scan.h"
#include "zql/execution/scan/union_scan.h"
#include "zql/plan/index_scan.h"
#include "zql/plan/intersect_scan.h"
#include "zql/plan/union_scan.h"

namespace zelto::zql::execution::scan {

std::unique_ptr<ExecutionOperator> build_scan_operator(OperatorParts& parts) {
  if (const auto* index = std::get_if<std::shared_ptr<const plan::index_scan::IndexScanOperator>>(&parts.node)) {
    return std::make_unique<IndexScanOperator>(*index, std::move(parts.collection), std::move(parts.output),
                                               std::move(parts.input));
  }
  if (const auto* unite = std::get_if<std::shared_ptr<const plan::union_scan::UnionScanOperator>>(&parts.node)) {
    return std::make_unique<UnionScanOperator>(*unite, std::move(parts.child_senders), std::move(parts.child_receivers),
                                               std::move(parts.output), std::move(parts.input));
  }
  if (const auto* intersect =
          std::get_if<std::shared_ptr<const plan::intersect_scan::IntersectScanOperator>>(&parts.node)) {
    return std::make_unique<IntersectScanOperator>(*intersect, std::move(parts.child_senders),
                                                   std::move(parts.child_receivers), std::move(parts.output),
                                                   std::move(parts.input), parts.all_inputs_mask);
  }
  return nullptr;
}

}  // namespace zelto::zql::execution::scan
