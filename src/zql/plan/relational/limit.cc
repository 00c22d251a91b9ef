/*
 * Builds the LIMIT node and renders its row count as an unsigned 64-bit value; a limit of 0 is
 * stored and shown without special treatment.
 */
#include "zql/plan/relational/limit.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_limit(std::uint64_t id, std::uint64_t limit) {
  return PlanOperator(std::make_shared<const limit::LimitOperator>(limit::LimitOperator{id, limit}));
}

Value::Object limit::LimitOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("limit");
  o.emplace("limit", Value::u64(limit));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
