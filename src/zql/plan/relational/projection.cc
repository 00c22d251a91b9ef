/*
 * Builds the projection node by reducing the statement's bindings to expression and alias, and
 * renders the items in their given order.
 */
#include "zql/plan/relational/projection.h"

#include "zql/plan/render.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::plan {

using types::Value;

PlanOperator PlanOperator::new_projection(std::uint64_t id, std::vector<resolver::select::Binding> projections,
                                          bool keep_input) {
  return PlanOperator(std::make_shared<const projection::ProjectionOperator>(
      projection::ProjectionOperator{id, AsyncBinding::from_list(std::move(projections)), keep_input}));
}

// keep_input does not appear in the object, so two projections that differ in that flag alone have
// the same "projections" output.
Value::Object projection::ProjectionOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("projection");
  Value::Array items;
  items.reserve(projections.size());
  for (const auto& b : projections) items.push_back(b.to_value());
  o.emplace("projections", Value::array(std::move(items)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
