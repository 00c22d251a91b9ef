/*
 * Turns a predicate into a SpanSet: a map from index path to range, or an And or Or of such sets,
 * wide enough for the documents that satisfy the predicate. get_spans() strips NOTs and hands over
 * to shape() or negation(), which rewrite most forms into comparisons; these pass through
 * comparison() and make_span() to add_span(), which intersects ranges on the same path. The state
 * they share is the member spans: conjunction() and disjunction() set it aside, let each operand
 * fill it afresh, then combine the results. A true result with spans unchanged means that no limit
 * was found. After false, spans may be half built and must not be used.
 */
#include "zql/planner/span/span_generator.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/panic.h"
#include "types/value/value_ord.h"
#include "zql/expression/analysis.h"
#include "zql_shared/ast/expr.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql::planner::rule_based {

using types::Value;
using zql_shared::IndexPath;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using SE = ScalarExpr;

namespace {

namespace ex = zql::expression;

// The extraction the generator makes of a bound or a key: never restricting, since it extracts
// single operands.
std::optional<ex::extract_for_collection::Extracted> extract(const ScalarExpr& e, std::string_view alias,
                                                             std::span<const std::string> outer_names) {
  return ex::extract_for_collection::extract(e, alias, outer_names, /*restricting_only=*/false);
}

// Whether `e` reads no collection other than the scanned one (a partner's field of a join does).
bool reads_only_this_collection(const ScalarExpr& e, std::string_view alias) {
  return extract(e, alias, {}).has_value();
}

// None has no operator text, so it must not reach make_comparison(), which needs a valid function
// name.
std::string_view op_text(SpanOp op) {
  switch (op) {
    case SpanOp::Gt: return ">";
    case SpanOp::Lt: return "<";
    case SpanOp::Ge: return ">=";
    case SpanOp::Le: return "<=";
    case SpanOp::Eq: return "=";
    case SpanOp::Ne: return "<>";
    case SpanOp::None: break;
  }
  return "";
}

// The span operator a comparison's function name stands for; nothing for a name that is no
// comparison operator.
std::optional<SpanOp> parse_op(std::string_view name) {
  // Other binary operators, such as arithmetic ones, parse here as well and are turned away by the
  // default case below.
  const auto op = zql_shared::ast::binary_operator_try_from(name);
  if (!op) return std::nullopt;
  using B = zql_shared::ast::BinaryOperator;
  switch (*op) {
    case B::Gt: return SpanOp::Gt;
    case B::Lt: return SpanOp::Lt;
    case B::GtEq: return SpanOp::Ge;
    case B::LtEq: return SpanOp::Le;
    case B::Eq: return SpanOp::Eq;
    case B::NotEq: return SpanOp::Ne;
    default: return std::nullopt;
  }
}

// The operator that answers the same with the operands swapped.
SpanOp mirror(SpanOp op) {
  // 5 < x becomes x > 5. Equality and inequality are symmetric and stay as they are.
  switch (op) {
    case SpanOp::Gt: return SpanOp::Lt;
    case SpanOp::Lt: return SpanOp::Gt;
    case SpanOp::Ge: return SpanOp::Le;
    case SpanOp::Le: return SpanOp::Ge;
    default: return op;
  }
}

// The operator of NOT (a op b) written as a op' b.
SpanOp negate(SpanOp op) {
  // NOT (x < 5) becomes x >= 5: the boundary value changes sides, so a strict operator turns into
  // an inclusive one and the other way round.
  switch (op) {
    case SpanOp::Gt: return SpanOp::Le;
    case SpanOp::Lt: return SpanOp::Ge;
    case SpanOp::Ge: return SpanOp::Lt;
    case SpanOp::Le: return SpanOp::Gt;
    case SpanOp::Eq: return SpanOp::Ne;
    case SpanOp::Ne: return SpanOp::Eq;
    case SpanOp::None: break;
  }
  return op;
}

// Builds the comparisons that IN, BETWEEN, IS NOT NULL and <> are rewritten to, which then go back
// through get_spans() like comparisons from the query. An operator name that is not a function
// name is a programming error, hence the panic.
ScalarExpr make_comparison(SpanOp op, ScalarExpr lhs, ScalarExpr rhs) {
  const std::string_view name = op_text(op);
  auto f = zql_shared::functions::FuncName::try_from(name);
  if (!f) zelto::panic(fmt::format("{} to be a valid function name", name));
  return SE(SE::Comparison{std::move(*f), std::move(lhs), std::move(rhs)});
}

ScalarExpr null_literal() { return SE::literal(Value::null()); }

bool is_missing(const ScalarExpr& e) { return e.get_if<SE::Missing>() != nullptr; }

// A read of the scanned document under the empty alias: its id, a field, or members of a
// field.
bool is_unaliased_document_read(const ScalarExpr& e) {
  if (const auto* id = e.get_if<SE::GetDocumentId>()) return id->alias.empty();
  if (const auto* m = e.get_if<SE::MaterializeCrdt>()) return m->collection.empty();
  if (const auto* p = e.get_if<SE::ValuePath>()) {
    const auto* m = p->expr->get_if<SE::MaterializeCrdt>();
    return m && m->collection.empty();
  }
  return false;
}

// Whether any part of `e` reads the scanned document under the empty alias. Such an expression
// is no bound: the scan computes bounds before it has a document.
bool reads_unaliased_document(const ScalarExpr& e) {
  return zql_shared::any_subexpr(e, [](const ScalarExpr& x) {
    if (const auto* id = x.get_if<SE::GetDocumentId>()) return id->alias.empty();
    const auto* m = x.get_if<SE::MaterializeCrdt>();
    return m != nullptr && m->collection.empty();
  });
}

// A literal the comparison rule takes no bound from.
bool refused_bound(const ScalarExpr& bound, bool complex_bounds, bool in_not_null) {
  // Applied by comparison() after folding. IS MISSING and IS NULL do not come this way: they hand
  // their bound straight to make_span(). A bound that is not a literal passes, because its value
  // is not known yet.
  if (is_missing(bound)) return true;
  const auto* lit = bound.get_if<SE::Literal>();
  if (!lit) return false;
  const Value& v = lit->value;
  if (v.is_binary()) return true;
  if ((v.is_object() || v.is_array()) && !complex_bounds) return true;
  // NULL is let through only while shape() expands IS NOT NULL into the ranges below and above
  // NULL. A plain x = NULL gets no span.
  if (v.is_null() && !in_not_null) return true;
  return false;
}

// Length in bytes of the UTF-8 character starting at `s[i]`.
std::size_t char_len(std::string_view s, std::size_t i) {
  // The first byte gives the length: 0xC3 means two bytes. The result is capped at what is left of
  // the string, so a cut-off character cannot run past the end. The index must be inside the
  // string.
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return std::min(n, s.size() - i);
}

// The literal text every match of a LIKE pattern starts with: up to the first unescaped
// wildcard, escape characters dropped.
std::string like_prefix(std::string_view pattern, std::string_view escape) {
  // With a backslash as escape, a\%b%c gives a%b: the first % is escaped and kept as text, the
  // second ends the prefix. The escape is tested before the wildcards, so a wildcard chosen as
  // escape character works as an escape. A trailing escape adds nothing.
  std::string prefix;
  bool escaped = false;
  for (std::size_t i = 0; i < pattern.size();) {
    const std::size_t n = char_len(pattern, i);
    const std::string_view ch = pattern.substr(i, n);
    i += n;
    if (escaped) {
      prefix += ch;
      escaped = false;
    } else if (ch == escape) {
      escaped = true;
    } else if (ch == "%" || ch == "_") {
      break;
    } else {
      prefix += ch;
    }
  }
  return prefix;
}

// The least text above every text that starts with `prefix` (bytewise): the prefix cut after its
// last ASCII character, which is raised by one. Nothing when the prefix holds no ASCII
// character.
std::optional<std::string> prefix_upper_bound(std::string_view prefix) {
  // UTF-8 bytes below 0x80 are exactly the ASCII characters.
  std::size_t i = prefix.size();
  while (i > 0 && static_cast<unsigned char>(prefix[i - 1]) > 0x7F) --i;
  // Without an ASCII character there is nothing to raise by a single byte, and like() then makes
  // no span.
  if (i == 0) return std::nullopt;
  // For "ab" i is 2, so "a" is kept and b raised, giving "ac". For "a\xC3\xA9" i stops at 1,
  // nothing is kept and the result is "b": the bytes after the raised character no longer matter
  // for the order.
  std::string out(prefix.substr(0, i - 1));
  const auto c = static_cast<unsigned char>(prefix[i - 1]);
  if (c < 0x7F) {
    out += static_cast<char>(c + 1);
  } else {
    // Adding one to 0x7F would give the lone byte 0x80, which is not valid UTF-8. The two-byte
    // form of the next character still sorts above 0x7F.
    out += "\xC2\x80";  // U+0080
  }
  return out;
}

std::string bound_text(const access::SpanBound& b, bool low) {
  using K = access::SpanBound::Kind;
  if (b.kind == K::Unbounded) return low ? "(-inf" : "+inf)";
  const std::string e = b.value.to_string();
  const bool in = b.kind == K::Included;
  return low ? (in ? "[" : "(") + e : e + (in ? "]" : ")");
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string SpanSet::to_string() const {
  // Writes an Or or And as its name and its members in parentheses, recursing into each, so that
  // nested sets stay readable.
  const auto list = [](std::string_view name, const std::vector<SpanSet>& l) {
    std::string out(name);
    out += "(";
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i) out += ", ";
      out += l[i].to_string();
    }
    return out + ")";
  };
  if (const auto* o = if_or()) return list("Or", o->list);
  if (const auto* a = if_and()) return list("And", a->list);
  std::string out = "{";
  bool first = true;
  for (const auto& [path, s] : *spans()) {
    if (!first) out += ", ";
    first = false;
    out += path.to_string() + ": " + bound_text(s.low, true) + ", " + bound_text(s.high, false);
  }
  return out + "}";
}

