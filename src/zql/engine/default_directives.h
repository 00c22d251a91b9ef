// Directives applied to every statement an engine runs, set from a system parameter. A statement's
// own directive of the same name wins; the defaults fill in the rest.
#pragma once

#include <optional>
#include <shared_mutex>

#include "runtime/short_rw_lock.h"
#include "types/value/value.h"

namespace zelto::zql::engine {

class DefaultDirectives {
 public:
  DefaultDirectives() = default;
  // An empty object means no defaults, as an absent one does.
  explicit DefaultDirectives(const types::Value::Object& defaults);

  // A copy of the defaults; none when none are in force.
  std::optional<types::Value::Object> get() const;

  // The directives a statement runs with: a copy of the defaults with every entry of `own`
  // put over them; `own` alone without defaults; the defaults alone without `own`.
  std::optional<types::Value::Object> get_merged(const std::optional<types::Value::Object>& own) const;
  // The same, for a statement's directives as they come out of resolution (an object value;
  // anything else counts as none).
  std::optional<types::Value::Object> get_merged(const std::optional<types::Value>& own) const;

  // Replaces the defaults; an empty object clears them.
  void set(const types::Value::Object& defaults);

 private:
  mutable runtime::ShortRwLock mu_;
  std::optional<types::Value::Object> defaults_;
};

}  // namespace zelto::zql::engine
