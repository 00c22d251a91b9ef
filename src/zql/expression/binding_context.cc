/*
 * Resolves a name to the qualifier it was bound with, asking the outer index, if there is one,
 * before the context's own scopes.
 */
#include "zql/expression/binding_context.h"

namespace zelto::zql::expression {

// The first binding of a name wins: try_emplace leaves an existing entry unchanged.
void NameIndex::add(NameBinding binding) {
  qualifiers_.try_emplace(std::move(binding.name), std::move(binding.qualifier));
}

const std::string* NameIndex::qualifier_of(std::string_view name) const {
  auto it = qualifiers_.find(name);
  return it == qualifiers_.end() ? nullptr : &it->second;
}

void BindingContext::add(std::string qualifier, std::string name) {
  if (scopes_.empty()) scopes_.emplace_back();
  scopes_.back().push_back(NameBinding{std::move(qualifier), std::move(name)});
}

std::optional<std::string> BindingContext::contains(std::string_view name) const {
  if (outer_) {
    if (const std::string* qualifier = outer_->qualifier_of(name)) return *qualifier;
  }
  // Searched front to back, so the earliest scope holding the name decides.
  for (const auto& scope : scopes_) {
    for (const NameBinding& b : scope) {
      if (b.name == name) return b.qualifier;
    }
  }
  return std::nullopt;
}

}  // namespace zelto::zql::expression
