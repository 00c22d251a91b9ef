/*
 * Builds the plan node for a query run on a remote node and renders it for EXPLAIN around the scan
 * descriptor's own description.
 */
#include "zql/plan/modification/remote_query_scan.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_remote_query_scan(std::uint64_t id, std::string datasource, std::string alias,
                                                 access::ScanDescriptor scan) {
  return PlanOperator(std::make_shared<const remote_query_scan::RemoteQueryScanOperator>(
      remote_query_scan::RemoteQueryScanOperator{id, std::move(datasource), std::move(alias), std::move(scan)}));
}

Value::Object remote_query_scan::RemoteQueryScanOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("remoteQueryScan");
  // The descriptor's members are wrapped in one nested object, so they cannot collide with "alias"
  // or "datasource" beside them. Here to_value is called with a null value as its argument.
  o.emplace("descriptor", Value::object(scan.to_value(Value::null())));
  o.emplace("alias", Value::string(alias));
  o.emplace("datasource", Value::string(datasource));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
