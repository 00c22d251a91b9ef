/*
 * Builds the ADVISE node and renders it, together with its index entries, as value objects. The
 * factory moves its arguments into a shared const node, so nothing changes after construction.
 * Rendering goes from the node through the list helper to the single index, and optional parts are
 * left out when empty.
 */
#include "zql/plan/relational/advise.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


Value advise::SuggestedIndex::to_value() const {
  Value::Array key_values;
  key_values.reserve(keys.size());
  for (const auto& k : keys) key_values.push_back(k.to_value_object());
  Value::Object o{
      {"datasource", Value::string(datasource)},
      {"collectionName", Value::string(collection_name)},
      {"indexName", Value::string(index_name)},
      {"keys", Value::array(std::move(key_values))},
  };
  // An existing index has an empty reason and so gives an object with four members; a suggestion
  // with a reason gives five.
  if (!reason.empty()) o.emplace("reason", Value::string(reason));
  return Value::object(std::move(o));
}

namespace {
Value suggestions(const std::vector<advise::SuggestedIndex>& list) {
  Value::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(s.to_value());
  return Value::array(std::move(out));
}
}  // namespace

PlanOperator PlanOperator::new_advise(std::uint64_t id, std::string statement, std::string note,
                                      std::vector<advise::SuggestedIndex> suggested_indexes,
                                      std::vector<advise::SuggestedIndex> existing_indexes,
                                      std::vector<PlanOperator> children) {
  return PlanOperator(std::make_shared<const advise::AdviseOperator>(
      advise::AdviseOperator{id, std::move(statement), std::move(note), std::move(suggested_indexes),
                             std::move(existing_indexes), std::move(children)}));
}

Value::Object advise::AdviseOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("advise");
  o.emplace("statement", Value::string(statement));
  // An empty list gives no key at all, so a missing "suggestedIndexes" means that there are none.
  if (!suggested_indexes.empty()) o.emplace("suggestedIndexes", suggestions(suggested_indexes));
  if (!existing_indexes.empty()) o.emplace("existingIndexes", suggestions(existing_indexes));
  // The children are rendered with the same profile as this node.
  if (!children.empty()) o.emplace("children", render::nodes(children, profile));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
