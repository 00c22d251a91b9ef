/*
 * Turns statement bindings into pairs of expression and alias, in their given order, and renders a
 * pair as an object in which an empty alias is what marks a wildcard.
 */
#include "zql/plan/relational/binding.h"

#include "zql/plan/render.h"
#include "zql/resolver/records/select.h"

namespace zelto::zql::plan {

using types::Value;

AsyncBinding AsyncBinding::from(resolver::select::Binding binding) {
  return AsyncBinding{std::move(binding.expr), std::move(binding.alias)};
}

std::vector<AsyncBinding> AsyncBinding::from_list(std::vector<resolver::select::Binding> bindings) {
  std::vector<AsyncBinding> out;
  out.reserve(bindings.size());
  // The list was taken by value, so its elements can be moved from.
  for (auto& b : bindings) out.push_back(from(std::move(b)));
  return out;
}

Value AsyncBinding::to_value() const {
  Value::Object o;
  o.emplace("expression", render::expr_text(expr));
  if (alias.empty()) {
    o.emplace("wildcard", Value(true));
  } else {
    o.emplace("alias", Value::string(alias));
  }
  return Value::object(std::move(o));
}

}  // namespace zelto::zql::plan
