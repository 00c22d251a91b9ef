#include "zql/planner/directives.h"

#include <array>
#include <cmath>
#include <mutex>
#include <utility>

namespace zelto::zql::planner::directives {

using types::Value;

std::optional<std::string> DirectiveFromValue<std::string>::get_from_value(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  if (const bool* b = v.if_bool()) return std::string(*b ? "true" : "false");
  return std::nullopt;
}

std::optional<std::uint64_t> DirectiveFromValue<std::uint64_t>::get_from_value(const Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (const std::uint64_t* u = v.if_u64()) return *u;
  if (const std::int64_t* i = v.if_i64()) return *i < 0 ? kMax : static_cast<std::uint64_t>(*i);
  if (const double* f = v.if_f64()) {
    // 2^64 is the first double the cast cannot hold.
    if (std::isnan(*f) || *f < 0 || *f >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(*f);
  }
  return std::nullopt;
}

std::optional<bool> DirectiveFromValue<bool>::get_from_value(const Value& v) {
  if (const bool* b = v.if_bool()) return *b;
  if (const std::string* s = v.if_string()) {
    if (*s == "true") return true;
    if (*s == "false") return false;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> DirectiveFromValue<std::vector<std::string>>::get_from_value(const Value& v) {
  if (const Value::Array* a = v.if_array()) {
    std::vector<std::string> names;
    for (const Value& e : *a) {
      if (const std::string* s = e.if_string()) names.push_back(*s);
    }
    return names;
  }
  if (const std::string* s = v.if_string()) {
    if (s->empty()) return std::nullopt;
    return std::vector<std::string>{*s};
  }
  if (v.is_null()) return std::nullopt;
  return std::vector<std::string>{};
}

bool is_directive_on(const Directives& directives, std::string_view scope, std::string_view key) {
  return get_directive<bool>(directives, scope, key).value_or(false);
}

bool auto_use_ids(const Directives& directives, std::string_view scope) {
  return get_directive<bool>(directives, scope, kAutoUseIds).value_or(true);
}

bool wants_reprepare(const std::optional<Value>& own) {
  if (!own) return false;
  const Value* v = own->get_field(kReprepare);
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

namespace {

struct Limit {
  std::string_view key;
  std::uint64_t builtin;
};
constexpr std::array<Limit, 3> kLimits{{
    {kMaxJoins, kDefaultMaxJoins},
    {kMaxScans, kDefaultMaxScans},
    {kMaxInlist, kDefaultMaxInlist},
}};

// Puts `value` under `key` unless it already reads as a number no higher than `ceiling`. A value
// that does not read as a number would fall back to the built-in default, which may be above a
// configured ceiling, so it is replaced too.
void clamp(Value::Object& map, std::string_view key, std::uint64_t ceiling) {
  const auto it = map.find(key);
  if (it == map.end()) return;
  const auto n = DirectiveFromValue<std::uint64_t>::get_from_value(it->second);
  if (!n || *n > ceiling) it->second = Value::u64(ceiling);
}

// Keeps one limit of the merged map within what the defaults alone give, at the top level and
// in every scope the statement wrote. The statement's top-level value also reaches collections
// whose scope it replaced, so a limit the default scope held is carried into the new scope.
void cap_limit(DirectiveMap& merged, const Directives& defaults, const Value::Object& own, const Limit& limit) {
  if (own.contains(limit.key)) {
    clamp(merged, limit.key, get_directive<std::uint64_t>(defaults, "", limit.key).value_or(limit.builtin));
  }
  for (const auto& [scope, unused] : own) {
    if (scope.starts_with('#')) continue;
    const std::uint64_t ceiling = get_directive<std::uint64_t>(defaults, scope, limit.key).value_or(limit.builtin);
    const Value* default_limit = nullptr;
    if (defaults) {
      if (const auto d = defaults->find(scope); d != defaults->end() && d->second.is_object()) {
        default_limit = d->second.get_field(limit.key);
      }
    }
    Value& entry = merged.find(scope)->second;
    if (!entry.is_object()) {
      // A non-object scope is ignored by the getters; it only matters when it hid a default limit.
      if (default_limit == nullptr) continue;
      entry = Value::object();
    }
    Value::Object scoped = entry.object_ref();
    if (!scoped.contains(limit.key) && default_limit != nullptr) scoped.emplace(std::string(limit.key), *default_limit);
    clamp(scoped, limit.key, ceiling);
    entry = Value::object(std::move(scoped));
  }
}

}  // namespace

Directives merge_directives(const Directives& defaults, const std::optional<Value>& own) {
  if (!own || !own->is_object()) return defaults;
  const Value::Object& own_map = own->object_ref();
  DirectiveMap merged = defaults.value_or(DirectiveMap{});
  for (const auto& [key, value] : own_map) merged.insert_or_assign(key, value);
  for (const Limit& limit : kLimits) cap_limit(merged, defaults, own_map, limit);
  return merged;
}

void DefaultDirectives::set(DirectiveMap defaults) {
  Directives next;
  if (!defaults.empty()) next = std::move(defaults);
  std::unique_lock lock(mutex_);
  defaults_ = std::move(next);
}

Directives DefaultDirectives::get() const {
  std::shared_lock lock(mutex_);
  return defaults_;
}

Directives DefaultDirectives::get_merged(const std::optional<Value>& own) const {
  std::shared_lock lock(mutex_);
  return merge_directives(defaults_, own);
}

}  // namespace zelto::zql::planner::directives
