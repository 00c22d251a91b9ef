/*
 * Supplies the value-building helpers that the plan nodes' to_value_object methods share; nodes()
 * calls back into each child's to_value_object, so a plan tree renders recursively with one
 * profile.
 */
#include "zql/plan/render.h"

namespace zelto::zql::plan::render {

using types::Value;

Value texts(std::span<const std::string> items) {
  Value::Array out;
  out.reserve(items.size());
  for (const auto& t : items) out.emplace_back(Value::string(t));
  return Value::array(std::move(out));
}

Value nodes(std::span<const PlanOperator> children, const RunStatistics* profile) {
  Value::Array out;
  out.reserve(children.size());
  for (const auto& c : children) out.emplace_back(Value::object(c.to_value_object(profile)));
  return Value::array(std::move(out));
}

Value::Object node_object(std::string_view name) {
  Value::Object o;
  o.emplace("#operator", Value::string(std::string(name)));
  return o;
}

void add_collection(Value::Object& o, const std::string& datasource, const std::string& collection,
                    const std::string& alias) {
  // Unlike emplace, insert_or_assign replaces a field that is already present.
  o.insert_or_assign("datasource", Value::string(datasource));
  o.insert_or_assign("collection", Value::string(collection));
  o.insert_or_assign("alias", Value::string(alias));
}

void add_stats(Value::Object& o, std::uint64_t id, const RunStatistics* profile) {
  // A null profile means the plan is rendered without a run, so there is nothing to add.
  if (profile == nullptr) return;
  // Without a record the object is left as it is, with no null "#stats" in it.
  if (auto stats = profile->node_statistics(id)) o.insert_or_assign("#stats", std::move(*stats));
}

}  // namespace zelto::zql::plan::render
