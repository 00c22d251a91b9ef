// FuncName: the reference to a built-in function that compiled expressions carry in place of
// the function object, so that expressions copy, compare and hash without the registry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::zql_shared::functions {

struct FuncName {
  std::string name;  // the registry key: lower-case for names, the operator text for operators
  std::int32_t min_args = 0;
  std::int32_t max_args = 0;
  bool deterministic = true;
  bool allows_index_scan_on_args = true;
  bool is_read_only = true;

  // The function registered under `name` lower-cased (full Unicode lower-casing), looking
  // among the operators too when asked; nothing when absent.
  static std::optional<FuncName> lookup(std::string_view name, bool include_operators);
  // lookup(name, true).
  static std::optional<FuncName> try_from(std::string_view name) { return lookup(name, true); }

  // Field by field in declaration order: names bytewise, bounds as signed numbers, false first.
  friend bool operator==(const FuncName&, const FuncName&) = default;
  friend std::strong_ordering operator<=>(const FuncName&, const FuncName&) = default;

  // FuncName { name: "...", min_args: .., max_args: .., ... }
  std::string debug_string() const;
};

}  // namespace zelto::zql_shared::functions
