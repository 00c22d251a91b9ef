/*
 * Builds the plan node for a remove statement sent to remote nodes and renders its target, node
 * list and node filter for EXPLAIN.
 */
#include "zql/plan/modification/remote_remove.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_remote_remove(std::uint64_t id, std::string datasource, std::string collection,
                                             std::string alias, std::string auth, std::vector<std::string> nodes,
                                             std::optional<zql_shared::ScalarExpr> node_filter,
                                             zql_shared::ast::RemoveMode mode, bool returning) {
  // Datasource, collection, alias and auth are four adjacent strings matched to fields by
  // position, so their order here must follow the struct; the compiler would accept a swap.
  return PlanOperator(std::make_shared<const remote_remove::RemoteRemoveOperator>(
      remote_remove::RemoteRemoveOperator{id, std::move(datasource), std::move(collection), std::move(alias),
                                          std::move(auth), std::move(nodes), std::move(node_filter), mode,
                                          returning}));
}

Value::Object remote_remove::RemoteRemoveOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("remoteRemove");
  render::add_collection(o, datasource, collection, alias);
  // Optional parts appear only when present: with two nodes and no filter the object gets a
  // two-element "nodes" array and no "node_filter".
  if (!nodes.empty()) o.emplace("nodes", render::texts(nodes));
  if (node_filter) o.emplace("node_filter", render::expr_text(*node_filter));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