// Collects the names from the outside in: the alias if there is one, then the field, then the
// members. An expression that is not a stored path gives nothing. When truncated is set, the path
// names only a container of the value, so a bound on the value must not be applied to it.
std::optional<KeyPath> try_index_path_from_expr(const ScalarExpr& expr) {
  std::vector<std::string> names;
  const std::vector<PathStep>* steps = nullptr;
  const ScalarExpr* base = &expr;
  if (const auto* p = expr.get_if<SE::ValuePath>()) {
    base = p->expr.get();
    steps = &p->path;
    // Member steps are accepted only on the document's id or on one of its fields, not on a
    // binding or a computed value.
    if (!base->get_if<SE::GetDocumentId>() && !base->get_if<SE::MaterializeCrdt>()) return std::nullopt;
  }
  if (const auto* id = base->get_if<SE::GetDocumentId>()) {
    if (!id->alias.empty()) names.push_back(id->alias);
    names.emplace_back("_id");
  } else if (const auto* b = base->get_if<SE::BindingRef>()) {
    // A binding without an alias cannot be tied to a collection.
    if (b->alias.empty()) return std::nullopt;
    names.push_back(b->alias);
    names.push_back(b->name);
  } else if (const auto* m = base->get_if<SE::MaterializeCrdt>()) {
    if (!m->collection.empty()) names.push_back(m->collection);
    for (const auto& seg : m->document_path) names.push_back(seg.key);
  } else {
    return std::nullopt;
  }
  bool truncated = false;
  if (steps) {
    for (const PathStep& s : *steps) {
      const auto* f = std::get_if<PathStep::ObjectField>(&s.step);
      if (!f) {
        // An array step has no name in an index path. x.a[0].b gives the path x, a with truncated
        // set, and the b after the step is dropped too.
        truncated = true;
        break;
      }
      names.push_back(f->name);
    }
  }
  // The whole document read under the empty alias leaves no names, and that is no path.
  if (names.empty()) return std::nullopt;
  return KeyPath{IndexPath::from_components(names), truncated};
}

