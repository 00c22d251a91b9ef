/*
 * Evaluates expressions against a blank document and cuts out of an expression the part that can
 * be answered for one collection. The extraction walks the tree recursively and rebuilds nodes
 * from their extracted children, while a nullopt from a child fails its parent, until an And on
 * the way up drops just that term. A flag travels with the result to tell whether the collection
 * was referenced, and comparisons use it to decide which side may name outer collections. The two
 * halves meet in OR, where blank evaluation folds branches that are already true.
 */
#include "zql/planner/span/plan_time_eval.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::planner::span {

using zql_shared::EvalError;
using zql_shared::EvalValue;
using zql_shared::ScalarExpr;

namespace {

std::expected<EvalValue, EvalError> evaluate_without_document(const ScalarExpr& expr, bool deterministic_only) {
  const zql_shared::BlankEvalDocument blank;
  zql_shared::EvalVisitor<EvalError, zql_shared::BlankEvalDocument> visitor(blank, nullptr, deterministic_only);
  if (auto r = visitor.visit(expr); !r) return std::unexpected(std::move(r.error()));
  // The value may borrow from `expr`; the caller keeps it longer than the expression.
  return visitor.consume().to_owned();
}

using Names = std::optional<std::span<const std::string>>;

// An absent list holds no names, so callers need not test for it first.
bool contains(const Names& names, std::string_view name) {
  return names && std::ranges::find(*names, name) != names->end();
}

// Holds only views of the collection name and the outer names, so both must outlive the extractor.
// The `on` overloads return nullopt when the node cannot be kept, and otherwise a new expression;
// the input is never modified.
class Extractor {
 public:
  Extractor(std::string_view collection, Names outer) : collection_(collection), outer_(outer) {}

  // `bound` carries the variable names an enclosing array construct introduces, and by default
  // there are none.
  std::optional<Extracted> run(const ScalarExpr& e, Names bound = std::nullopt) const {
    return std::visit([&](const auto& n) { return on(n, bound); }, e.node());
  }

 private:
  using SE = ScalarExpr;
  using Result = std::optional<Extracted>;

  static Result same(const ScalarExpr& e, bool flag = false) { return Extracted{e, flag}; }

  // Extracts one child into `slot`, ORing its flag into `flag`; false when it fails.
  bool child(const ScalarExpr& e, ScalarExpr& slot, bool& flag, Names bound = std::nullopt) const {
    auto r = run(e, bound);
    if (!r) return false;
    // Written only on success. After a failure the slot may still hold the unextracted original,
    // so callers must give up the whole node they were building.
    slot = std::move(r->expr);
    flag = flag || r->references_collection;
    return true;
  }
  // Assigns through the box, so the slot's box must already exist; for optional members that holds
  // because `out` starts as a copy of the node.
  bool child(const zql_shared::Box<ScalarExpr>& e, zql_shared::Box<ScalarExpr>& slot, bool& flag,
             Names bound = std::nullopt) const {
    return child(*e, *slot, flag, bound);
  }
  bool children(const std::vector<ScalarExpr>& in, std::vector<ScalarExpr>& out, bool& flag) const {
    out.clear();
    out.reserve(in.size());
    for (const ScalarExpr& e : in) {
      auto r = run(e);
      if (!r) return false;
      out.push_back(std::move(r->expr));
      flag = flag || r->references_collection;
    }
    return true;
  }

