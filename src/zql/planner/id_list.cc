/*
 * Walks a compiled filter to find the document ids it allows for one collection, and walks
 * expressions to collect the free names they read. The filter walk recurses through AND and OR
 * down to equality and IN terms, each of which looks for the collection's id on one side and a
 * value that can be had without the collection on the other. Two results without ids are kept
 * apart on the way up: an empty list says nothing about the id, while nothing at all defeats the
 * enclosing AND or OR. The name walk keeps a stack of variables in scope and adds what is not on
 * it to a set that grows across calls.
 */
#include "zql/planner/id_list.h"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "zql/expression/analysis.h"
#include "zql_shared/ast/expr.h"

namespace zelto::zql::planner {

using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using types::Value;
using SE = ScalarExpr;

namespace {

// Evaluation at planning time: no document, no bindings, deterministic functions only. What
// fails, or gives MISSING, stays an expression.
std::optional<Value> fold(const ScalarExpr& e) {
  // Errors and MISSING are treated alike, so a failing constant expression does not stop planning;
  // the caller keeps the original expression instead.
  auto r = expression::evaluate_expr_with_deterministic_functions_only(e, nullptr);
  if (!r || r->is_missing()) return std::nullopt;
  return *r->get();
}

// An expression read before the collection is: its extracted form when it reads neither the
// collection nor a source that is not yet bound, nothing otherwise.
struct Extraction {
  std::optional<expression::extract_for_collection::Extracted> extracted;
  bool refers_to_collection() const { return extracted && extracted->references_collection; }
  // Not the negation of refers_to_collection(): both are false when nothing could be extracted, as
  // for a source that is not bound.
  bool usable() const { return extracted && !extracted->references_collection; }
};

// The size check rejects paths below the id, such as `c._id.x` with three names, and the lone
// "_id" that process() returns for expressions that are not paths.
bool is_id_path(const std::optional<std::vector<std::string>>& names, std::string_view alias) {
  return names && names->size() == 2 && (*names)[0] == alias && (*names)[1] == "_id";
}

// Borrows the alias and the bound names, so an instance must not outlive the arguments of the call
// that created it.
class Derivation {
 public:
  Derivation(std::string_view alias, std::span<const std::string> bound) : alias_(alias), bound_(bound) {}

  // Dispatches on the top node. Other nodes, NOT among them, give an empty list rather than
  // nothing, so in `NOT c._id = 'a' AND c._id = 'b'` the second operand can still supply its id.
  std::optional<IdList> derive(const ScalarExpr& filter) const {
    if (const auto* a = filter.get_if<SE::And>()) return conjunction(a->list);
    if (const auto* o = filter.get_if<SE::Or>()) return disjunction(o->list);
    if (const auto* in = filter.get_if<SE::In>()) return in_list(*in);
    if (const auto* in = filter.get_if<SE::InExpr>()) return in_array(*in);
    if (const auto* c = filter.get_if<SE::Comparison>()) return equality(*c);
    return IdList{};
  }

 private:
  using IdSet = std::set<ScalarExpr>;

  // Set elements are const in place, so each node is taken out of the set before its expression is
  // moved. Taking from the front yields ascending order without repeats: 'b', 'a', 'b' becomes
  // 'a', 'b'.
  static IdList to_list(IdSet set) {
    IdList out;
    out.reserve(set.size());
    while (!set.empty()) out.push_back(std::move(set.extract(set.begin()).value()));
    return out;
  }

  // Every operand restricts the documents on its own, so the ids of any one of them suffice;
  // they are united and the filter, applied after the id scan, removes what the others reject.
  std::optional<IdList> conjunction(const std::vector<ScalarExpr>& operands) const {
    IdSet ids;
    for (const ScalarExpr& op : operands) {
      auto list = derive(op);
      // One defeated operand defeats the whole AND, even when a sibling has ids: `c._id = 'a' AND
      // (c._id = 'b' OR c.x = 1)` gives nothing.
      if (!list) return std::nullopt;
      for (ScalarExpr& id : *list) ids.insert(std::move(id));
    }
    // An AND without ids gives nothing, not an empty list, so an OR around it is defeated without
    // trying it as a constant.
    if (ids.empty()) return std::nullopt;
    return to_list(std::move(ids));
  }

  // Every operand must restrict the documents. An operand without ids of its own can still be
  // a constant: one that is never true passes no document and adds no id, one that is true
  // passes every document.
  std::optional<IdList> disjunction(const std::vector<ScalarExpr>& operands) const {
    IdSet ids;
    for (const ScalarExpr& op : operands) {
      auto list = derive(op);
      if (!list) return std::nullopt;
      if (list->empty()) {
        const std::optional<Value> constant = fold(op);
        // Null and values that are not boolean count as never true and are skipped. An operand
        // that does not fold may pass documents with any id, so the OR cannot be restricted:
        // `c._id = 'a' OR c.x > 1` gives nothing.
        if (!constant || (constant->if_bool() && *constant->if_bool())) return std::nullopt;
        continue;
      }
      for (ScalarExpr& id : *list) ids.insert(std::move(id));
    }
    // May be empty, when the operands are constants that are never true; an enclosing AND then
    // takes its ids from the other operands.
    return to_list(std::move(ids));
  }

