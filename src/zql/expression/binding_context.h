// The names an expression may use besides document fields: variables of the array searches and
// transforms that enclose a sub-expression, and names a caller hands in (projection columns and
// group keys that an ORDER BY term may refer to).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelto::zql::expression {

// A bound name and the qualifier a reference to it carries. Variables of array searches and
// transforms have the empty qualifier.
struct NameBinding {
  std::string qualifier;
  std::string name;
  friend bool operator==(const NameBinding&, const NameBinding&) = default;
};

// Names a caller hands in, each with its qualifier. A statement may name as many columns as it
// has terms, and every identifier of every term is looked up: a lookup does not walk them.
class NameIndex {
 public:
  NameIndex() = default;
  // When a name is added twice, the first binding is the one found.
  void add(NameBinding binding);
  // The qualifier of the first binding of `name`; names compare byte for byte.
  const std::string* qualifier_of(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> qualifiers_;
};

class BindingContext {
 public:
  BindingContext() = default;
  // `outer` is borrowed and must outlive the context.
  explicit BindingContext(std::vector<std::vector<NameBinding>> scopes, const NameIndex* outer = nullptr)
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
  const NameIndex* outer_ = nullptr;
};

}  // namespace zelto::zql::expression
