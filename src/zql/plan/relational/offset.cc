/*
 * Builds the OFFSET node and renders the number of rows to skip as an unsigned 64-bit value; an
 * offset of 0 is still shown.
 */
#include "zql/plan/relational/offset.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_offset(std::uint64_t id, std::uint64_t offset) {
  return PlanOperator(std::make_shared<const offset::OffsetOperator>(offset::OffsetOperator{id, offset}));
}

Value::Object offset::OffsetOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("offset");
  o.emplace("offset", Value::u64(offset));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