  // Keeps the order and repeats of the list, as no set is involved: IN ('b', 'a', 'b') gives three
  // entries. Repeats go away when an enclosing AND or OR unites the ids.
  std::optional<IdList> in_list(const SE::In& in) const {
    if (!is_id_path(id_list::process(*in.expr), alias_)) return IdList{};
    IdList ids;
    for (const ScalarExpr& e : in.list) {
      Extraction x = extract(e);
      if (!x.extracted) continue;
      // An element read from the collection itself, as in `c._id IN ('a', c.x)`, has no value
      // before the document is fetched, so the other elements do not suffice.
      if (x.refers_to_collection()) return std::nullopt;
      ids.push_back(std::move(x.extracted->expr));
    }
    return ids;
  }

  std::optional<IdList> in_array(const SE::InExpr& in) const {
    if (!is_id_path(id_list::process(in.expr()), alias_)) return IdList{};
    // Folding comes first so that a constant array yields one literal per element: ['a', 'b']
    // gives two ids. A constant that is not an array, such as 'a', gives an empty list.
    if (std::optional<Value> folded = fold(in.array_expr())) {
      IdList ids;
      if (const Value::Array* elements = folded->if_array()) {
        for (const Value& v : *elements) ids.push_back(ScalarExpr::literal(v));
      }
      return ids;
    }
    // The elements are not known yet, so the list gets one entry, the array expression itself:
    // `c._id IN d.ks` with d bound gives {d.ks}.
    if (extract(in.array_expr()).usable()) return IdList{in.array_expr()};
    return IdList{};
  }

  // Accepts the id on either side. Both sides are folded first, so `c._id = lower('AB')` is seen
  // as a comparison with the literal 'ab'.
  std::optional<IdList> equality(const SE::Comparison& c) const {
    if (zql_shared::ast::binary_operator_try_from(c.func_name.name) != zql_shared::ast::BinaryOperator::Eq) {
      return IdList{};
    }
    const auto folded = [](const ScalarExpr& e) {
      std::optional<Value> v = fold(e);
      // A side that does not fold is kept as it was; this is how a path and a function such as
      // clock() reach the checks below.
      return v ? ScalarExpr::literal(std::move(*v)) : e;
    };
    const ScalarExpr l = folded(*c.lhs);
    const ScalarExpr r = folded(*c.rhs);
    const auto* l_literal = l.get_if<SE::Literal>();
    const auto* r_literal = r.get_if<SE::Literal>();
    const bool l_is_id = is_id_path(id_list::process(l), alias_);
    const bool r_is_id = is_id_path(id_list::process(r), alias_);
    if (r_literal && l_is_id) return IdList{ScalarExpr::literal(r_literal->value)};
    if (!r_literal && l_literal && r_is_id) return IdList{ScalarExpr::literal(l_literal->value)};
    // Reached when the other side is no literal. `c._id = d.k` gives {d.k} if d is bound and falls
    // through if it is not; `c._id = c.other_id` falls through because its value needs the
    // document.
    if (l_is_id && extract(r).usable()) return IdList{r};
    if (r_is_id && extract(l).usable()) return IdList{l};
    return IdList{};
  }

  Extraction extract(const ScalarExpr& e) const {
    return {expression::extract_for_collection::extract(e, alias_, bound_, false)};
  }

