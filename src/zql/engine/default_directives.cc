/*
 * Holds one optional object behind a reader-writer lock: readers copy it out under the shared lock
 * and merge on that copy, so a concurrent set() cannot mix two sets of defaults in one result.
 */
#include "zql/engine/default_directives.h"

#include <mutex>

namespace zelto::zql::engine {

namespace {
// Keeps defaults_ from ever holding an empty object, so get() reports cleared defaults as none,
// not {}.
std::optional<types::Value::Object> none_if_empty(const types::Value::Object& o) {
  if (o.empty()) return std::nullopt;
  return o;
}
}  // namespace

DefaultDirectives::DefaultDirectives(const types::Value::Object& defaults) : defaults_(none_if_empty(defaults)) {}

std::optional<types::Value::Object> DefaultDirectives::get() const {
  std::shared_lock lock(mu_);
  return defaults_;
}

std::optional<types::Value::Object> DefaultDirectives::get_merged(
    const std::optional<types::Value::Object>& own) const {
  std::optional<types::Value::Object> merged = get();
  if (!own) return merged;
  if (!merged) return own;
  // Overwrites on a clash: default #max_joins 2 with own 5 gives 5, where a plain insert would
  // keep 2.
  for (const auto& [name, value] : *own) merged->insert_or_assign(name, value);
  return merged;
}

std::optional<types::Value::Object> DefaultDirectives::get_merged(const std::optional<types::Value>& own) const {
  const types::Value::Object* object = own ? own->if_object() : nullptr;
  if (!object) return get();
  return get_merged(std::optional<types::Value::Object>(*object));
}

void DefaultDirectives::set(const types::Value::Object& defaults) {
  // Copied before the exclusive lock is taken, so readers wait only for the assignment.
  auto next = none_if_empty(defaults);
  std::unique_lock lock(mu_);
  defaults_ = std::move(next);
}

}  // namespace zelto::zql::engine
