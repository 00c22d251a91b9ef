/*
 * Builds sort nodes and renders them for EXPLAIN: new_sort freezes the terms in a shared const
 * SortOperator, and to_value_object later turns each term into a key and direction pair.
 */
#include "zql/plan/relational/sort.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


Value sort::sort_term_to_value(const SortTerm& term) {
  return Value::object({
      {"key", render::expr_text(term.first)},
      {"direction", Value::string(term.second == types::QuerySortDirection::Ascending ? "asc" : "desc")},
  });
}

PlanOperator PlanOperator::new_sort(std::uint64_t id, std::vector<SortTerm> order_by,
                                    std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
  // A missing OFFSET becomes 0, so the rendering leaves out "offset" for an absent OFFSET and for
  // OFFSET 0 alike.
  return PlanOperator(
      std::make_shared<const sort::SortOperator>(sort::SortOperator{id, std::move(order_by), limit, offset.value_or(0)}));
}

Value::Object sort::SortOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("sort");
  Value::Array terms;
  terms.reserve(order_by.size());
  for (const auto& t : order_by) terms.push_back(sort_term_to_value(t));
  o.emplace("orderBy", Value::array(std::move(terms)));
  // Tests presence, not value: LIMIT 0 is still shown.
  if (limit) o.emplace("limit", Value::u64(*limit));
  if (offset != 0) o.emplace("offset", Value::u64(offset));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
