/*
 * Builds index scan nodes, derives covering versions of them and renders both; a built node is
 * shared and const, so as_covering changes a copy and hands that back.
 */
#include "zql/plan/scan/index_scan.h"

#include "logging/panic.h"
#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_index_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                          std::string collection, std::string alias, access::ScanDescriptor scan,
                                          std::string directives) {
  return PlanOperator(std::make_shared<const index_scan::IndexScanOperator>(
      index_scan::IndexScanOperator{id, std::move(descriptor), std::move(datasource), std::move(collection),
                                    std::move(alias), std::move(scan), std::move(directives)}));
}

index_scan::IndexScanOperator index_scan::IndexScanOperator::as_covering() const {
  IndexScanOperator copy = *this;
  // The pointer must come from the copy's scan: the original is const and may be in use by other
  // holders of the node.
  auto* index = copy.scan.operation.if_index_scan();
  // Index choice never builds an index-scan node over another kind of scan.
  if (index == nullptr) zelto::panic("internal error: entered unreachable code");
  index->covering = true;
  return copy;
}

Value::Object index_scan::IndexScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("indexScan");
  render::add_collection(o, datasource, collection, alias);
  // An index scan has no storage path to show, so null is passed where a collection scan passes
  // its path.
  o.emplace("desc", Value::object(scan.to_value(Value::null())));
  // An empty string means that no directive was recorded, and the field is left out.
  if (!directives.empty()) o.emplace("directives", Value::string(directives));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
