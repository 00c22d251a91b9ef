// The variables bound while an expression is converted: those of enclosing array searches and
// transforms (with the empty qualifier), and bindings handed in by the caller (projection
// columns and group keys an ORDER BY term may name).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::zql::expression {

// (qualifier, name).
using Binding = std::pair<std::string, std::string>;

class BindingContext {
 public:
  BindingContext() = default;
  // `outer` is borrowed and must outlive the context.
  explicit BindingContext(std::vector<std::vector<Binding>> scopes,
                          std::optional<std::span<const Binding>> outer = std::nullopt)
      : scopes_(std::move(scopes)), outer_(outer) {}

  void push() { scopes_.emplace_back(); }
  // Nothing happens when there is no scope.
  void pop() {
    if (!scopes_.empty()) scopes_.pop_back();
  }
  // Into the innermost scope, opening a first one when there is none.
  void add(std::string qualifier, std::string name) {
    if (scopes_.empty()) push();
    scopes_.back().emplace_back(std::move(qualifier), std::move(name));
  }
  // The qualifier of the first binding of `name`: the outer bindings first, then the scopes from
  // the outermost to the innermost.
  std::optional<std::string> contains(std::string_view name) const {
    if (outer_) {
      for (const auto& [q, n] : *outer_) {
        if (n == name) return q;
      }
    }
    for (const auto& scope : scopes_) {
      for (const auto& [q, n] : scope) {
        if (n == name) return q;
      }
    }
    return std::nullopt;
  }

  const std::vector<std::vector<Binding>>& scopes() const noexcept { return scopes_; }

 private:
  std::vector<std::vector<Binding>> scopes_;
  std::optional<std::span<const Binding>> outer_;
};

}  // namespace zelto::zql::expression
