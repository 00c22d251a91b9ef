/*
 * Rebuilds predicate trees so that they concern one collection, walks them for fields and node
 * kinds, and evaluates them on the spot. Extraction enters at Extractor::node, which dispatches on
 * the node kind and recurses with settings chosen per child; a failure below travels up as an
 * empty optional until an AND that may drop terms absorbs it. Restricting ORs lean on the
 * evaluation half, since or_terms folds constant terms with is_expr_true_or_false and
 * is_true_expr. The evaluation functions differ in document, context and determinism, and meet in
 * run(). Input trees are read by const reference, and what is kept is copied.
 */
#include "zql/expression/analysis.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "zql/value/item.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::expression {

using zql_shared::EvalValue;
using zql_shared::PathStep;
using SE = ScalarExpr;

// ---- Extraction -----------------------------------------------------------------------------

namespace extract_for_collection {
namespace {

using Names = std::optional<std::span<const std::string>>;

// Absent names and an empty list both answer false, so a caller that must tell them apart has to
// test the optional itself.
bool contains(Names names, std::string_view name) {
  return names && std::find(names->begin(), names->end(), name) != names->end();
}

// Settings stay fixed for the life of an instance: a child that needs others gets a new Extractor
// through with(). Bound names travel as an argument instead, because they hold for one node and
// are not inherited. The collection name and the outer names are borrowed views, so an instance
// must not outlive the caller's strings.
class Extractor {
 public:
  // Here exact defaults to false, for the entry from extract(), while with() defaults it to true
  // for everything below. Swapping either default would change which terms may be dropped.
  Extractor(std::optional<std::string_view> collection, Names outer, bool restricting, bool exact = false)
      : collection_(collection), outer_(outer), restricting_(restricting), exact_(exact) {}

  // Passes exact_ explicitly, because the default of with() would forbid dropping terms at the top
  // level.
  std::optional<Extracted> run(const ScalarExpr& e, Names bound) const {
    return with(e, outer_, restricting_, bound, exact_);
  }

 private:
  // Flags of a rebuilt node: the OR of its extracted children.
  struct Acc {
    // Cleared by the first child that fails; later child calls then return at once, and done()
    // turns the whole node into nothing.
    bool ok = true;
    bool flag = false;
  };

