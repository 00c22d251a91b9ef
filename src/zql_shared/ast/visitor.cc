// The walk recurses once per level of the tree. The parser bounds explicit nesting and balances
// AND and OR chains, so the depth stays small for any parsed statement.
#include "zql_shared/ast/visitor.h"

namespace zelto::zql_shared::ast::detail {

namespace {

// An absent child counts as "not stopped", so the caller's `||` chain moves on to the next child.
// The first dereference opens the optional, the second the Box.
bool walk_opt(const std::optional<Box<Expr>>& e, Walker& w) { return e && walk(**e, w); }
bool walk_opt(const std::optional<Expr>& e, Walker& w) { return e && walk(*e, w); }

// Only the sort expression of each item is offered; the direction flag causes no call.
bool walk_order_by(const std::vector<OrderByExpr>& items, Walker& w) {
  for (const OrderByExpr& o : items) {
    if (walk(*o.expr, w)) return true;
  }
  return false;
}

// The overloads in this unnamed namespace hide the outer `walk` functions from ordinary lookup.
// The calls below still reach them through argument-dependent lookup, because `Walker` belongs to
// `detail`. An alternative with no expression, such as a bare wildcard, falls through to false and
// the walk goes on.
bool walk(const FunctionArgExpr& a, Walker& w) {
  if (const auto* e = std::get_if<FunctionArgExpr::Expr>(&a.node)) return walk(*e->expr, w);
  if (const auto* q = std::get_if<FunctionArgExpr::QualifiedWildcard>(&a.node)) return walk(*q->expr, w);
  return false;
}

// Only the Preceding and Following bounds can hold an offset expression, and it may be absent; any
// other bound adds no call.
bool walk(const WindowFrameBound& b, Walker& w) {
  if (const auto* p = std::get_if<WindowFrameBound::Preceding>(&b.node)) return walk_opt(p->expr, w);
  if (const auto* f = std::get_if<WindowFrameBound::Following>(&b.node)) return walk_opt(f->expr, w);
  return false;
}

// The source comes before its join condition. A collection with ids `['i']` joined on `on` gives
// the array, then `'i'`, then `on`. `std::get` throws if the source is neither of the two
// alternatives handled here.
bool walk(const FromTerm& t, Walker& w) {
  if (const auto* c = std::get_if<Collection>(&t.from.node)) {
    if (walk(c->def, w) || walk_opt(c->ids, w)) return true;
  } else if (walk(std::get<Source::Expr>(t.from.node).expr, w)) {
    return true;
  }
  return walk_opt(t.on, w);
}

// Each operator() walks one variant's children in their fixed order.
struct Children {
  // Shared by the whole recursion, so a break recorded by the walker at any depth is the one the
  // outermost caller reads.
  Walker& w;

  // Stops at the first child that breaks, leaving later ones unvisited. The pointers are borrowed
  // from the node's boxes and are dereferenced unchecked, so optional children must go through
  // `walk_opt` instead.
  bool all(std::initializer_list<const Expr*> children) const {
    for (const Expr* c : children) {
      if (walk(*c, w)) return true;
    }
    return false;
  }

