/*
 * Walks an expression tree recursively and gathers the field paths it reads from one collection,
 * stopping at the first part that index keys cannot supply. `paths` and `has_generated_paths`
 * accumulate over calls, so one extractor can be run over several expressions. `bindings` is
 * pushed and popped around array scopes and is balanced again on return. After a failure the paths
 * found so far remain, but they are incomplete.
 */
#include "zql/planner/index/path_extractor.h"

#include <initializer_list>
#include <type_traits>
#include <variant>

#include "zql/planner/span/span_generator.h"
#include "zql_shared/scalar_expr/aggregate.h"

namespace zelto::zql::planner::rule_based {

using zql_shared::IndexPath;
using zql_shared::ScalarExpr;

namespace {

// The prefix of the names the planner generates (projection columns, group keys).
bool is_generated_name(std::string_view name) { return name.starts_with("$$("); }

}  // namespace

// Since true means failure, `||` chains and early returns below cut the walk short at the first
// unusable part.
bool IndexPathExtractor::extract(const ScalarExpr& expr) {
  // Null entries stand for optional parts that are absent and are skipped.
  const auto all = [&](std::initializer_list<const ScalarExpr*> list) {
    for (const ScalarExpr* e : list) {
      if (e && extract(*e)) return true;
    }
    return false;
  };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ScalarExpr::GetDocumentId> || std::is_same_v<T, ScalarExpr::MaterializeCrdt> ||
                      std::is_same_v<T, ScalarExpr::ValuePath>) {
          // The first component is the alias: c.a.b arrives as {c, a, b} and is stored as a.b.
          // Having no key means the value is not a plain path, such as a field of a function's
          // result.
          const std::optional<KeyPath> key = try_index_path_from_expr(expr);
          if (!key) return true;
          const auto names = key->path.components();
          if (names.empty()) return false;
          if (names.size() > 1) {
            if (is_generated_name(names[0])) {
              has_generated_paths = true;
            } else if (names[0] == alias) {
              paths.insert(IndexPath::from_components(names.subspan(1)));
            }
            return false;
          }
          if (is_generated_name(names[0])) {
            has_generated_paths = true;
            return false;
          }
          // Tested before the alias, so an array variable that has the collection's name is not
          // mistaken for the whole document.
          if (bindings.contains(names[0])) return false;
          // The collection itself: the whole document, which no index holds.
          return names[0] == alias;
        } else if constexpr (std::is_same_v<T, ScalarExpr::BindingRef> || std::is_same_v<T, ScalarExpr::Literal> ||
                             std::is_same_v<T, ScalarExpr::Missing>) {
          return false;
        } else if constexpr (std::is_same_v<T, ScalarExpr::ArraySearch>) {
          // The array is walked before the scope opens, because the variable is not visible in its
          // own source.
          if (extract(*n.expr)) return true;
          bindings.push();
          bindings.add("", n.var);
          if (n.name) bindings.add("", *n.name);
          // Kept in a local rather than returned at once, so that the scope is popped on failure
          // too.
          const bool failed = extract(*n.condition);
          bindings.pop();
          return failed;
        } else if constexpr (std::is_same_v<T, ScalarExpr::ArrayObjectTransform>) {
          if (extract(*n.source)) return true;
          bindings.push();
          bindings.add("", n.var);
          if (n.index) bindings.add("", *n.index);
          const bool failed = all({n.n_expr ? n.n_expr->get() : nullptr, n.v_expr.get(),
                                   n.condition ? n.condition->get() : nullptr});
          bindings.pop();
          return failed;
        } else if constexpr (std::is_same_v<T, ScalarExpr::Case>) {
          if (n.simple && extract(**n.simple)) return true;
          for (const ScalarExpr::WhenThen& wt : n.when_then) {
            if (extract(*wt.when) || extract(*wt.then)) return true;
          }
          return n.case_else && extract(**n.case_else);
        } else if constexpr (std::is_same_v<T, ScalarExpr::Aggregate>) {
          return extract(n.aggregate->arg);
        } else {
          // The remaining kinds open no scope and read nothing themselves, so their children
          // decide.
          for (const ScalarExpr* child : expr.get_children()) {
            if (extract(*child)) return true;
          }
          return false;
        }
      },
      expr.node());
}

}  // namespace zelto::zql::planner::rule_based