  // Beneath anything but AND and OR from the top, a dropped term would change the value of what
  // encloses it (NOT (x AND y) is not implied by NOT x), so there nothing may be dropped.
  std::optional<Extracted> with(const ScalarExpr& e, Names outer, bool restricting, Names bound,
                                bool exact = true) const {
    return Extractor(collection_, outer, restricting, exact).node(e, bound);
  }
  // A child under the default rule: same settings, no bound names.
  std::optional<ScalarExpr> child(const ScalarExpr& e, Acc& acc) const {
    if (!acc.ok) return std::nullopt;
    // Leaving out the last argument switches exact on, so an AND below this node fails as a whole
    // instead of losing a term.
    auto r = with(e, outer_, restricting_, std::nullopt);
    if (!r) {
      acc.ok = false;
      return std::nullopt;
    }
    acc.flag = acc.flag || r->references_collection;
    return std::move(r->expr);
  }
  // Used for the parts of a search or transform that see its variables. Restricting is switched
  // off, and exact is on by default, as in child().
  std::optional<ScalarExpr> bound_child(const ScalarExpr& e, Names bound, Acc& acc) const {
    if (!acc.ok) return std::nullopt;
    auto r = with(e, outer_, false, bound);
    if (!r) {
      acc.ok = false;
      return std::nullopt;
    }
    acc.flag = acc.flag || r->references_collection;
    return std::move(r->expr);
  }
  // Stops at the first failure and returns a shorter list, so the result is usable only while
  // acc.ok still holds. Callers pass it on through done(), which makes that check.
  std::vector<ScalarExpr> children(const std::vector<ScalarExpr>& list, Acc& acc) const {
    std::vector<ScalarExpr> out;
    out.reserve(list.size());
    for (const ScalarExpr& c : list) {
      auto r = child(c, acc);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
  // Accepts a half-built node: when a child has failed, e is discarded here, so callers may fill
  // in only the parts that succeeded.
  static std::optional<Extracted> done(const Acc& acc, ScalarExpr e) {
    if (!acc.ok) return std::nullopt;
    return Extracted{std::move(e), acc.flag};
  }

  // Bound names are consulted only by a document reference or a path handled at this very node;
  // the recursive calls for children replace or clear them.
  std::optional<Extracted> node(const ScalarExpr& e, Names bound) const;
  std::optional<Extracted> value_path(const SE::ValuePath& p, Names bound) const;
  std::optional<Extracted> comparison(const SE::Comparison& c) const;
  std::optional<Extracted> and_terms(const SE::And& a) const;
  std::optional<Extracted> or_terms(const SE::Or& o) const;

  std::optional<std::string_view> collection_;
  // Has three states. Absent means qualifiers are stripped and no other source is admitted; an
  // empty list keeps qualifiers but still admits no other source; a filled list keeps qualifiers
  // and admits the sources named.
  Names outer_;
  bool restricting_;
  // Nothing may be dropped: the result must be the whole expression or nothing.
  bool exact_;
};

// Tries each node kind in turn at compile time and rebuilds the node from its extracted children,
// or returns nothing if one of them cannot be extracted.
std::optional<Extracted> Extractor::node(const ScalarExpr& e, Names bound) const {
  return std::visit(
      [&](const auto& n) -> std::optional<Extracted> {
        using T = std::decay_t<decltype(n)>;
        Acc acc;
        if constexpr (std::is_same_v<T, SE::Literal> || std::is_same_v<T, SE::BindingRef> ||
                      std::is_same_v<T, SE::Missing> || std::is_same_v<T, SE::Parameter>) {
          return Extracted{e, false};
        } else if constexpr (std::is_same_v<T, SE::AsyncFunction>) {
          // Fails whatever the arguments are. A top-level AND can drop the term that holds the
          // call, but an OR or another enclosing operator fails along with it.
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::GetDocumentId>) {
          // The alias must match exactly, so an id without a qualifier fails for a named
          // collection, and without a collection name no id reference survives.
          if (!collection_ || n.alias != *collection_) return std::nullopt;
          return Extracted{SE::GetDocumentId{outer_ ? n.alias : std::string()}, true};
        } else if constexpr (std::is_same_v<T, SE::MaterializeCrdt>) {
          // An unqualified reference is copied before the name checks and stays unflagged, since
          // nothing ties it to the target.
          if (n.collection.empty()) return Extracted{e, false};
          const bool target = collection_ && n.collection == *collection_;
          if (!target && !contains(outer_, n.collection)) return std::nullopt;
          // A variable of the enclosing search or transform hides a collection of the same name,
          // so the reference is refused even if that name is the target.
          if (contains(bound, n.collection)) return std::nullopt;
          SE::MaterializeCrdt out = n;
          // Without outer names only the target can get this far, so clearing the qualifier cannot
          // mix up two sources.
          if (!outer_) out.collection.clear();
          return Extracted{std::move(out), target};
        } else if constexpr (std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                             std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> ||
                             std::is_same_v<T, SE::Not>) {
          auto x = child(*n.expr, acc);
          return x ? done(acc, T{std::move(*x)}) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::Aggregate>) {
          auto x = child(n.aggregate->arg, acc);
          if (!x) return std::nullopt;
          zql_shared::Aggregate agg{n.aggregate->kind, std::move(*x), n.aggregate->distinct};
          return done(acc, SE::Aggregate{std::move(agg)});
        } else if constexpr (std::is_same_v<T, SE::Is>) {
          auto x = child(*n.expr, acc);
          return x ? done(acc, SE::Is{std::move(*x), n.func_name}) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::In>) {
          auto x = child(*n.expr, acc);
          return x ? done(acc, SE::In{std::move(*x), n.list}) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          auto x = child(n.expr(), acc);
          auto a = child(n.array_expr(), acc);
          // Both children are requested before the check. If the first fails the second returns at
          // once, and acc.ok guards both dereferences.
          return acc.ok ? done(acc, SE::InExpr(std::move(*x), std::move(*a))) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          auto x = child(*n.expr, acc);
          auto lo = child(*n.low, acc);
          auto hi = child(*n.high, acc);
          return acc.ok ? done(acc, SE::Between{std::move(*x), std::move(*lo), std::move(*hi)}) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::Like>) {
          auto x = child(*n.expr, acc);
          auto p = child(*n.pattern_expr, acc);
          std::optional<zql_shared::Box<ScalarExpr>> esc;
          if (n.escape_char) {
            // The escape expression is optional: a failed one leaves esc empty, just like an
            // absent one, and only the acc.ok test below tells the two apart.
            auto c = child(**n.escape_char, acc);
            if (c) esc.emplace(std::move(*c));
          }
          if (!acc.ok) return std::nullopt;
          return done(acc, SE::Like{std::move(*x), std::move(*p), std::move(esc), n.case_insensitive, n.similar});
        } else if constexpr (std::is_same_v<T, SE::Function>) {
          auto args = children(n.args, acc);
          return done(acc, SE::Function{n.func_name, std::move(args)});
        } else if constexpr (std::is_same_v<T, SE::DynamicObjectLiteral> ||
                             std::is_same_v<T, SE::DynamicArrayLiteral>) {
          auto list = children(n.list, acc);
          return done(acc, T{std::move(list)});
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          SE::Case out;
          // A part that fails leaves its slot empty and clears acc.ok, so a CASE that lost its
          // operand or ELSE is never returned. The flag is an OR over the parts, which makes their
          // order here irrelevant to the result.
          if (n.simple) {
            if (auto s = child(**n.simple, acc)) out.simple.emplace(std::move(*s));
          }
          if (n.case_else) {
            if (auto s = child(**n.case_else, acc)) out.case_else.emplace(std::move(*s));
          }
          for (const auto& wt : n.when_then) {
            auto w = child(*wt.when, acc);
            auto t = child(*wt.then, acc);
            if (!acc.ok) break;
            out.when_then.push_back(SE::WhenThen{std::move(*w), std::move(*t)});
          }
          return done(acc, std::move(out));
        } else if constexpr (std::is_same_v<T, SE::AttachmentPath>) {
          auto x = child(*n.expr, acc);
          return x ? done(acc, SE::AttachmentPath{std::move(*x), n.inner_path}) : std::nullopt;
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          // The vector must stay alive across bound_child, which receives only a span over it. The
          // searched array itself goes through child() without these names.
          std::vector<std::string> names;
          if (n.name) names.push_back(*n.name);
          names.push_back(n.var);
          auto x = child(*n.expr, acc);
          auto c = bound_child(*n.condition, names, acc);
          if (!acc.ok) return std::nullopt;
          return done(acc, SE::ArraySearch{n.op, n.name, n.var, n.nested, std::move(*x), std::move(*c)});
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          std::vector<std::string> names;
          if (n.index) names.push_back(*n.index);
          names.push_back(n.var);
          // Filled field by field; v_expr and source keep their default contents when extraction
          // fails, and done() then throws the object away.
          SE::ArrayObjectTransform out;
          out.index = n.index;
          out.var = n.var;
          out.nested = n.nested;
          if (n.n_expr) {
            if (auto x = bound_child(**n.n_expr, names, acc)) out.n_expr.emplace(std::move(*x));
          }
          if (n.condition) {
            if (auto x = bound_child(**n.condition, names, acc)) out.condition.emplace(std::move(*x));
          }
          if (auto x = bound_child(*n.v_expr, names, acc)) out.v_expr = std::move(*x);
          if (auto x = child(*n.source, acc)) out.source = std::move(*x);
          return done(acc, std::move(out));
        } else if constexpr (std::is_same_v<T, SE::ValuePath>) {
          return value_path(n, bound);
        } else if constexpr (std::is_same_v<T, SE::Comparison>) {
          return comparison(n);
        } else if constexpr (std::is_same_v<T, SE::And>) {
          return and_terms(n);
        } else if constexpr (std::is_same_v<T, SE::Or>) {
          return or_terms(n);
        } else {
          // The condition depends on T, so it fires only when a node kind reaches this branch. A
          // new kind in the variant stops the build here until it is given a rule.
          static_assert(sizeof(T) == 0, "every node kind is handled");
        }
      },
      e.node());
}

// Moves leading field steps into the document reference where possible. With collection c and no
// outer names, the steps c, a, b on an unqualified whole document skip c, fold a into the
// reference and leave b as the one remaining step.
std::optional<Extracted> Extractor::value_path(const SE::ValuePath& p, Names bound) const {
  Acc acc;
  auto base = child(*p.expr, acc);
  if (!base) return std::nullopt;
  if (p.path.empty()) return done(acc, std::move(*base));
  ScalarExpr e = std::move(*base);
  // Requires e to hold a document reference. The replacement node copies what it needs from m
  // before it is assigned over the node that m refers to; afterwards earlier pointers into e must
  // not be used.
  const auto fold = [&](const std::string& field) {
    const auto& m = *e.get_if<SE::MaterializeCrdt>();
    e = SE::MaterializeCrdt{m.collection, {zql_shared::CrdtPathSegment{field, std::nullopt}}, m.crdt_type_def,
                            m.on_unknown_type};
  };
  std::size_t next = 0;
  const auto* m = e.get_if<SE::MaterializeCrdt>();
  const auto* first = std::get_if<PathStep::ObjectField>(&p.path[0].step);
  // Folding applies to a whole-document reference followed by a field step. A base that already
  // names a field, or a first step that is an array position, keeps all its steps.
  if (m != nullptr && m->document_path.empty() && first != nullptr) {
    // The first step counts as a qualifier only while qualifiers are being stripped and no bound
    // variable carries that name; otherwise it is folded as an ordinary field.
    if (collection_ && !outer_ && first->name == *collection_ && !contains(bound, first->name)) {
      next = 1;  // the collection's own qualifier
      if (next < p.path.size()) {
        // After the qualifier, an array position cannot be folded and stays for the loop below. If
        // the qualifier was the only step, the whole document remains.
        if (const auto* f = std::get_if<PathStep::ObjectField>(&p.path[next].step)) {
          fold(f->name);
          ++next;
        }
      }
    } else {
      fold(first->name);
      next = 1;
    }
  }
  std::vector<PathStep> rest;
  rest.reserve(p.path.size());
  for (; next < p.path.size(); ++next) {
    if (const auto* f = std::get_if<PathStep::ObjectField>(&p.path[next].step)) {
      rest.push_back(PathStep::field(f->name));
    } else {
      // A position is an expression of its own: if it cannot be extracted the whole path fails,
      // and if it reads the target the path is flagged.
      auto x = child(*std::get<PathStep::ArrayIndex>(p.path[next].step).expr, acc);
      if (!x) return std::nullopt;
      rest.push_back(PathStep::index(std::move(*x)));
    }
  }
  if (rest.empty()) return done(acc, std::move(e));
  return done(acc, SE::ValuePath{std::move(e), std::move(rest)});
}

std::optional<Extracted> Extractor::comparison(const SE::Comparison& c) const {
  // An outer source's reference survives only opposite a reference to the target.
  static const std::vector<std::string> kNone;
  // An empty list rather than an absent one, because absence would also strip the target's
  // qualifier. The vector is static, so the span over it stays valid.
  const Names narrowed = outer_ ? Names(std::span<const std::string>(kNone)) : std::nullopt;
  const auto make = [&](Extracted l, Extracted r, bool flag) {
    return Extracted{SE::Comparison{c.func_name, std::move(l.expr), std::move(r.expr)}, flag};
  };
  // The left side is tried without outer sources first. With outer d, c.a = d.b succeeds here
  // flagged, so the right side may then use d; d.b = c.a fails here and is handled by the last
  // branch.
  auto l = with(*c.lhs, narrowed, restricting_, std::nullopt);
  if (l && l->references_collection) {
    auto r = with(*c.rhs, outer_, restricting_, std::nullopt);
    if (!r) return std::nullopt;
    return make(std::move(*l), std::move(*r), true);
  }
  // The left side stands without the target, so the right side gets no outer sources either: 5 =
  // d.b yields nothing, while 5 = c.a is kept and flagged.
  if (l) {
    auto r = with(*c.rhs, narrowed, restricting_, std::nullopt);
    if (!r) return std::nullopt;
    const bool flag = r->references_collection;
    return make(std::move(*l), std::move(*r), flag);
  }
  auto r = with(*c.rhs, narrowed, restricting_, std::nullopt);
  // The left side needs an outer source, which is admitted only if the right side reads the
  // target. For d.b = 5 the right side is unflagged, so nothing is returned.
  if (!r || !r->references_collection) return std::nullopt;
  auto l2 = with(*c.lhs, outer_, restricting_, std::nullopt);
  if (!l2) return std::nullopt;
  return make(std::move(*l2), std::move(*r), true);
}

// Dropping a term only weakens an AND, so what is kept is still implied by the whole: c.a = 1 AND
// d.b = 2 becomes a = 1 for collection c.
std::optional<Extracted> Extractor::and_terms(const SE::And& a) const {
  std::vector<ScalarExpr> kept;
  bool flag = false;
  for (const ScalarExpr& t : a.list) {
    // Hands exact_ on unchanged, so ANDs and ORs nested directly in a top-level AND keep the
    // freedom to drop terms.
    auto r = with(t, outer_, restricting_, std::nullopt, exact_);
    if (exact_ && !r) return std::nullopt;
    if (!r || (restricting_ && !exact_ && !r->references_collection)) continue;
    flag = flag || r->references_collection;
    kept.push_back(std::move(r->expr));
  }
  if (kept.empty()) return std::nullopt;
  // A single survivor is returned bare, so callers cannot count on getting an AND back.
  if (kept.size() == 1) return Extracted{std::move(kept.front()), flag};
  return Extracted{SE::And{std::move(kept)}, flag};
}

std::optional<Extracted> Extractor::or_terms(const SE::Or& o) const {
  if (o.list.empty()) return Extracted{SE::literal(types::Value(true)), false};
  std::vector<ScalarExpr> kept;
  bool flag = true;
  // Beneath NOT and the like the OR does not restrict by itself: it reads the collection when
  // any term does.
  bool any = false;
  for (const ScalarExpr& t : o.list) {
    auto r = with(t, outer_, restricting_, std::nullopt, exact_);
    // Losing an OR term would narrow the predicate: reducing c.a = 1 OR d.b = 2 to a = 1 would
    // miss rows that match through d.b. One failed term therefore fails the whole OR.
    if (!r) return std::nullopt;
    any = any || r->references_collection;
    if (!restricting_ || exact_) {
      flag = flag && r->references_collection;
    } else if (!r->references_collection) {
      // A term that does not constrain the collection: known false drops out; true, or
      // unknown, leaves the collection unrestricted.
      auto known = is_expr_true_or_false(r->expr, nullptr);
      // Evaluation has neither document nor context here, so an unqualified z = 1 gives no answer
      // and the OR is given up. NULL counts as false and drops out.
      if (!known || *known) return std::nullopt;
      continue;
    }
    kept.push_back(std::move(r->expr));
  }
  if (exact_) flag = any;
  // The test also holds for an empty list, which arises when restricting has dropped all the
  // terms; flag is then still true.
  if (std::all_of(kept.begin(), kept.end(), [](const ScalarExpr& t) { return is_true_expr(t); })) {
    return Extracted{SE::literal(types::Value(true)), flag};
  }
  // One surviving term stays wrapped in an OR, unlike in and_terms.
  return Extracted{SE::Or{std::move(kept)}, flag};
}

}  // namespace

// Starts with exact off. The name views are needed only during the call, because the returned
// expression owns its nodes.
std::optional<Extracted> extract(const ScalarExpr& expr, std::optional<std::string_view> collection_name,
                                 std::optional<std::span<const std::string>> outer_names, bool restricting_only,
                                 std::optional<std::span<const std::string>> bound_names) {
  return Extractor(collection_name, outer_names, restricting_only).run(expr, bound_names);
}

}  // namespace extract_for_collection

// ---- Top paths and structural tests ---------------------------------------------------------

namespace {

// Whether `hit` holds for a node of `e`, searching every part but an IN's written list.
template <class P>
bool any_outside_in_lists(const ScalarExpr& e, const P& hit) {
  // The node itself is tested before the IN case, so an IN can still be a hit while its list is
  // skipped.
  if (hit(e)) return true;
  if (const auto* in = e.get_if<SE::In>()) return any_outside_in_lists(*in->expr, hit);
  bool found = false;
  // The callback cannot stop the walk; once found is set, the short circuit merely spares the
  // descent into the remaining children.
  zql_shared::for_each_subexpr(e, [&](const ScalarExpr& c) { found = found || any_outside_in_lists(c, hit); });
  return found;
}

}  // namespace

namespace extract_top_paths {
// Every part is searched, the index expressions of a path's steps too: a term that reads a field
// only as an array position (arr[k]) reads the document all the same, and must not become part
// of the id guard, which is tested on the document id alone.
void process(const ScalarExpr& expr, TopPaths& paths) {
  // Only the first step is recorded, so a reference to n.m adds n. A reference with no steps adds
  // no name.
  if (const auto* m = expr.get_if<SE::MaterializeCrdt>(); m != nullptr && !m->document_path.empty()) {
    paths.insert_or_assign(m->document_path.front().key, m->document_path.front().declared);
  }
  zql_shared::for_each_subexpr(expr, [&](const ScalarExpr& c) { process(c, paths); });
}
}  // namespace extract_top_paths

// For a = 1 AND id = 'k' the paths hold a and the guard is the id term. A predicate that is not an
// AND is not split: it is the guard as a whole or there is none.
std::pair<TopPaths, std::optional<ScalarExpr>> extract_top_paths_and_id_guard(const ScalarExpr& expr) {
  TopPaths paths;
  if (const auto* a = expr.get_if<SE::And>()) {
    std::vector<ScalarExpr> guard;
    for (const ScalarExpr& t : a->list) {
      // A map per term is what shows whether this term reads a field; the shared map may already
      // hold names from earlier terms.
      TopPaths own;
      extract_top_paths::process(t, own);
      if (own.empty()) guard.push_back(t);
      for (auto& [k, v] : own) paths.insert_or_assign(k, v);
    }
    if (guard.empty()) return {std::move(paths), std::nullopt};
    if (guard.size() == 1) return {std::move(paths), std::move(guard.front())};
    return {std::move(paths), ScalarExpr(SE::And{std::move(guard)})};
  }
  extract_top_paths::process(expr, paths);
  if (paths.empty()) return {std::move(paths), expr};
  return {std::move(paths), std::nullopt};
}

bool has_or_terms(const ScalarExpr& expr) {
  return any_outside_in_lists(expr, [](const ScalarExpr& e) { return e.get_if<SE::Or>() != nullptr; });
}

bool has_whole_doc_ref(const ScalarExpr& expr) {
  return any_outside_in_lists(expr, [](const ScalarExpr& e) {
    const auto* m = e.get_if<SE::MaterializeCrdt>();
    return m != nullptr && m->document_path.empty();
  });
}

// Does not use any_outside_in_lists, so the exception for IN lists is not applied.
bool contains_async_function(const ScalarExpr& expr) {
  return zql_shared::any_subexpr(expr, [](const ScalarExpr& e) { return e.get_if<SE::AsyncFunction>() != nullptr; });
}

// ---- Direct evaluation ----------------------------------------------------------------------

namespace {

// Each call builds its own visitor. Callers pass a temporary document wrapper, which lives until
// run() has returned and so covers the visitor's use of it.
template <class Doc>
EvalResult run(const ScalarExpr& expr, const Doc& doc, const zql_shared::EvalContext* ctx, bool deterministic_only) {
  zql_shared::EvalVisitor<zql_shared::EvalError, Doc> v(doc, ctx, deterministic_only);
  if (auto r = v.visit(expr); !r) return std::unexpected(std::move(r.error()));
  // The result may borrow from the expression (a literal), which outlives it; never from the
  // visitor, whose stack holds owned values.
  return v.consume();
}

// Failure, a missing value and anything that is not a Bool all count as not true; the number 1 is
// not truthy.
bool is_true(const EvalResult& r) {
  if (!r) return false;
  const types::Value* v = r->get();
  return v != nullptr && v->if_bool() != nullptr && *v->if_bool();
}

}  // namespace

// The context is held by value for the length of the call, which keeps the raw pointer given to
// run() valid.
EvalResult evaluate_expr(const ScalarExpr& expr, SharedEvalContext ctx) {
  return run(expr, zql_shared::BlankEvalDocument(), ctx.get(), false);
}

EvalResult evaluate_expr(const ScalarExpr& expr, const value::Item& item, SharedEvalContext ctx) {
  return run(expr, value::ItemEvalDocument(item), ctx.get(), false);
}

EvalResult evaluate_expr(const ScalarExpr& expr, const types::Value::Object& object, SharedEvalContext ctx) {
  return run(expr, zql_shared::ObjectEvalDocument(object), ctx.get(), false);
}

EvalResult evaluate_isolated_expr(const ScalarExpr& expr) {
  return run(expr, zql_shared::BlankEvalDocument(), nullptr, true);
}

EvalResult evaluate_expr_with_deterministic_functions_only(const ScalarExpr& expr, SharedEvalContext ctx) {
  return run(expr, zql_shared::BlankEvalDocument(), ctx.get(), true);
}

// Non-deterministic functions are allowed here, and a failed evaluation reads as false.
bool is_true_expr(const ScalarExpr& expr) { return is_true(run(expr, zql_shared::BlankEvalDocument(), nullptr, false)); }

bool is_expr_truthy(const ScalarExpr& expr, SharedEvalContext ctx) { return is_true(evaluate_expr(expr, std::move(ctx))); }

bool is_expr_truthy(const ScalarExpr& expr, const value::Item& item, SharedEvalContext ctx) {
  return is_true(evaluate_expr(expr, item, std::move(ctx)));
}

// Keeps failure apart from false, which or_terms relies on: false lets a term drop out, while no
// answer makes it give up the OR.
std::optional<bool> is_expr_true_or_false(const ScalarExpr& expr, SharedEvalContext ctx) {
  auto r = evaluate_expr(expr, std::move(ctx));
  if (!r) return std::nullopt;
  return is_true(r);
}

types::Value to_value(const ScalarExpr& expr) { return types::Value(expr.to_string()); }

}  // namespace zelto::zql::expression
