#include "zql/expression/binding_context.h"

namespace zelto::zql::expression {

void BindingContext::add(std::string qualifier, std::string name) {
  if (scopes_.empty()) scopes_.emplace_back();
  scopes_.back().push_back(NameBinding{std::move(qualifier), std::move(name)});
}

std::optional<std::string> BindingContext::contains(std::string_view name) const {
  if (outer_) {
    for (const NameBinding& b : *outer_) {
      if (b.name == name) return b.qualifier;
    }
  }
  for (const auto& scope : scopes_) {
    for (const NameBinding& b : scope) {
      if (b.name == name) return b.qualifier;
    }
  }
  return std::nullopt;
}

}  // namespace zelto::zql::expression