  std::string_view alias_;
  std::span<const std::string> bound_;
};

}  // namespace

std::optional<IdList> get_id_list_from_expr(const ScalarExpr& filter, std::string_view alias,
                                            std::span<const std::string> bound_aliases) {
  return Derivation(alias, bound_aliases).derive(filter);
}

namespace id_list {

// Recurses through nested value paths, appending field names to those of the base. An index step
// at any depth gives nothing for the whole path.
std::optional<std::vector<std::string>> process(const ScalarExpr& expr) {
  if (const auto* id = expr.get_if<SE::GetDocumentId>()) return std::vector<std::string>{id->alias, "_id"};
  if (const auto* m = expr.get_if<SE::MaterializeCrdt>()) {
    std::vector<std::string> names;
    // An unqualified path has no collection name to put first, so `a` alone gives {"a"}.
    if (!m->collection.empty()) names.push_back(m->collection);
    for (const auto& segment : m->document_path) names.push_back(segment.key);
    return names;
  }
  if (const auto* p = expr.get_if<SE::ValuePath>()) {
    auto names = process(*p->expr);
    if (!names) return std::nullopt;
    for (const PathStep& step : p->path) {
      const auto* field = std::get_if<PathStep::ObjectField>(&step.step);
      if (!field) return std::nullopt;
      names->push_back(field->name);
    }
    return names;
  }
  return std::vector<std::string>{"_id"};
}

}  // namespace id_list

// The stack may hold a name twice when an inner search reuses an outer variable; popping the inner
// one leaves the outer in scope.
bool BindingsExtractor::in_scope(std::string_view name) const {
  return std::find(scope_.begin(), scope_.end(), name) != scope_.end();
}

void BindingsExtractor::add_unless_in_scope(const std::string& name) {
  if (!in_scope(name)) names_.insert(name);
}

// A qualified field counts as its collection, `c.x` as "c"; an unqualified one as its first key,
// `x.y` as "x". The unqualified whole document adds no name.
void BindingsExtractor::add_field(const SE::MaterializeCrdt& m) {
  if (!m.collection.empty()) {
    add_unless_in_scope(m.collection);
  } else if (!m.document_path.empty()) {
    add_unless_in_scope(m.document_path.front().key);
  }
}

// Adds at most one name for the whole path. A base that names a free collection or an unqualified
// field decides it; otherwise the first step does, if it is a field: `.y` over the unqualified
// whole document gives "y".
void BindingsExtractor::value_path(const SE::ValuePath& p) {
  if (p.expr->get_if<SE::GetDocumentId>()) {
    add_unless_in_scope("_id");
    return;
  }
  if (const auto* m = p.expr->get_if<SE::MaterializeCrdt>()) {
    if ((!m->collection.empty() && !in_scope(m->collection)) || (m->collection.empty() && !m->document_path.empty())) {
      add_field(*m);
      return;
    }
  }
  if (p.path.empty()) return;
  if (const auto* field = std::get_if<PathStep::ObjectField>(&p.path.front().step)) add_unless_in_scope(field->name);
}

// Variables pushed for a search or transform are popped before the call returns, so the scope is
// as it was on entry and the next call starts clean.
void BindingsExtractor::extract(const ScalarExpr& expr) {
  const auto walk = [this](const ScalarExpr& e) { extract(e); };
  const auto walk_list = [this](const std::vector<ScalarExpr>& list) {
    for (const ScalarExpr& e : list) extract(e);
  };
  // Returns how many names were pushed, one or two, because the position or index variable is
  // optional; pop() must get the same number.
  const auto push = [this](const std::optional<std::string>& second, const std::string& var) {
    std::size_t pushed = 1;
    if (second) {
      scope_.push_back(*second);
      ++pushed;
    }
    scope_.push_back(var);
    return pushed;
  };
  const auto pop = [this](std::size_t n) { scope_.resize(scope_.size() - n); };

  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SE::GetDocumentId>) {
          add_unless_in_scope("_id");
        } else if constexpr (std::is_same_v<T, SE::BindingRef>) {
          // The name is what is looked up in the scope, but the alias, when there is one, is what
          // gets recorded: "a" under "$$(projection)$$" adds "$$(projection)$$".
          if (!in_scope(n.name)) names_.insert(n.alias.empty() ? n.name : n.alias);
        } else if constexpr (std::is_same_v<T, SE::MaterializeCrdt>) {
          add_field(n);
        } else if constexpr (std::is_same_v<T, SE::ValuePath>) {
          value_path(n);
        } else if constexpr (std::is_same_v<T, SE::Literal> || std::is_same_v<T, SE::Missing>) {
        } else if constexpr (std::is_same_v<T, SE::Aggregate>) {
          walk(n.aggregate->arg);
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          if (n.simple) walk(**n.simple);
          if (n.case_else) walk(**n.case_else);
          for (const SE::WhenThen& wt : n.when_then) {
            walk(*wt.when);
            walk(*wt.then);
          }
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          // The searched array is walked before the variables are pushed, since they are not
          // visible in it: in a search for v over an array named v, the array is a free name.
          walk(*n.expr);
          const std::size_t pushed = push(n.name, n.var);
          walk(*n.condition);
          pop(pushed);
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          // As for a search, the source lies outside the scope of the variables, while the name,
          // value and condition expressions lie inside it.
          walk(*n.source);
          const std::size_t pushed = push(n.index, n.var);
          if (n.n_expr) walk(**n.n_expr);
          walk(*n.v_expr);
          if (n.condition) walk(**n.condition);
          pop(pushed);
        } else if constexpr (std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> ||
                             std::is_same_v<T, SE::DynamicObjectLiteral> ||
                             std::is_same_v<T, SE::DynamicArrayLiteral>) {
          walk_list(n.list);
        } else {
          // Every other node reads its operands only: the evaluator's child list.
          for (const ScalarExpr* c : expr.get_children()) walk(*c);
        }
      },
      expr.node());
}

}  // namespace zelto::zql::planner
