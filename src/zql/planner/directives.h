// Per-statement directives: settings keyed "#name" that steer how one statement is planned and
// run, read by the planner through one typed getter.
//
// A directive map holds directives at its top level and, under a collection's alias, a scope
// object whose directives apply to that collection alone and override the top level for it.
// The engine keeps default directives (system parameter "zql_default_directives") and merges a
// statement's own directive object over them for every evaluation (DefaultDirectives).
//
// Statements may come from peers, so the merge keeps the engine's limits: a statement may lower
// "#max_joins", "#max_scans" and "#max_inlist" but never raise them above what the defaults
// alone give (the configured default directive, else the built-in default).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"

namespace zelto::zql::planner::directives {

// The planner's directive map: absent, or one object of directives and scopes.
using DirectiveMap = types::Value::Object;
using Directives = std::optional<DirectiveMap>;

inline constexpr std::string_view kAutoUseIds = "#auto_use_ids";
inline constexpr std::string_view kDedupScans = "#dedup_scans";
inline constexpr std::string_view kDisableCovering = "#disable_covering";
inline constexpr std::string_view kDisableDml = "#disable_dml";
inline constexpr std::string_view kDisableIndexScan = "#disable_index_scan";
inline constexpr std::string_view kDisableIntersectEo = "#disable_intersect_eo";
inline constexpr std::string_view kDisableSpecial = "#disable_special";
inline constexpr std::string_view kIndex = "#index";
inline constexpr std::string_view kIntersects = "#intersects";
inline constexpr std::string_view kMaxInlist = "#max_inlist";
inline constexpr std::string_view kMaxJoins = "#max_joins";
inline constexpr std::string_view kMaxScans = "#max_scans";
inline constexpr std::string_view kMaxSerialRanges = "#max_serial_ranges";
inline constexpr std::string_view kPreferOrder = "#prefer_order";
inline constexpr std::string_view kProfile = "#profile";
inline constexpr std::string_view kReprepare = "#reprepare";

// The built-in values of the limits a statement cannot raise.
inline constexpr std::uint64_t kDefaultMaxJoins = 10;
inline constexpr std::uint64_t kDefaultMaxScans = 32;
inline constexpr std::uint64_t kDefaultMaxInlist = std::numeric_limits<std::uint64_t>::max();

// What a getter answers: the directive is set nowhere that applies, is set to a value that
// cannot be read as the requested type, or reads as a value. Readers treat the first two alike.
template <class T>
class DirectiveAnswer {
 public:
  static DirectiveAnswer absent() { return DirectiveAnswer(false, std::nullopt); }
  static DirectiveAnswer unusable() { return DirectiveAnswer(true, std::nullopt); }
  static DirectiveAnswer of(T value) { return DirectiveAnswer(true, std::move(value)); }

  bool is_absent() const noexcept { return !present_; }
  bool is_unusable() const noexcept { return present_ && !value_; }
  // The value; nothing when absent or unusable.
  const std::optional<T>& value() const noexcept { return value_; }
  T value_or(T fallback) const { return value_ ? *value_ : std::move(fallback); }

  friend bool operator==(const DirectiveAnswer&, const DirectiveAnswer&) = default;

 private:
  DirectiveAnswer(bool present, std::optional<T> value) : present_(present), value_(std::move(value)) {}
  bool present_;
  std::optional<T> value_;
};

// How a directive value reads as T; nothing when it cannot. Defined for text, the unsigned
// 64-bit integer, boolean and list of texts.
template <class T>
struct DirectiveFromValue;

template <>
struct DirectiveFromValue<std::string> {
  // A string as it is, a boolean as "true" or "false".
  static std::optional<std::string> get_from_value(const types::Value& v);
};
template <>
struct DirectiveFromValue<std::uint64_t> {
  // Negative numbers and NaN give the largest value (no limit); floats truncate toward zero and
  // saturate.
  static std::optional<std::uint64_t> get_from_value(const types::Value& v);
};
template <>
struct DirectiveFromValue<bool> {
  // A boolean, or exactly the text "true" or "false".
  static std::optional<bool> get_from_value(const types::Value& v);
};
template <>
struct DirectiveFromValue<std::vector<std::string>> {
  // The string elements of an array; one non-empty string; an empty string or null is unusable;
  // anything else is an empty list.
  static std::optional<std::vector<std::string>> get_from_value(const types::Value& v);
};

// The directive `key` for the collection `scope` (empty: no scope) read as T. A scope object's
// entry, usable or not, replaces the top-level answer.
template <class T>
DirectiveAnswer<T> get_directive(const Directives& directives, std::string_view scope, std::string_view key) {
  if (!directives) return DirectiveAnswer<T>::absent();
  const auto read = [&](const DirectiveMap& map) -> std::optional<DirectiveAnswer<T>> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    auto v = DirectiveFromValue<T>::get_from_value(it->second);
    return v ? DirectiveAnswer<T>::of(std::move(*v)) : DirectiveAnswer<T>::unusable();
  };
  DirectiveAnswer<T> answer = read(*directives).value_or(DirectiveAnswer<T>::absent());
  if (!scope.empty()) {
    const auto it = directives->find(scope);
    if (it != directives->end()) {
      if (const types::Value::Object* scoped = it->second.if_object()) {
        if (auto inner = read(*scoped)) answer = std::move(*inner);
      }
    }
  }
  return answer;
}

// A boolean directive whose default is false: on only when it reads as true.
bool is_directive_on(const Directives& directives, std::string_view scope, std::string_view key);
// "#auto_use_ids", on by default: off only when it reads as false.
bool auto_use_ids(const Directives& directives, std::string_view scope);
// Whether a statement's own directive object asks to drop its cached plan: "#reprepare" must be
// the boolean true (the text "true" does not count).
bool wants_reprepare(const std::optional<types::Value>& own);

// The directives of one evaluation: a copy of `defaults` when `own` is absent or not an object,
// else the defaults (or an empty map) with every entry of `own` put over them whole (a scope
// object replaces the default scope of that key). The limits "#max_joins", "#max_scans" and
// "#max_inlist" then read, for every scope, no higher than the defaults alone give.
Directives merge_directives(const Directives& defaults, const std::optional<types::Value>& own);

// The engine's default directives, shared by every evaluation and replaced when the system
// parameter changes.
class DefaultDirectives {
 public:
  DefaultDirectives() = default;
  // An empty map means no defaults.
  explicit DefaultDirectives(DirectiveMap defaults) { set(std::move(defaults)); }

  // Replaces the defaults; an empty map means none.
  void set(DirectiveMap defaults);
  Directives get() const;
  // merge_directives over the current defaults.
  Directives get_merged(const std::optional<types::Value>& own) const;

 private:
  mutable std::shared_mutex mutex_;
  Directives defaults_;
};

}  // namespace zelto::zql::planner::directives