// Requires that the expression reads the scanned collection, so a constant is not taken for a key.
// This is how comparison() tells which operand is the key.
std::optional<ScalarExpr> as_index_key_expr(std::string_view alias, const ScalarExpr& expr) {
  static const std::vector<std::string> kNoOuterNames;
  if (auto r = extract(expr, alias, kNoOuterNames);
      r && r->references_collection) {
    return std::move(r->expr);
  }
  // A read under the empty alias is returned as it stands, provided a path can be made from it.
  if (is_unaliased_document_read(expr) && try_index_path_from_expr(expr)) return expr;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

std::optional<ScalarExpr> SpanGenerator::as_span_bound(const ScalarExpr& expr) const {
  // Constants are folded first, so 2+3 becomes the literal 5 and refused_bound() can look at its
  // value. A MISSING result is not folded and goes on to the checks below.
  if (auto v = ex::evaluate_expr_with_deterministic_functions_only(expr, nullptr); v && !v->is_missing()) return SE::literal(*v->get());
  // Anywhere in the expression, not only at its top: a bound computed from the scanned
  // document has no value before the scan reads a document.
  if (reads_unaliased_document(expr)) return std::nullopt;
  // What extract_names allows, such as a join partner's field, stays an expression for the scan to
  // compute. A bound that still reads the scanned collection changes from document to document and
  // is refused.
  auto r = extract(expr, alias, extract_names);
  if (!r || r->references_collection) return std::nullopt;
  return std::move(r->expr);
}

// Only the parity of the NOTs counts: NOT NOT x = 5 is handled as x = 5, and three NOTs as one.
bool SpanGenerator::get_spans(const ScalarExpr& predicate) {
  const ScalarExpr* e = &predicate;
  bool negated = false;
  while (const auto* n = e->get_if<SE::Not>()) {
    e = n->expr.get();
    negated = !negated;
  }
  return negated ? negation(*e) : shape(*e);
}

// Serves the tests against NULL and MISSING, which have one fixed bound. An expression that is no
// path of this collection is no failure: it just adds no limit.
bool SpanGenerator::on_path(const ScalarExpr& e, SpanOp op, const ScalarExpr& value) {
  const auto path = try_index_path_from_expr(e);
  // A path of another collection of a join says nothing about this collection's documents.
  if (!path || !reads_only_this_collection(e, alias)) return true;
  return make_span(op, path->path, path->truncated, value, value);
}

// Precondition: e is an In or an InExpr. Sorting brings equal items together so that unique() can
// drop them: 3, 1, 3 becomes 1, 3, and each value yields one comparison. The max_inlist limit is
// checked before duplicates are dropped, so they count towards it. Nothing is returned for a list
// over the limit or an array that is not a literal.
std::optional<std::vector<ScalarExpr>> SpanGenerator::in_items(const ScalarExpr& e) const {
  std::vector<ScalarExpr> items;
  if (const auto* in = e.get_if<SE::In>()) {
    if (in->list.size() > max_inlist) return std::nullopt;
    items = in->list;
    std::ranges::stable_sort(items);
    const auto dup = std::ranges::unique(items);
    items.erase(dup.begin(), dup.end());
    return items;
  }
  const auto& in = *e.get_if<SE::InExpr>();
  const auto* lit = in.array_expr().get_if<SE::Literal>();
  const Value::Array* array = lit ? lit->value.if_array() : nullptr;
  if (!array || array->size() > max_inlist) return std::nullopt;
  // Wrapped in ValueOrd because the sort and the duplicate test need an order over values of mixed
  // kinds.
  std::vector<types::ValueOrd> values(array->begin(), array->end());
  std::ranges::stable_sort(values);
  const auto dup = std::ranges::unique(values);
  values.erase(dup.begin(), dup.end());
  items.reserve(values.size());
  for (auto& v : values) items.push_back(SE::literal(std::move(v.value)));
  return items;
}

// Rewrites NOT e into a form without NOT and sends that through shape() or conjunction(). A form
// it has no rewrite for, such as a negated AND, OR or LIKE, answers false, which makes the
// enclosing AND or OR answer false too.
bool SpanGenerator::negation(const ScalarExpr& e) {
  // The tested expression of NOT BETWEEN and NOT IN must be a plain path of this collection.
  const auto plain_path = [&](const ScalarExpr& x) {
    const auto p = try_index_path_from_expr(x);
    return p && !p->truncated && reads_only_this_collection(x, alias);
  };
  if (const auto* n = e.get_if<SE::IsNull>()) return shape(SE(SE::IsNotNull{*n->expr}));
  if (const auto* n = e.get_if<SE::IsNotNull>()) return shape(SE(SE::IsNull{*n->expr}));
  if (const auto* n = e.get_if<SE::IsNotMissing>()) return shape(SE(SE::IsMissing{*n->expr}));
  if (const auto* n = e.get_if<SE::IsMissing>()) {
    // Without complex_bounds, shape() makes no range for IS NOT MISSING, so the answer here is
    // false and not a true without spans.
    if (!complex_bounds) return false;
    return shape(SE(SE::IsNotMissing{*n->expr}));
  }
  if (const auto* c = e.get_if<SE::Comparison>()) {
    const auto op = parse_op(c->func_name.name);
    if (!op) return false;
    return shape(make_comparison(negate(*op), *c->lhs, *c->rhs));
  }
  if (const auto* b = e.get_if<SE::Between>()) {
    if (!plain_path(*b->expr)) return false;
    auto low = as_span_bound(*b->low);
    auto high = as_span_bound(*b->high);
    // Both ends are needed: NOT BETWEEN 2 AND 5 is x < 2 OR x > 5, and with one end unknown that
    // side of the OR would have no limit.
    if (!low || !high) return false;
    SE::Or alternatives;
    alternatives.list.push_back(make_comparison(SpanOp::Lt, *b->expr, std::move(*low)));
    alternatives.list.push_back(make_comparison(SpanOp::Gt, *b->expr, std::move(*high)));
    return shape(SE(std::move(alternatives)));
  }
  const ScalarExpr* tested = nullptr;
  if (const auto* in = e.get_if<SE::In>()) tested = in->expr.get();
  if (const auto* in = e.get_if<SE::InExpr>()) {
    if (!in->array_expr().get_if<SE::Literal>()) return true;
    tested = &in->expr();
  }
  if (!tested) return false;
  auto items = in_items(e);
  if (!items) return true;
  if (!plain_path(*tested)) return false;
  SE::And all;
  all.list.reserve(items->size());
  // NOT IN (1, 3) becomes x <> 1 AND x <> 3. Each <> is split into an Or of two ranges, so the
  // result is an And of two Ors. An empty list leaves spans as they were.
  for (auto& item : *items) all.list.push_back(make_comparison(SpanOp::Ne, *tested, std::move(item)));
  return conjunction(all.list);
}

// Handles a predicate without a leading NOT. Unlike negation(), it mostly answers true without
// adding spans when it cannot use a form, so the other operands of an AND can still contribute
// theirs.
bool SpanGenerator::shape(const ScalarExpr& e) {
  // The default SE() is the MISSING bound. With Eq it gives the range holding only MISSING; with
  // Lt, below, it gives everything under MISSING, which is above all values, and so each field
  // that is present.
  if (const auto* n = e.get_if<SE::IsMissing>()) return on_path(*n->expr, SpanOp::Eq, SE());
  if (const auto* n = e.get_if<SE::IsNotMissing>(); n && complex_bounds) {
    return on_path(*n->expr, SpanOp::Lt, SE());
  }
  if (const auto* n = e.get_if<SE::IsNull>()) return on_path(*n->expr, SpanOp::Eq, null_literal());
  if (const auto* n = e.get_if<SE::IsNotNull>()) {
    const auto path = try_index_path_from_expr(*n->expr);
    if (!path || !reads_only_this_collection(*n->expr, alias)) return true;
    // Every value but NULL: below it or above it.
    SE::Or either;
    either.list.push_back(make_comparison(SpanOp::Lt, *n->expr, null_literal()));
    either.list.push_back(make_comparison(SpanOp::Gt, *n->expr, null_literal()));
    // The flag lets refused_bound() accept the NULL bound of both comparisons. It must be cleared
    // before returning, or a later x = NULL would get a span.
    in_not_null = true;
    const bool ok = disjunction(either.list);
    in_not_null = false;
    return ok;
  }
  if (const auto* a = e.get_if<SE::And>()) return conjunction(a->list);
  if (const auto* o = e.get_if<SE::Or>()) return disjunction(o->list);
  if (e.get_if<SE::In>() || e.get_if<SE::InExpr>()) {
    const ScalarExpr& tested = e.get_if<SE::In>() ? *e.get_if<SE::In>()->expr : e.get_if<SE::InExpr>()->expr();
    const auto path = try_index_path_from_expr(tested);
    if (!path || path->truncated || !reads_only_this_collection(tested, alias)) return true;
    auto items = in_items(e);
    if (!items) return true;
    SE::Or any;
    any.list.reserve(items->size());
    for (auto& item : *items) any.list.push_back(make_comparison(SpanOp::Eq, tested, std::move(item)));
    // x IN (1, 3) becomes an Or of [1, 1] and [3, 3]. An item that comparison() refuses, such as
    // NULL, leaves its alternative without spans, and then the whole list answers false.
    return disjunction(any.list);
  }
  if (const auto* c = e.get_if<SE::Comparison>()) return comparison(*c);
  if (const auto* l = e.get_if<SE::Like>()) return like(*l);
  if (const auto* b = e.get_if<SE::Between>()) {
    const auto path = try_index_path_from_expr(*b->expr);
    if (!path || path->truncated || !reads_only_this_collection(*b->expr, alias)) return true;
    auto low = as_span_bound(*b->low);
    auto high = as_span_bound(*b->high);
    if (!low || !high) return true;
    // Eq with two different bounds stands for the closed range: BETWEEN 2 AND 5 gives [2, 5].
    return make_span(SpanOp::Eq, path->path, false, *low, *high);
  }
  // A field used as a condition: an index on it may serve, whatever its values.
  if (const auto path = try_index_path_from_expr(e); path && reads_only_this_collection(e, alias)) {
    // Passing truncated as true is what makes the span unbounded: make_span() checks it first and
    // does not look at the two placeholder bounds.
    return make_span(SpanOp::Eq, path->path, /*truncated=*/true, SE(), SE());
  }
  return true;
}

// Looks for the key on the left, then on the right with the operator mirrored, so 5 < x is handled
// as x > 5. When no side is a key, or the other side is no usable bound, it adds no limit and
// answers true.
bool SpanGenerator::comparison(const SE::Comparison& c) {
  auto op = parse_op(c.func_name.name);
  if (!op) return true;
  const ScalarExpr* value = c.rhs.get();
  auto key = as_index_key_expr(alias, *c.lhs);
  if (!key) {
    key = as_index_key_expr(alias, *c.rhs);
    if (!key) return true;
    value = c.lhs.get();
    op = mirror(*op);
  }
  auto bound = as_span_bound(*value);
  if (!bound || refused_bound(*bound, complex_bounds, in_not_null)) return true;
  const auto path = try_index_path_from_expr(*key);
  if (!path) return true;
  // x <> 5 leaves a gap, which one span cannot express, so it becomes (-inf, 5) or (5, +inf). The
  // key and the bound are copied for the first half and moved into the second, so this order
  // matters.
  if (*op == SpanOp::Ne) {
    SE::Or either;
    either.list.push_back(make_comparison(SpanOp::Lt, *key, *bound));
    either.list.push_back(make_comparison(SpanOp::Gt, std::move(*key), std::move(*bound)));
    return disjunction(either.list);
  }
  return make_span(*op, path->path, path->truncated, *bound, *bound);
}

bool SpanGenerator::like(const SE::Like& l) {
  const auto is_false_literal = [](const ScalarExpr& x) {
    const auto* lit = x.get_if<SE::Literal>();
    return lit && lit->value.if_bool() && !*lit->value.if_bool();
  };
  // A prefix range holds only for LIKE itself: ILIKE folds case, and a SIMILAR TO pattern is a
  // regular expression whose first characters need not start every match.
  if (!is_false_literal(*l.case_insensitive) || !is_false_literal(*l.similar)) return true;
  std::string escape = "\\";
  if (l.escape_char) {
    const auto* lit = (*l.escape_char)->get_if<SE::Literal>();
    const std::string* s = lit ? lit->value.if_string() : nullptr;
    // Takes the whole first character, which may have several bytes, since like_prefix() compares
    // character by character.
    if (s && !s->empty()) escape = s->substr(0, char_len(*s, 0));
  }
  const auto path = try_index_path_from_expr(*l.expr);
  if (!path || !reads_only_this_collection(*l.expr, alias)) return true;
  const auto pattern = ex::evaluate_expr_with_deterministic_functions_only(*l.pattern_expr, nullptr);
  const std::string* text = pattern ? (pattern->get() ? pattern->get()->if_string() : nullptr) : nullptr;
  if (!text) return true;
  const std::string prefix = like_prefix(*text, escape);
  // A pattern that begins with a wildcard says nothing about how a match starts.
  if (prefix.empty()) return true;
  auto upper = prefix_upper_bound(prefix);
  if (!upper) return true;
  // None means included below and excluded above: LIKE 'ab%' gives ["ab", "ac"). The range may
  // hold texts that do not match the rest of the pattern, so the predicate still has to be checked
  // on each document.
  return make_span(SpanOp::None, path->path, path->truncated, SE::literal(Value(prefix)),
                   SE::literal(Value(std::move(*upper))));
}

bool SpanGenerator::conjunction(const std::vector<ScalarExpr>& operands) {
  // The outer spans are set aside so that the operands intersect only with one another. They come
  // back at the end; after a false they are lost.
  std::optional<SpanSet> saved = std::exchange(spans, std::nullopt);
  std::vector<SpanSet> parts;
  for (const ScalarExpr& op : operands) {
    if (!get_spans(op)) return false;
    // A span map stays, so that the next operands' spans intersect into it.
    if (spans && !spans->spans()) {
      // An Or or And cannot take a further path, so it is put aside and the next operand starts a
      // new map. For x > 1 AND x < 5 the map stays and becomes (1, 5).
      parts.push_back(std::move(*spans));
      spans.reset();
    }
  }
  if (spans) parts.push_back(std::move(*spans));
  spans.reset();
  // No operand gave a limit, so the outer spans are restored unchanged.
  if (parts.empty()) {
    spans = std::move(saved);
    return true;
  }
  SpanSet result = parts.size() == 1 ? std::move(parts.front()) : SpanSet(SpanSet::And{std::move(parts)});
  if (!saved) {
    spans = std::move(result);
  } else if (saved->spans()) {
    spans = SpanSet(SpanSet::And{{std::move(*saved), std::move(result)}});
  } else {
    std::visit(
        [&](auto& n) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(n)>, SpanSet::Map>) n.list.push_back(std::move(result));
        },
        saved->node());
    spans = std::move(saved);
  }
  return true;
}

