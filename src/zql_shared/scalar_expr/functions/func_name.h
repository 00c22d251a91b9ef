// FuncName: the reference to a built-in function that compiled expressions carry in place of
// the function object, so that expressions copy, compare and hash without the registry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace zelto::zql_shared::functions {

class ScalarFunction;

struct FuncName {
  std::string name;  // the registry key: lower-case for names, the operator text for operators
  std::int32_t min_args = 0;
  std::int32_t max_args = 0;
  bool deterministic = true;
  bool allows_index_scan_on_args = true;
  bool is_read_only = true;
  // The registry's function for `name` when lookup() made this reference: evaluation then
  // calls it without hashing the name again for every row. Not part of the reference's
  // identity (comparisons and hashes leave it out); registry entries live as long as the process.
  const ScalarFunction* function = nullptr;

  // The function registered under `name` lower-cased (full Unicode lower-casing), looking
  // among the operators too when asked; nothing when absent.
  static std::optional<FuncName> lookup(std::string_view name, bool include_operators);
  // lookup(name, true).
  static std::optional<FuncName> try_from(std::string_view name) { return lookup(name, true); }

  // Field by field in declaration order: names bytewise, bounds as signed numbers, false first.
  friend bool operator==(const FuncName& a, const FuncName& b);
  friend std::strong_ordering operator<=>(const FuncName& a, const FuncName& b);

  // FuncName { name: "...", min_args: .., max_args: .., ... }
  std::string debug_string() const;
};

namespace detail {
inline auto func_name_key(const FuncName& f) noexcept {
  return std::tie(f.name, f.min_args, f.max_args, f.deterministic, f.allows_index_scan_on_args, f.is_read_only);
}
}  // namespace detail

inline bool operator==(const FuncName& a, const FuncName& b) {
  return detail::func_name_key(a) == detail::func_name_key(b);
}
inline std::strong_ordering operator<=>(const FuncName& a, const FuncName& b) {
  return detail::func_name_key(a) <=> detail::func_name_key(b);
}

}  // namespace zelto::zql_shared::functions
