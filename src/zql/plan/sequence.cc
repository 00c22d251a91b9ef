/*
 * Builds sequence nodes over owned child plans and renders them recursively.
 */
#include "zql/plan/sequence.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_sequence(std::uint64_t id, std::vector<PlanOperator> children) {
  return PlanOperator(
      std::make_shared<const sequence::SequenceOperator>(sequence::SequenceOperator{id, std::move(children)}));
}

Value::Object sequence::SequenceOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("sequence");
  // The array keeps the order of the children, which is the order in which rows flow through the
  // pipeline.
  o.emplace("children", render::nodes(children, profile));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
