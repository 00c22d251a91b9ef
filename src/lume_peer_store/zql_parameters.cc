/*
 * Carries out the showing and altering of configuration parameters and packs the resulting names
 * and values into a single item. Errors from the parameter store are passed back unchanged, and an
 * alteration answers with values read after the change.
 */
#include "lume_peer_store/zql_parameters.h"

#include <utility>

#include "zql_shared/scalar_expr/functions/like.h"

namespace zelto::lume_peer_store::zql_parameters {

std::expected<Values, configuration::Error> shown(const configuration::ParameterStore& params,
                                                  const zql::resolver::Show& what) {
  Values values;
  // A single named parameter can fail the lookup; the listing below cannot, and a pattern that
  // matches nothing leaves an empty result.
  if (const auto* one = std::get_if<zql::resolver::Show::Parameter>(&what.node)) {
    auto value = params.get_value(one->name);
    if (!value) return std::unexpected(std::move(value.error()));
    values.emplace(one->name, std::move(*value));
    return values;
  }
  values = params.get_all_values();
  if (const auto* pattern = std::get_if<zql::resolver::Show::Pattern>(&what.node)) {
    std::erase_if(values, [&](const auto& entry) {
      return !zql_shared::functions::like_match(entry.first, pattern->pattern, pattern->case_insensitive,
                                                pattern->escape_char);
    });
  }
  return values;
}

std::expected<Values, configuration::Error> altered(const configuration::ParameterStore& params,
                                                    const zql::resolver::system_parameter::AlterSystem& statement,
                                                    configuration::PersistMode mode) {
  using zql::resolver::system_parameter::AlterSystem;
  // Points into the statement, which outlives this call, so the name is not copied.
  const std::string* name = nullptr;
  if (const auto* set = std::get_if<AlterSystem::Set>(&statement.node)) {
    if (auto done = params.set_value(set->name, set->value, mode); !done) return std::unexpected(std::move(done.error()));
    name = &set->name;
  } else if (const auto* reset = std::get_if<AlterSystem::Reset>(&statement.node)) {
    if (auto done = params.reset(reset->name, mode); !done) return std::unexpected(std::move(done.error()));
    name = &reset->name;
  } else {
    if (auto done = params.reset_all(mode); !done) return std::unexpected(std::move(done.error()));
    // A reset of everything has no single name to report, so it answers with all values.
    return params.get_all_values();
  }
  // Read back from the parameter store, so the answer is what it now reports rather than the text
  // of the statement; after a reset, the statement holds no value to show.
  auto value = params.get_value(*name);
  if (!value) return std::unexpected(std::move(value.error()));
  Values values;
  values.emplace(*name, std::move(*value));
  return values;
}

// All values become members of one object, so the list holds exactly one item, even when there are
// no values. None means the object could not be made into an item.
std::optional<std::vector<zql::value::Item>> one_object(Values values) {
  types::Value::Object object;
  for (auto& [name, value] : values) object.insert_or_assign(name, std::move(value));
  auto item = zql::value::Item::from_object(std::move(object));
  if (!item) return std::nullopt;
  std::vector<zql::value::Item> items;
  items.push_back(std::move(*item));
  return items;
}

}  // namespace zelto::lume_peer_store::zql_parameters