bool SpanGenerator::disjunction(const std::vector<ScalarExpr>& operands) {
  std::optional<SpanSet> saved = std::exchange(spans, std::nullopt);
  std::vector<SpanSet> alternatives;
  alternatives.reserve(operands.size());
  for (const ScalarExpr& op : operands) {
    // This test must come before get_spans(): a constant true yields no spans, and the check below
    // would then reject the whole disjunction.
    if (ex::is_expr_truthy(op, nullptr)) {
      // One alternative always holds: the disjunction constrains nothing.
      spans = std::move(saved);
      return true;
    }
    // An alternative without spans would need a full scan.
    if (!get_spans(op) || !spans) return false;
    alternatives.push_back(std::move(*spans));
    // A moved-from optional still holds a value, so without the reset the next alternative would
    // be intersected with this one instead of standing beside it.
    spans.reset();
  }
  if (alternatives.empty()) {
    spans = std::move(saved);
    return true;
  }
  // Flattens an alternative that is itself an Or: x IN (1, 2) OR x = 5 gives one Or with three
  // members.
  const auto splice_into = [](std::vector<SpanSet>& list, std::vector<SpanSet>&& alts) {
    for (SpanSet& a : alts) {
      if (auto* o = std::get_if<SpanSet::Or>(&a.node())) {
        for (SpanSet& inner : o->list) list.push_back(std::move(inner));
      } else {
        list.push_back(std::move(a));
      }
    }
  };
  const auto single_or_or = [](std::vector<SpanSet>&& alts) {
    return alts.size() == 1 ? std::move(alts.front()) : SpanSet(SpanSet::Or{std::move(alts)});
  };
  if (!saved) {
    if (alternatives.size() == 1) {
      spans = std::move(alternatives.front());
    } else {
      SpanSet::Or any;
      splice_into(any.list, std::move(alternatives));
      spans = SpanSet(std::move(any));
    }
  } else if (saved->spans()) {
    // From here spans is an And, which add_span() cannot extend; conjunction() moves it aside
    // before the next operand runs.
    spans = SpanSet(SpanSet::And{{std::move(*saved), single_or_or(std::move(alternatives))}});
  } else if (auto* o = std::get_if<SpanSet::Or>(&saved->node())) {
    splice_into(o->list, std::move(alternatives));
    spans = std::move(saved);
  } else {
    std::get<SpanSet::And>(saved->node()).list.push_back(single_or_or(std::move(alternatives)));
    spans = std::move(saved);
  }
  return true;
}

