// The catalogue of declared system parameters: one record per parameter, built once per
// process on first access and read-only afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "configuration/types.h"
#include "configuration/validation.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::configuration {

// (current value, new value) → the value to store.
using MergeFn = Value (*)(Value current, Value update);

// The shallow object merge: when both are objects, the current one with every entry of the
// new one put over it; otherwise the new value.
Value merge_object_shallow(Value current, Value update);

class ParameterIndexRecord {
 public:
  // Builds a record from a typed default; a default that fails its validator ends the
  // process with the validation error's display text.
  template <ParameterValueType T>
  static ParameterIndexRecord make(std::string_view name, const T& default_value, AbstractValueValidator validator,
                                   MergeFn merge, bool hidden) {
    return ParameterIndexRecord(name, ValueType<T>::id, ValueType<T>::to_value(default_value),
                                ValueType<T>::debug(default_value), std::move(validator), merge, hidden);
  }

  std::string_view name;
  TypeId type_id;
  std::string_view type_name;
  ValidatedValue default_value;
  std::string default_debug;
  AbstractValueValidator validator;
  MergeFn merge = nullptr;
  bool hidden = false;

  // The record's validator on `value`, for the record's name and type.
  std::expected<ValidatedValue, Error> validate_value(Value value) const {
    return validator.validate(std::move(value), name, type_id, type_name);
  }

  // Typed validation: T must be compatible with the declared type, the value must pass the
  // validator, and it comes back as T.
  template <ParameterValueType T>
  std::expected<T, Error> validate(T value) const {
    if (!types_are_compatible(ValueType<T>::id, type_id)) return std::unexpected(incompatible(ValueType<T>::id));
    auto validated = validate_value(ValueType<T>::to_value(value));
    if (!validated) return std::unexpected(std::move(validated.error()));
    return std::move(*validated).template coerce<T>();
  }

  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  ParameterIndexRecord(std::string_view name, TypeId type_id, Value default_value, std::string default_debug,
                       AbstractValueValidator validator, MergeFn merge, bool hidden);
  Error incompatible(TypeId requested) const;
};

// The process-wide catalogue: name → record, names compared byte for byte.
class ParameterIndex {
 public:
  using Map = std::unordered_map<std::string_view, ParameterIndexRecord>;

  ParameterIndex() { map_.reserve(512); }
  // A later record under the same name replaces the earlier one.
  void insert(ParameterIndexRecord record);

  const ParameterIndexRecord* find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  std::size_t size() const noexcept { return map_.size(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// The catalogue, built by the first call (concurrent first calls wait for it).
const ParameterIndex& parameter_index();
// Shorthand for parameter_index().find(name).
inline const ParameterIndexRecord* find_parameter(std::string_view name) { return parameter_index().find(name); }

}  // namespace zelto::configuration
