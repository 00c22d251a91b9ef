/*
 * Rewrites an expression top down: each node is first looked up whole among the bindings, and only
 * when none covers it is it taken apart and its children looked up in turn. Field reads are
 * matched by path prefix, other expressions by structural hash and then equality. Scopes are
 * searched from the front of the list, and within a scope the earliest binding wins. An empty
 * optional travels back up and makes the enclosing expression unusable too, unless a binding equal
 * in value can stand in.
 */
#include "zql/resolver/binding/bindings_resolve.h"

#include <bit>
#include <functional>
#include <utility>

#include "logging/panic.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::resolver::select {

using types::Value;
using types::ValueKind;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;

namespace {

// A name step matches only an equal name and an index step only another index, so a field never
// matches an array position.
bool steps_match(const PathElem& path_step, const PathElem& prefix_step) {
  if (const auto* name = std::get_if<std::string_view>(&prefix_step)) {
    const auto* other = std::get_if<std::string_view>(&path_step);
    return other != nullptr && *other == *name;
  }
  const auto* index = std::get_if<const ScalarExpr*>(&path_step);
  if (index == nullptr) return false;
  const ScalarExpr& prefix_index = *std::get<const ScalarExpr*>(prefix_step);
  // An index that reads a field matches an index reading exactly that field.
  if (auto prefix_path = BindingsResolver::get_path(prefix_index)) {
    // Comparing by path lets two node shapes that spell the same read match. The rest must be
    // empty: against a prefix index c.i, the index c.i.j leaves j over and does not match.
    auto rest = BindingsResolver::depends(**index, *prefix_path);
    return rest && rest->empty();
  }
  return **index == prefix_index;
}

std::string qualification_of(const Binding& b) { return b.qualification.value_or(std::string()); }

// The result depends on the order of the names, and adding a name needs only the previous hash, so
// one pass yields the hash of every leading part.
std::uint64_t mix(std::uint64_t h, std::string_view name) {
  h ^= std::hash<std::string_view>{}(name) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// The hash of zero names, under which index_scope files bindings whose path is empty or begins
// with an index step.
constexpr std::uint64_t kNoNames = 0xCBF29CE484222325ull;

// The hashes of the field names a path begins with: element L is that of its first L names.
std::vector<std::uint64_t> leading_name_hashes(const ExprPath& path) {
  // The path c, a, [i], b gives three hashes: for no names, for c and for c.a. Names after an
  // index step are not counted.
  std::vector<std::uint64_t> out{kNoNames};
  for (const auto& step : path) {
    const auto* name = std::get_if<std::string_view>(&step);
    if (name == nullptr) break;
    out.push_back(mix(out.back(), *name));
  }
  return out;
}

std::uint64_t kind_bit(const ScalarExpr& e) { return std::uint64_t{1} << e.index(); }
// The shift in kind_bit needs every position below 64, so that each node kind has a bit of its
// own.
static_assert(std::variant_size_v<ScalarExpr::Node> <= 64);

bool is_integer(const Value& v) { return v.kind() == ValueKind::U64 || v.kind() == ValueKind::I64; }

// Two values that the ZQL collation finds equal are also of one kind: 100 and 100.0, or 0.0 and
// -0.0, print differently and a column must keep its own.
bool same_kinds(const Value& a, const Value& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::F64:
      // Comparing bits tells 0.0 from -0.0, which == would not.
      return std::bit_cast<std::uint64_t>(*a.if_f64()) == std::bit_cast<std::uint64_t>(*b.if_f64());
    case ValueKind::Array: {
      const auto& x = a.array_ref();
      const auto& y = b.array_ref();
      // Lengths are not compared, as the values come from expressions already found equal; the
      // double bound only keeps both reads in range.
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (!same_kinds(x[i], y[i])) return false;
      }
      return true;
    }
    case ValueKind::Object: {
      for (auto i = a.object_ref().begin(), j = b.object_ref().begin();
           i != a.object_ref().end() && j != b.object_ref().end(); ++i, ++j) {
        if (!same_kinds(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

// The pointers lead into `e` and are good only while it lives.
std::vector<const ScalarExpr*> parts_of(const ScalarExpr& e) {
  std::vector<const ScalarExpr*> out;
  zql_shared::for_each_subexpr(e, [&](const ScalarExpr& part) { out.push_back(&part); });
  return out;
}

// For two structurally equal expressions: whether their literals are of the same kinds too, so
// that one can stand for the other in a result.
bool literals_of_same_kinds(const ScalarExpr& a, const ScalarExpr& b) {
  if (const auto* x = a.get_if<ScalarExpr::Literal>()) {
    const auto* y = b.get_if<ScalarExpr::Literal>();
    return y != nullptr && same_kinds(x->value, y->value);
  }
  const auto pa = parts_of(a);
  const auto pb = parts_of(b);
  // Nodes other than literals are judged by their parts alone, so one without parts passes. Equal
  // counts keep the paired reads below in range.
  if (pa.size() != pb.size()) return false;
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (!literals_of_same_kinds(*pa[i], *pb[i])) return false;
  }
  return true;
}

}  // namespace

BindingsResolver::BindingsResolver(std::span<const Binding> bindings, bool lenient) : lenient_(lenient) {
  scopes_.push_back(index_scope(bindings));
}

void BindingsResolver::insert_bindings(std::span<const Binding> bindings) {
  // Goes to the front because match_binding takes the first scope that covers the expression, so
  // the newest scope hides the older ones.
  scopes_.insert(scopes_.begin(), index_scope(bindings));
}

// The paths hold views and pointers into the bindings' expressions, which is why the bindings must
// stay unchanged. Every binding gets an entry in `paths`, empty or not, so one index serves both
// lists. Visiting them in ascending order leaves each bucket sorted, which match_in_scope relies
// on.
BindingsResolver::Scope BindingsResolver::index_scope(std::span<const Binding> bindings) {
  Scope scope;
  scope.bindings = bindings;
  scope.paths.reserve(bindings.size());
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    scope.paths.push_back(get_path(bindings[i].expr));
    if (const auto& path = scope.paths.back()) {
      scope.by_leading_names[leading_name_hashes(*path).back()].push_back(i);
    } else if (!bindings[i].alias.empty()) {
      // A binding with neither path nor alias is not indexed and so is never matched. One with a
      // path is indexed even without an alias, since reference can take the name from the path.
      scope.by_expression[std::hash<ScalarExpr>{}(bindings[i].expr)].push_back(i);
      scope.expression_kinds |= kind_bit(bindings[i].expr);
    }
  }
  return scope;
}

std::optional<ExprPath> BindingsResolver::get_path(const ScalarExpr& expression) {
  if (const auto* m = expression.get_if<ScalarExpr::MaterializeCrdt>()) {
    ExprPath path;
    // Without a collection no step is added, so a read of c.a and a read of a bare a have
    // different paths and do not match.
    if (!m->collection.empty()) path.emplace_back(std::string_view(m->collection));
    for (const auto& segment : m->document_path) path.emplace_back(std::string_view(segment.key));
    return path;
  }
  if (const auto* v = expression.get_if<ScalarExpr::ValuePath>()) {
    auto path = get_path(*v->expr);
    if (!path) return std::nullopt;
    for (const auto& s : v->path) {
      if (const auto* f = std::get_if<PathStep::ObjectField>(&s.step)) {
        path->emplace_back(std::string_view(f->name));
      } else {
        path->emplace_back(std::get<PathStep::ArrayIndex>(s.step).expr.get());
      }
    }
    return path;
  }
  return std::nullopt;
}

// An empty path and no path mean different things: c.a.b with prefix c.a gives b, c.a with prefix
// c.a gives an empty path, and c.a with prefix c.a.b gives nothing.
std::optional<ExprPath> BindingsResolver::depends(const ScalarExpr& expression, std::span<const PathElem> prefix) {
  auto path = get_path(expression);
  if (!path || path->size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!steps_match((*path)[i], prefix[i])) return std::nullopt;
  }
  path->erase(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  return path;
}

// Names are added by resolve_children and kept for the resolver's lifetime.
bool BindingsResolver::is_local(std::string_view name) const {
  return local_names_.find(std::string(name)) != local_names_.end();
}

// With alias x bound to c.a, the expression c.a[0].b has the rest [0], b and becomes x[0].b. With
// no alias on a binding of c, c.a.b becomes a reference to a followed by .b.
std::optional<ScalarExpr> BindingsResolver::reference(const Binding& binding, const ExprPath& rest) {
  const auto ref = [&](std::string name) {
    return ScalarExpr(ScalarExpr::BindingRef{qualification_of(binding), std::move(name)});
  };
  if (rest.empty()) return ref(binding.alias);

  auto begin = rest.begin();
  ScalarExpr base;
  if (!binding.alias.empty()) {
    base = ref(binding.alias);
  } else if (const auto* field = std::get_if<std::string_view>(&rest.front())) {
    // A qualified wildcard's columns are the fields of the qualifier.
    base = ref(std::string(*field));
    // This field has become the reference's name, so it must not appear again as a step.
    ++begin;
    if (begin == rest.end()) return base;
  } else {
    base = ref(std::string());
  }

  std::vector<PathStep> steps;
  for (auto it = begin; it != rest.end(); ++it) {
    if (const auto* field = std::get_if<std::string_view>(&*it)) {
      steps.push_back(PathStep::field(std::string(*field)));
    } else {
      // An index is an expression of its own and may read the document: in c.a[c.i], a binding for
      // c.a is not enough for a strict resolver, c.i must be covered too.
      auto index = resolve_bindings(*std::get<const ScalarExpr*>(*it));
      if (!index) return std::nullopt;
      steps.push_back(PathStep::index(std::move(*index)));
    }
  }
  return ScalarExpr(ScalarExpr::ValuePath{std::move(base), std::move(steps)});
}

std::optional<std::size_t> BindingsResolver::match_in_scope(const Scope& scope, const ScalarExpr& expression,
                                                            const std::optional<ExprPath>& path,
                                                            std::span<const std::uint64_t> leading_name_hashes,
                                                            std::optional<std::size_t>& expression_hash,
                                                            std::optional<std::size_t>& equal_in_value_only) const {
  std::optional<std::size_t> first;
  if (path) {
    // A binding covers the path when its own path is a prefix of it. Its field names before its
    // first index step are then a prefix of the path's own leading names: one lookup per length.
    const std::size_t names = leading_name_hashes.size() - 1;
    // The lowest binding index wins, not the longest prefix. With binding 0 on c.a.b and binding 1
    // on c.a, looking up c.a.b finds 1 at length 2, then 0 at length 3, which replaces it. Length
    // 0 is included for bindings filed under no names.
    for (std::size_t length = 0; length <= names; ++length) {
      auto bucket = scope.by_leading_names.find(leading_name_hashes[length]);
      if (bucket == scope.by_leading_names.end()) continue;
      for (std::size_t i : bucket->second) {
        // The bucket is in ascending order, so nothing further on can beat the binding already
        // found.
        if (first && i >= *first) break;
        const ExprPath& prefix = *scope.paths[i];
        if (prefix.size() > path->size()) continue;
        bool matches = true;
        // The hash only picks candidates: different names may share one, and index steps are not
        // part of it.
        for (std::size_t k = 0; k < prefix.size() && matches; ++k) matches = steps_match((*path)[k], prefix[k]);
        if (matches) {
          first = i;
          break;
        }
      }
    }
    // An expression with a path equals no expression without one.
    return first;
  }
  if ((scope.expression_kinds & kind_bit(expression)) == 0) return std::nullopt;
  // The caller keeps this hash between scopes, so it is computed at most once per lookup, and not
  // at all when no scope holds this node kind.
  if (!expression_hash) expression_hash = std::hash<ScalarExpr>{}(expression);
  auto bucket = scope.by_expression.find(*expression_hash);
  if (bucket == scope.by_expression.end()) return std::nullopt;
  for (std::size_t i : bucket->second) {
    const ScalarExpr& bound = scope.bindings[i].expr;
    if (bound != expression) continue;
    if (literals_of_same_kinds(bound, expression)) return i;
    // The search goes on after a match in value only: for the literal 100, a binding of 100.0 is
    // noted here and a later binding of 100 is still returned.
    if (!equal_in_value_only) equal_in_value_only = i;
  }
  return std::nullopt;
}

std::optional<ScalarExpr> BindingsResolver::match_binding(const ScalarExpr& expression,
                                                           std::optional<ScalarExpr>& equal_in_value_only) {
  const bool has_path_kind = expression.get_if<ScalarExpr::MaterializeCrdt>() != nullptr ||
                             expression.get_if<ScalarExpr::ValuePath>() != nullptr;
  const std::optional<ExprPath> path = has_path_kind ? get_path(expression) : std::nullopt;
  const std::vector<std::uint64_t> hashes = path ? leading_name_hashes(*path) : std::vector<std::uint64_t>{};
  std::optional<std::size_t> expression_hash;
  for (const Scope& scope : scopes_) {
    std::optional<std::size_t> in_value_only;
    auto found = match_in_scope(scope, expression, path, hashes, expression_hash, in_value_only);
    // Kept from the first scope that has one, without ending the search, so an outer scope with
    // the same kinds still wins.
    if (in_value_only && !equal_in_value_only) {
      const Binding& binding = scope.bindings[*in_value_only];
      equal_in_value_only = ScalarExpr(ScalarExpr::BindingRef{qualification_of(binding), binding.alias});
    }
    if (!found) continue;
    const Binding& binding = scope.bindings[*found];
    if (const auto& prefix = scope.paths[*found]) {
      auto rest = depends(expression, *prefix);
      // match_in_scope compared the same steps with steps_match, so the two must keep agreeing on
      // what a prefix is.
      if (!rest) zelto::panic("a binding found for a path does not cover it");
      // May be empty although a binding matched, when an index in the rest cannot be resolved.
      // Later scopes are then not tried, and resolve_bindings goes on to the expression's parts.
      return reference(binding, *rest);
    }
    return ScalarExpr(ScalarExpr::BindingRef{qualification_of(binding), binding.alias});
  }
  return std::nullopt;
}

std::optional<ScalarExpr> BindingsResolver::resolve_children(const ScalarExpr& expression) {
  if (const auto* search = expression.get_if<ScalarExpr::ArraySearch>()) {
    // The variables must be known before the children are visited, or a reference to one inside
    // the body could be replaced by a binding.
    local_names_.insert(search->var);
    if (search->name) local_names_.insert(*search->name);
  } else if (const auto* transform = expression.get_if<ScalarExpr::ArrayObjectTransform>()) {
    local_names_.insert(transform->var);
    if (transform->index) local_names_.insert(*transform->index);
  }
  ScalarExpr out = expression;
  bool complete = true;
  zql_shared::for_each_subexpr(out, [&](ScalarExpr& child) {
    // The walk continues after a failure, so the flag turns the remaining calls into no-ops.
    if (!complete) return;
    auto resolved = resolve_bindings(child);
    if (!resolved) {
      complete = false;
      return;
    }
    child = std::move(*resolved);
  });
  if (!complete) return std::nullopt;
  return out;
}

std::optional<ScalarExpr> BindingsResolver::resolve_bindings(const ScalarExpr& expression) {
  if (const auto* ref = expression.get_if<ScalarExpr::BindingRef>(); ref && is_local(ref->name)) return expression;

  // A binding equal to the expression only under the collation (its literals 100.0 where the
  // expression's are 100) would give the binding's kinds: it stands in only when nothing else
  // can give the expression's value.
  std::optional<ScalarExpr> equal_in_value_only;
  if (auto matched = match_binding(expression, equal_in_value_only)) return matched;
  auto own = resolve_unmatched(expression);
  // For c.a + 100 with a binding of c.a + 100.0: if c.a is bound too, the sum is rebuilt from its
  // parts and keeps 100. If not, a strict resolver falls back to the binding.
  if (!own) return equal_in_value_only;
  return own;
}

std::optional<ScalarExpr> BindingsResolver::resolve_unmatched(const ScalarExpr& expression) {
  // Reached only when no binding supplied a result, so a strict resolver gives up here, and that
  // failure spreads to the enclosing expressions.
  if (expression.get_if<ScalarExpr::GetDocumentId>() || expression.get_if<ScalarExpr::MaterializeCrdt>()) {
    if (lenient_) return expression;
    return std::nullopt;
  }
  // These are kept as they stand. An Aggregate counts among them: its inner expression is not
  // looked up here, so document reads inside it do not fail a strict resolver.
  if (expression.get_if<ScalarExpr::BindingRef>() || expression.get_if<ScalarExpr::Literal>() ||
      expression.get_if<ScalarExpr::Missing>() || expression.get_if<ScalarExpr::Aggregate>() ||
      expression.get_if<ScalarExpr::Parameter>()) {
    return expression;
  }
  return resolve_children(expression);
}

}  // namespace zelto::zql::resolver::select