// Picks the span for an operator and gives it to add_span(). Only the bounds the operator needs
// are used: Gt and Ge read low, Lt and Le read high, Eq and None read both.
bool SpanGenerator::make_span(SpanOp op, const IndexPath& path, bool truncated, const ScalarExpr& low,
                              const ScalarExpr& high) {
  std::span<const std::string> names = path.components();
  if (path.kind() == IndexPath::Kind::Path) {
    // Dropping the alias makes c.x and x share one map entry, so that their spans intersect. A
    // path of a single name is kept, as it could be a field named like the alias.
    if (names.size() > 1 && names.front() == alias) names = names.subspan(1);
    if (names.empty()) return true;
  }
  if (typed_fields && typed_fields->contains(names.front())) return true;
  PlannedSpan s;
  // Must be tested before the bounds: for x[0] = 3 the path is x, whose value is the array, so the
  // range [3, 3] would lose matching documents.
  if (truncated) {
    s = PlannedSpan::unbounded();
  } else if (is_missing(low)) {
    if (op == SpanOp::Lt) {
      s = {access::SpanBound::unbounded(), access::SpanBound::excluded(high)};
    } else if (op == SpanOp::Eq) {
      s = {access::SpanBound::included(low), access::SpanBound::included(high)};
    } else {
      return true;
    }
  } else {
    switch (op) {
      case SpanOp::Gt: s = {access::SpanBound::excluded(low), access::SpanBound::unbounded()}; break;
      case SpanOp::Ge: s = {access::SpanBound::included(low), access::SpanBound::unbounded()}; break;
      case SpanOp::Lt: s = {access::SpanBound::unbounded(), access::SpanBound::excluded(high)}; break;
      case SpanOp::Le: s = {access::SpanBound::unbounded(), access::SpanBound::included(high)}; break;
      case SpanOp::Eq: s = {access::SpanBound::included(low), access::SpanBound::included(high)}; break;
      case SpanOp::None: s = {access::SpanBound::included(low), access::SpanBound::excluded(high)}; break;
      // Not one range; comparison() splits <> in two before it gets here.
      case SpanOp::Ne: return true;
    }
  }
  return add_span(IndexPath::from_components(names), std::move(s));
}

bool SpanGenerator::add_span(IndexPath path, PlannedSpan span) {
  if (!spans) spans = SpanSet(SpanSet::Map{});
  SpanSet::Map* map = spans->spans();
  // Only a map can take another path. The enclosing conjunction() or disjunction() sees to it that
  // spans is empty or a map when an operand starts.
  if (!map) return false;
  auto it = map->find(path);
  if (it == map->end()) {
    map->emplace(std::move(path), std::move(span));
    return true;
  }
  // Both must hold; an empty intersection means the predicate cannot hold, which no span set
  // can say.
  auto both = it->second.intersect(span);
  // x = 1 AND x = 3 ends here: [1, 1] and [3, 3] share no value. A bound that only the scan can
  // compute does not make the intersection empty.
  if (!both) return false;
  it->second = std::move(*both);
  return true;
}

}  // namespace zelto::zql::planner::rule_based