  bool operator()(const Ident&) const { return false; }
  bool operator()(const Value&) const { return false; }
  bool operator()(const Expr::TypedString&) const { return false; }
  // A leaf for the walk: its column names and search value are not expressions, so only the node
  // itself is offered.
  bool operator()(const Expr::MatchAgainst&) const { return false; }
  // The root comes first, then the subscripts: `a.b[i]` gives `a`, then `i`.
  bool operator()(const Expr::Path& p) const { return walk(*p.expr, w) || walk(p.components, w); }
  bool operator()(const Expr::DynamicPath& p) const { return all({p.path.get(), p.field.get()}); }
  bool operator()(const Expr::WildcardPath& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::IsNull& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::IsNotNull& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::IsMissing& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::IsNotMissing& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::AnyOp& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::AllOp& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::Nested& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::IsOp& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::UnaryOp& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::Cast& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::TryCast& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::SafeCast& p) const { return walk(*p.expr, w); }
  bool operator()(const Expr::Collate& p) const { return walk(*p.expr, w); }
  // Only the timestamp is offered; no other part of the node reaches the visitor.
  bool operator()(const Expr::AtTimeZone& p) const { return walk(*p.timestamp, w); }
  bool operator()(const Expr::JsonAccess& p) const { return all({p.left.get(), p.right.get()}); }
  bool operator()(const Expr::BinaryOp& p) const { return all({p.left.get(), p.right.get()}); }
  bool operator()(const Expr::IsDistinctFrom& p) const { return all({p.left.get(), p.right.get()}); }
  bool operator()(const Expr::IsNotDistinctFrom& p) const { return all({p.left.get(), p.right.get()}); }
  bool operator()(const Expr::InList& p) const { return walk(*p.expr, w) || walk(p.list, w); }
  bool operator()(const Expr::InSubquery& p) const { return walk(*p.expr, w) || walk(*p.subquery, w); }
  bool operator()(const Expr::InUnnest& p) const { return all({p.expr.get(), p.array_expr.get()}); }
  bool operator()(const Expr::InExpr& p) const { return all({p.expr.get(), p.array_expr.get()}); }
  bool operator()(const Expr::Between& p) const { return all({p.expr.get(), p.low.get(), p.high.get()}); }
  bool operator()(const Expr::Like& p) const { return all({p.expr.get(), p.pattern.get()}); }
  bool operator()(const Expr::ILike& p) const { return all({p.expr.get(), p.pattern.get()}); }
  bool operator()(const Expr::SimilarTo& p) const { return all({p.expr.get(), p.pattern.get()}); }
  bool operator()(const Expr::Position& p) const { return all({p.expr.get(), p.in.get()}); }
  bool operator()(const Expr::Substring& p) const {
    return walk(*p.expr, w) || walk_opt(p.substring_from, w) || walk_opt(p.substring_for, w);
  }
  bool operator()(const Expr::Trim& p) const { return walk(*p.expr, w) || walk_opt(p.trim_what, w); }
  bool operator()(const Expr::Overlay& p) const {
    return all({p.expr.get(), p.overlay_what.get(), p.overlay_from.get()}) || walk_opt(p.overlay_for, w);
  }
  // The call was already offered as an expression by `walk(const Expr&)`; this step adds only its
  // arguments and window.
  bool operator()(const Function& f) const { return walk(f, w); }
  bool operator()(const Expr::AggregateExpressionWithFilter& p) const { return all({p.expr.get(), p.filter.get()}); }
  // `when_then` is one flat list, so conditions and results come in stored order: operand `k`,
  // pair `1` and `'a'`, else `'z'` give `k`, `1`, `'a'`, `'z'`.
  bool operator()(const Expr::Case& p) const {
    return walk_opt(p.simple, w) || walk(p.when_then, w) || walk_opt(p.case_else, w);
  }
  bool operator()(const Expr::Exists& p) const { return walk(*p.subquery, w); }
  bool operator()(const Expr::Subquery& p) const { return walk(*p.query, w); }
  bool operator()(const Expr::ArraySubquery& p) const { return walk(*p.query, w); }
  bool operator()(const ListAgg& a) const { return walk(a, w); }
  bool operator()(const ArrayAgg& a) const { return walk(a, w); }
  bool operator()(const Expr::GroupingSets& p) const { return walk(p.sets, w); }
  bool operator()(const Expr::Cube& p) const { return walk(p.sets, w); }
  bool operator()(const Expr::Rollup& p) const { return walk(p.sets, w); }
  bool operator()(const Expr::Tuple& p) const { return walk(p.exprs, w); }
  bool operator()(const Array& a) const { return walk(a.elements, w); }
  bool operator()(const Object& o) const { return walk(o.members, w); }
  bool operator()(const Expr::ArraySearch& p) const { return all({p.expr.get(), p.condition.get()}); }
  // The result expressions are walked before the source and the condition. A visitor that tracks
  // bound variables therefore meets `(v * 2)` before `arr`, and must take the variable names from
  // the node in its pre call.
  bool operator()(const Expr::ArrayObjectTransform& p) const {
    return walk_opt(p.n_expr, w) || walk(*p.v_expr, w) || walk(*p.source, w) || walk_opt(p.condition, w);
  }
};

}  // namespace

// A break in `pre` skips the children and this node's `post`; a break in a child also skips `post`
// for every ancestor. So `post` runs only once the whole subtree has completed, and a visitor
// cannot count on it to undo what `pre` did.
bool walk(const Expr& e, Walker& w) {
  if (w.pre(e)) return true;
  // `std::visit` needs a match for each alternative of the node, so a new expression kind without
  // an overload in `Children` fails to compile rather than being skipped.
  if (std::visit(Children{w}, e.node)) return true;
  return w.post(e);
}

// Makes no call for the function itself. Passing a bare `Function` to `visit` offers only its
// parts, while one wrapped in an `Expr` is offered as well.
bool walk(const Function& f, Walker& w) {
  for (const FunctionArg& a : f.args) {
    if (walk(a, w)) return true;
  }
  return f.over && walk(*f.over, w);
}

// The name of a named argument is not an expression and is passed over; only its value is walked.
bool walk(const FunctionArg& a, Walker& w) {
  if (const auto* n = std::get_if<FunctionArg::Named>(&a.node)) return walk(n->arg, w);
  return walk(std::get<FunctionArg::Unnamed>(a.node).arg, w);
}

// Partition keys come first, then sort keys, then the frame bounds; a missing frame adds nothing.
bool walk(const WindowSpec& s, Walker& w) {
  return walk(s.partition_by, w) || walk_order_by(s.order_by, w) || (s.window_frame && walk(*s.window_frame, w));
}

bool walk(const WindowFrame& f, Walker& w) { return walk(f.start_bound, w) || (f.end_bound && walk(*f.end_bound, w)); }

// The order is expression, separator, overflow filler, then the WITHIN GROUP keys.
bool walk(const ListAgg& a, Walker& w) {
  if (walk(*a.expr, w) || walk_opt(a.separator, w)) return true;
  if (a.on_overflow) {
    // Of the overflow choices only Truncate is looked into, and its filler may itself be absent.
    if (const auto* t = std::get_if<ListAggOnOverflow::Truncate>(&a.on_overflow->node)) {
      if (walk_opt(t->filler, w)) return true;
    }
  }
  return walk_order_by(a.within_group, w);
}

// Here the ordering is a single optional boxed item, not a list, hence the two dereferences before
// `expr`.
bool walk(const ArrayAgg& a, Walker& w) {
  return walk(*a.expr, w) || (a.order_by && walk(*(*a.order_by)->expr, w)) || walk_opt(a.limit, w);
}

// ORDER BY is walked before GROUP BY and HAVING, unlike the printed order.
bool walk(const Query& q, Walker& w) {
  for (const SelectItem& s : q.projection) {
    if (walk(s, w)) return true;
  }
  for (const FromTerm& t : q.from) {
    if (walk(t, w)) return true;
  }
  // The query's `limit` is not walked, so a query with a fixed limit of 1 makes the same calls as
  // one without it.
  return walk_opt(q.selection, w) || walk_order_by(q.order_by, w) || walk(q.group_by, w) || walk_opt(q.having, w);
}

bool walk(const SelectItem& s, Walker& w) {
  struct Item {
    Walker& w;
    bool operator()(const SelectItem::UnnamedExpr& e) const { return walk(e.expr, w); }
    bool operator()(const SelectItem::ExprWithAlias& e) const { return walk(e.expr, w); }
    bool operator()(const SelectItem::RawExpr& e) const { return walk(e.expr, w); }
    bool operator()(const SelectItem::QualifiedWildcard& e) const { return walk(e.expr, w); }
    bool operator()(const SelectItem::Wildcard&) const { return false; }
  };
  return std::visit(Item{w}, s.node);
}

bool walk(const std::vector<Expr>& list, Walker& w) {
  for (const Expr& e : list) {
    if (walk(e, w)) return true;
  }
  return false;
}

// An empty inner set adds no call and does not end the walk: `{a}`, `{}`, `{b}` gives `a`, `b`.
bool walk(const std::vector<std::vector<Expr>>& sets, Walker& w) {
  for (const auto& set : sets) {
    if (walk(set, w)) return true;
  }
  return false;
}

// Field names hold no expression and are passed over; only subscript elements are walked.
bool walk(const std::vector<PathComponent>& path, Walker& w) {
  for (const PathComponent& c : path) {
    if (const auto* e = std::get_if<PathComponent::Element>(&c.node)) {
      if (walk(*e->expr, w)) return true;
    }
  }
  return false;
}

// Keys are expressions too, so each is offered just before its value: `'k1'`, `v1`, `'k2'`, `v2`.
bool walk(const std::vector<KeyValuePair>& members, Walker& w) {
  for (const KeyValuePair& kv : members) {
    if (walk(*kv.key, w) || walk(*kv.value, w)) return true;
  }
  return false;
}

// A definition holds no expressions: nothing is offered to the visitor.
bool walk(const CrdtTypeMap&, Walker&) { return false; }

}  // namespace zelto::zql_shared::ast::detail