  Result on(const SE::Literal& n, Names) const { return same(SE(n)); }
  Result on(const SE::BindingRef& n, Names) const { return same(SE(n)); }
  Result on(const SE::Missing&, Names) const { return same(SE()); }
  Result on(const SE::AsyncFunction&, Names) const { return std::nullopt; }
  Result on(const SE::GetDocumentId& n, Names) const {
    // Unlike a field read, an id of an outer collection is refused even when its alias is among
    // the outer names.
    if (n.alias != collection_) return std::nullopt;
    return Extracted{SE(SE::GetDocumentId{outer_ ? n.alias : std::string()}), true};
  }
  Result on(const SE::MaterializeCrdt& n, Names bound) const {
    // Without a collection name there is nothing to match: the node passes unchanged and does not
    // count as a reference.
    if (n.collection.empty()) return same(SE(n));
    // An outer collection's field is kept but leaves the flag false. For collection b with outer
    // names {a}, a field of b gives true, one of a gives false and one of d fails.
    if (n.collection != collection_ && !contains(outer_, n.collection)) return std::nullopt;
    if (contains(bound, n.collection)) return std::nullopt;
    SE::MaterializeCrdt out = n;
    // With no outer list the result speaks of a single collection, so the qualifier is removed;
    // with a list, even an empty one, it stays to tell the collections apart.
    if (!outer_) out.collection.clear();
    return Extracted{SE(std::move(out)), n.collection == collection_};
  }
  template <class T>
    requires std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
             std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> || std::is_same_v<T, SE::Not> ||
             std::is_same_v<T, SE::Is> || std::is_same_v<T, SE::In>
  Result on(const T& n, Names) const {
    T out = n;
    bool flag = false;
    if (!child(n.expr, out.expr, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::Aggregate& n, Names) const {
    SE::Aggregate out = n;
    bool flag = false;
    if (!child(n.aggregate->arg, out.aggregate->arg, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::InExpr& n, Names) const {
    bool flag = false;
    ScalarExpr e, a;
    if (!child(n.expr(), e, flag) || !child(n.array_expr(), a, flag)) return std::nullopt;
    return Extracted{SE(SE::InExpr(std::move(e), std::move(a))), flag};
  }
  Result on(const SE::Between& n, Names) const {
    SE::Between out = n;
    bool flag = false;
    if (!child(n.expr, out.expr, flag) || !child(n.low, out.low, flag) || !child(n.high, out.high, flag)) {
      return std::nullopt;
    }
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::Like& n, Names) const {
    SE::Like out = n;
    bool flag = false;
    if (!child(n.expr, out.expr, flag) || !child(n.pattern_expr, out.pattern_expr, flag)) return std::nullopt;
    if (n.escape_char && !child(*n.escape_char, *out.escape_char, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::Function& n, Names) const {
    SE::Function out{n.func_name, {}};
    bool flag = false;
    if (!children(n.args, out.args, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  template <class T>
    requires std::is_same_v<T, SE::DynamicObjectLiteral> || std::is_same_v<T, SE::DynamicArrayLiteral>
  Result on(const T& n, Names) const {
    T out;
    bool flag = false;
    if (!children(n.list, out.list, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::Case& n, Names) const {
    SE::Case out = n;
    bool flag = false;
    if (n.simple && !child(*n.simple, *out.simple, flag)) return std::nullopt;
    if (n.case_else && !child(*n.case_else, *out.case_else, flag)) return std::nullopt;
    for (std::size_t i = 0; i < n.when_then.size(); ++i) {
      // `out` is a copy of the node, so its arms match by index. One arm that fails loses the
      // whole CASE, since the remaining arms alone would give other values.
      if (!child(n.when_then[i].when, out.when_then[i].when, flag) ||
          !child(n.when_then[i].then, out.when_then[i].then, flag)) {
        return std::nullopt;
      }
    }
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::AttachmentPath& n, Names) const {
    SE::AttachmentPath out = n;
    bool flag = false;
    if (!child(n.expr, out.expr, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::ArraySearch& n, Names) const {
    std::vector<std::string> bound;
    if (n.name) bound.push_back(*n.name);
    bound.push_back(n.var);
    SE::ArraySearch out = n;
    bool flag = false;
    // The variable names go with the condition only; the searched expression is evaluated outside
    // their scope.
    if (!child(n.expr, out.expr, flag) || !child(n.condition, out.condition, flag, std::span(bound))) {
      return std::nullopt;
    }
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::ArrayObjectTransform& n, Names) const {
    std::vector<std::string> bound;
    if (n.index) bound.push_back(*n.index);
    bound.push_back(n.var);
    const Names b = std::span<const std::string>(bound);
    SE::ArrayObjectTransform out = n;
    bool flag = false;
    if (n.n_expr && !child(*n.n_expr, *out.n_expr, flag, b)) return std::nullopt;
    if (n.condition && !child(*n.condition, *out.condition, flag, b)) return std::nullopt;
    // As in a search, the source lies outside the variables' scope and is extracted without them.
    if (!child(n.v_expr, out.v_expr, flag, b) || !child(n.source, out.source, flag)) return std::nullopt;
    return Extracted{SE(std::move(out)), flag};
  }
  // Moves the leading field of a path over a whole document into the document read itself, leaving
  // later steps as a path. For collection c without outer names, steps c, a, b become a read of
  // field a followed by step b; steps a, b give the same.
  Result on(const SE::ValuePath& n, Names bound) const {
    auto base = run(*n.expr);
    if (!base) return std::nullopt;
    if (n.path.empty()) return base;
    std::size_t i = 0;
    const auto fold = [&](const std::string& field) {
      // `m` points into the expression being replaced, so the new node is built in full from it
      // before the assignment.
      const auto* m = base->expr.get_if<SE::MaterializeCrdt>();
      base->expr = SE(SE::MaterializeCrdt{m ? m->collection : std::string(), {{field, std::nullopt}},
                                          m ? m->crdt_type_def : zql_shared::CrdtTypeDef{},
                                          m ? m->on_unknown_type : zql_shared::OnUnknownType::Register});
    };
    const auto* whole = base->expr.get_if<SE::MaterializeCrdt>();
    const auto* first = std::get_if<zql_shared::PathStep::ObjectField>(&n.path[0].step);
    if (whole && whole->document_path.empty() && first) {
      // Only the first step can be a qualifier, so c.c reads the field c of collection c. A bound
      // variable of the same name takes precedence and the step is then treated as a field.
      if (!outer_ && first->name == collection_ && !contains(bound, first->name)) {
        // The first step names the collection itself: a qualifier, not a field.
        i = 1;
        if (i == n.path.size()) return base;
        // A step after the qualifier that is no object field, such as an array index, cannot be
        // folded and stays in the remaining path.
        if (const auto* next = std::get_if<zql_shared::PathStep::ObjectField>(&n.path[i].step)) {
          fold(next->name);
          ++i;
        }
      } else {
        fold(first->name);
        i = 1;
      }
    }
    std::vector<zql_shared::PathStep> rest;
    rest.reserve(n.path.size() - i);
    bool flag = base->references_collection;
    for (; i < n.path.size(); ++i) {
      if (const auto* idx = std::get_if<zql_shared::PathStep::ArrayIndex>(&n.path[i].step)) {
        ScalarExpr e;
        // Index expressions may read fields themselves, so they are extracted too and can set the
        // flag or fail the whole path.
        if (!child(*idx->expr, e, flag)) return std::nullopt;
        rest.push_back(zql_shared::PathStep::index(std::move(e)));
      } else {
        rest.push_back(n.path[i]);
      }
    }
    if (rest.empty()) return Extracted{std::move(base->expr), flag};
    return Extracted{SE(SE::ValuePath{std::move(base->expr), std::move(rest)}), flag};
  }
  Result on(const SE::Comparison& n, Names) const {
    static const std::vector<std::string> kNone;
    // Keeps the difference between no list and an empty one: qualifiers are still retained when
    // the caller gave a list, but no outer name is accepted.
    const Names narrowed = outer_ ? Names(std::span<const std::string>(kNone)) : std::nullopt;
    const Extractor narrow(collection_, narrowed);
    SE::Comparison out{n.func_name, {}, {}};
    // One side must do without outer names and reference the collection before the other may use
    // them. For collection b and outer {a}, a.k = b.k fails on the left here, succeeds on the
    // right below, and the left is then read again with a allowed. By contrast a.k = 1 is refused,
    // as neither side reads b.
    if (auto l = narrow.run(*n.lhs)) {
      auto r = l->references_collection ? run(*n.rhs) : narrow.run(*n.rhs);
      if (!r) return std::nullopt;
      const bool flag = l->references_collection || r->references_collection;
      *out.lhs = std::move(l->expr);
      *out.rhs = std::move(r->expr);
      return Extracted{SE(std::move(out)), flag};
    }
    auto r = narrow.run(*n.rhs);
    if (!r || !r->references_collection) return std::nullopt;
    auto l = run(*n.lhs);
    if (!l) return std::nullopt;
    *out.lhs = std::move(l->expr);
    *out.rhs = std::move(r->expr);
    return Extracted{SE(std::move(out)), true};
  }
  // Terms that fail are left out, so the result can hold where the original AND does not. For b
  // without outer names, b.x = 1 AND b.y = a.y leaves x = 1 alone; the dropped term still has to
  // be applied elsewhere.
  Result on(const SE::And& n, Names) const {
    std::vector<Extracted> kept;
    for (const ScalarExpr& t : n.list) {
      if (auto r = run(t)) kept.push_back(std::move(*r));
    }
    if (kept.empty()) return std::nullopt;
    // A single survivor is returned bare, with its own flag, rather than wrapped in an And.
    if (kept.size() == 1) return std::move(kept.front());
    SE::And out;
    bool flag = false;
    for (auto& k : kept) {
      flag = flag || k.references_collection;
      out.list.push_back(std::move(k.expr));
    }
    return Extracted{SE(std::move(out)), flag};
  }
  Result on(const SE::Or& n, Names) const {
    SE::Or out;
    // Here the flag is ANDed, unlike in the other nodes: an OR counts as referencing the
    // collection only if each branch does.
    bool flag = !n.list.empty();
    bool all_true = true;
    for (const ScalarExpr& t : n.list) {
      auto r = run(t);
      // A branch cannot be dropped as in AND, because rows matching only that branch would be
      // lost.
      if (!r) return std::nullopt;
      flag = flag && r->references_collection;
      all_true = all_true && is_true(r->expr);
      out.list.push_back(std::move(r->expr));
    }
    // When each branch is true without a document the OR becomes the literal true: true OR 2 > 1
    // folds, while true OR x = 1 keeps both branches.
    if (all_true) return Extracted{SE::literal(types::Value(true)), flag};
    return Extracted{SE(std::move(out)), flag};
  }

  static bool is_true(const ScalarExpr& e) {
    auto v = evaluate_without_document(e, false);
    // An evaluation error only means that truth is not established, so the branch is kept as it
    // is.
    if (!v) return false;
    const types::Value* x = v->get();
    return x && x->if_bool() && *x->if_bool();
  }

  std::string_view collection_;
  // nullopt and an empty list differ: nullopt strips collection qualifiers from the result, an
  // empty list keeps them while admitting no other collection.
  Names outer_;
};

}  // namespace

// Asks the visitor for deterministic evaluation only and hands errors to the caller, unlike the
// truth test below, which turns them into false.
std::expected<EvalValue, EvalError> evaluate_isolated_expr(const ScalarExpr& expr) {
  return evaluate_without_document(expr, /*deterministic_only=*/true);
}

// Only a boolean true counts: the number 1, false and a failed evaluation all give false.
bool is_expr_truthy(const ScalarExpr& expr) {
  auto v = evaluate_without_document(expr, /*deterministic_only=*/false);
  if (!v) return false;
  const types::Value* x = v->get();
  return x && x->if_bool() && *x->if_bool();
}

// The result owns its expression, but the names are borrowed for the duration of the call. nullopt
// means no part of the expression could be kept, which is not the same as a condition that is
// false.
std::optional<Extracted> extract(const ScalarExpr& expr, std::string_view collection_name,
                                 std::optional<std::span<const std::string>> outer_names) {
  return Extractor(collection_name, outer_names).run(expr);
}

}  // namespace zelto::zql::planner::span
