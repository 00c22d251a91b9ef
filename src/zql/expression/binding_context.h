// The names an expression may use besides document fields: variables of the array searches and
// transforms that enclose a sub-expression, and names a caller hands in (projection columns and
// group keys that an ORDER BY term may refer to).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::zql::expression {

// A bound name and the qualifier a reference to it carries. Variables of array searches and
// transforms have the empty qualifier.
struct NameBinding {
  std::string qualifier;
  std::string name;
  friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

class BindingContext {
 public:
  BindingContext() = default;
  // `outer` is borrowed and must outlive the context.
  explicit BindingContext(std::vector<std::vector<NameBinding>> scopes,
                          std::optional<std::span<const NameBinding>> outer = std::nullopt)
      : scopes_(std::move(scopes)), outer_(outer) {}

  void push() { scopes_.emplace_back(); }
  // Nothing when no scope is open.
  void pop() {
    if (!scopes_.empty()) scopes_.pop_back();
  }
  // Into the innermost scope, opening a first one when none is open.
  void add(std::string qualifier, std::string name);

  // The qualifier of the first binding of `name`: the outer bindings first, then the scopes from
  // the outermost in; names compare byte for byte.
  std::optional<std::string> contains(std::string_view name) const;

  std::size_t depth() const noexcept { return scopes_.size(); }

 private:
  std::vector<std::vector<NameBinding>> scopes_;
  std::optional<std::span<const NameBinding>> outer_;
};

}  // namespace zelto::zql::expression
