/*
 * Builds the plan node that applies mutators to incoming rows, and renders it for EXPLAIN with
 * each mutator as one line of text.
 */
#include "zql/plan/modification/update.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_update(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                      std::string collection, std::string alias, zql_shared::ast::CrdtTypeMap def,
                                      update::MutationFlags mutation_flags,
                                      std::vector<zql_shared::ast::Mutator> mutators, bool returning) {
  return PlanOperator(std::make_shared<const update::UpdateOperator>(
      update::UpdateOperator{id, std::move(descriptor), std::move(datasource), std::move(collection),
                             std::move(alias), std::move(def), mutation_flags, std::move(mutators), returning}));
}

Value::Object update::UpdateOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("update");
  // The type map, mutation flags and returning are not written, so updates that differ only in
  // those render the same, statistics aside.
  render::add_collection(o, datasource, collection, alias);
  Value::Array texts;
  texts.reserve(mutators.size());
  // Each text is the printed path, one space and the printed mutation, built up in the same
  // string, so this relies on print appending to t. A path printed as a.b and a mutation printed
  // as M give "a.b M". Mutator order is kept.
  for (const auto& m : mutators) {
    std::string t;
    zql_shared::ast::print(t, m.path);
    t += ' ';
    zql_shared::ast::print(t, m.mutation);
    texts.push_back(Value::string(std::move(t)));
  }
  o.emplace("mutators", Value::array(std::move(texts)));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
