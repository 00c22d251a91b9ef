/*
 * Builds the immutable plan node for creating an index and renders it as an EXPLAIN object,
 * reading the record without changing it.
 */
#include "zql/plan/modification/create_index.h"

#include "zql/plan/render.h"

namespace zelto::zql::plan {

using types::Value;


PlanOperator PlanOperator::new_create_index(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                            std::string collection, std::string name,
                                            std::vector<zql_shared::IndexKey> keys, bool fail_if_exists) {
  // The record is initialised by position, so the arguments must follow the field order of
  // CreateIndexOperator; datasource, collection and name are all strings, and a swap among them
  // would still compile.
  return PlanOperator(std::make_shared<const create_index::CreateIndexOperator>(
      create_index::CreateIndexOperator{id, std::move(descriptor), std::move(datasource), std::move(collection),
                                        std::move(name), std::move(keys), fail_if_exists}));
}

Value::Object create_index::CreateIndexOperator::to_value_object(const RunStatistics* profile) const {
  auto o = render::node_object("createIndex");
  o.emplace("collection", Value::string(collection));
  o.emplace("name", Value::string(name));
  // The include-missing choice is not shown.
  Value::Array key_values;
  key_values.reserve(keys.size());
  for (const auto& k : keys) {
    Value::Object ko;
    ko.emplace("key", render::texts(k.key.components()));
    // Written only for descending keys, so a missing member means not descending: a plain key
    // followed by a descending one gives {key}, {key, descending: true}.
    if (k.direction == types::QuerySortDirection::Descending) ko.emplace("descending", Value(true));
    key_values.push_back(Value::object(std::move(ko)));
  }
  o.emplace("keys", Value::array(std::move(key_values)));
  o.emplace("fail_if_exists", Value(fail_if_exists));
  render::add_stats(o, id, profile);
  return o;
}

}  // namespace zelto::zql::plan
