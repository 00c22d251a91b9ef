// The evaluator of ZQL scalar expressions: a post-order walk of one expression against one
// evaluation document with an explicit stack of values.
//
//   EvalVisitor<crdt::Error> v(doc, context);     // context may be null
//   if (auto r = v.visit(expr); !r) return std::unexpected(r.error());
//   EvalValue result = v.consume();               // may borrow from expr or the document
//
// Each node first has its children evaluated (in the order of ScalarExpr::get_children), each
// pushing one value; the node then pops exactly those values and pushes its own. Three nodes
// evaluate lazily: AND stops at the first FALSE, OR at the first TRUE, and IN does not evaluate
// its list when the tested value is MISSING or NULL. CASE branches and the conditions, names and
// values of searches and transforms are evaluated by the node itself, above the caller's values
// (which they never touch).
//
// The visitor is generic over the document's error type E: the document's own errors pass
// through unchanged and evaluation errors convert into E (CRDT documents carry them as their
// ZQL evaluation error). Instantiating it with the concrete (final) document class as Doc lets
// the compiler call the document without an indirect call.
//
// The first error ends the evaluation; the values pushed so far stay on the stack, so a visitor
// that returned an error is discarded. Errors are absorbed in three places only: a document error
// while resolving an unbound name (MISSING), an attachment-path error (MISSING) and an error in a
// WHEN condition of a transform or a search condition (false). Nothing here ends the process:
// expressions and documents may come from peers.
#pragma once

#include <cmath>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "types/ids/attachment_handle.h"
#include "types/value/value.h"
#include "zql_shared/bindings.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_error.h"
#include "zql_shared/scalar_expr/eval_value.h"
#include "zql_shared/scalar_expr/functions/functions.h"
#include "zql_shared/scalar_expr/functions/like.h"
#include "zql_shared/scalar_expr/functions/operators.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql_shared {

namespace eval_detail {

// The array position an index value selects: U64 as it is, I64 and F64 when not negative and
// (F64) integral. Anything else, NULL and MISSING included, selects nothing. There is no
// indexing from the end.
std::optional<std::size_t> array_position(const EvalValue& index) noexcept;

// The value of `n` popped values of a DynamicObjectLiteral (key, value, key, value...).
EvalValue object_literal(std::span<EvalValue> pairs);
// The value of a DynamicArrayLiteral: MISSING elements become NULL.
EvalValue array_literal(std::span<EvalValue> elements);
// CASE's match of a WHEN value against the operand: exact value equality (kinds included).
bool case_matches(const EvalValue& when, const types::Value& operand) noexcept;
// The function "between: " as compiled nodes name it.
const functions::FuncName& between_name();
// The error of an AsyncFunction node evaluated synchronously.
EvalError async_function_error(const functions::FuncName& f);

// compute() dispatches on the node's position in ScalarExpr::Node.
template <std::size_t I, class T>
inline constexpr bool kNodeAt = std::is_same_v<std::variant_alternative_t<I, ScalarExpr::Node>, T>;
static_assert(kNodeAt<0, ScalarExpr::GetDocumentId> && kNodeAt<3, ScalarExpr::Literal> &&
              kNodeAt<8, ScalarExpr::ValuePath> && kNodeAt<14, ScalarExpr::InExpr> &&
              kNodeAt<19, ScalarExpr::Like> && kNodeAt<21, ScalarExpr::Aggregate> &&
              kNodeAt<24, ScalarExpr::ArraySearch> && kNodeAt<27, ScalarExpr::Case> &&
              kNodeAt<28, ScalarExpr::Parameter> && std::variant_size_v<ScalarExpr::Node> == 29);

}  // namespace eval_detail

template <class E, class Doc = EvalDocument<E>>
class EvalVisitor {
  static_assert(std::is_base_of_v<EvalDocument<E>, Doc>, "Doc must be an evaluation document with the error type E");

 public:
  using Result = std::expected<const EvalValue*, E>;

  // `context` (optional) must outlive the visitor; it is handed to every function call.
  // `deterministic_only`: functions that are not deterministic fail with
  // InconsistentFunctionNotPermitted.
  explicit EvalVisitor(const Doc& doc, const EvalContext* context = nullptr, bool deterministic_only = false)
      : doc_(doc), ctx_(context), deterministic_only_(deterministic_only) {}

  EvalVisitor(const EvalVisitor&) = delete;
  EvalVisitor& operator=(const EvalVisitor&) = delete;

  // Evaluates `expr` and pushes its value; the result points at it (valid until the next push or
  // pop). On error the values pushed so far stay on the stack.
  Result visit(const ScalarExpr& expr);

  // The top value as the expression's result; the stack is left empty. Called right after a
  // successful visit; on an empty stack it gives MISSING. The result may borrow from the
  // expression or the document.
  EvalValue consume() {
    EvalValue top;
    if (!stack_.empty()) top = std::move(stack_.back());
    stack_.clear();
    return top;
  }
  // consume(), owned and in the value model's form.
  types::EvalValue<types::Value> pop() { return consume().into_eval_value(); }

  // True only when `condition` evaluates to the Bool true; no condition is true; an evaluation
  // error is false. The caller's values on the stack are untouched.
  bool eval_cond(const ScalarExpr* condition);

  // Pops the top `n` values (the children's values, first child first), computes the node's
  // value from them, pushes it and returns it.
  Result post_visit_expr(const ScalarExpr& expr, std::size_t n);

  std::size_t stack_size() const noexcept { return stack_.size(); }
  const BindingsManager& bindings() const noexcept { return bindings_; }

 private:
  using SE = ScalarExpr;
  // Three quarters of all nodes have at most a handful of values in flight.
  using Stack = boost::container::small_vector<EvalValue, 8>;
  enum class Outcome { True, False, GoOn };

  static E convert(EvalError e) {
    if constexpr (std::is_same_v<E, EvalError>) {
      return e;
    } else if constexpr (requires { E::from_eval_error(std::move(e)); }) {
      return E::from_eval_error(std::move(e));
    } else {
      return E::of(E::Kind::ZqlEvaluation, e.message());
    }
  }

  std::expected<void, E> push_child(const ScalarExpr& child) {
    auto r = visit(child);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  }
  std::expected<void, E> push_children(std::span<const ScalarExpr> list) {
    for (const ScalarExpr& c : list) {
      if (auto r = push_child(c); !r) return r;
    }
    return {};
  }
  // Visits the children of an ordinary node (every node but AND, OR and IN) in evaluation order;
  // the number of values pushed.
  std::expected<std::size_t, E> push_all_children(const ScalarExpr& expr);

  // Evaluates `expr` above the caller's values and takes its value off the stack again.
  std::expected<EvalValue, E> eval_nested(const ScalarExpr& expr) {
    const std::size_t base = stack_.size();
    auto r = visit(expr);
    if (!r) {
      truncate(base);
      return std::unexpected(std::move(r.error()));
    }
    EvalValue v = std::move(stack_.back());
    truncate(base);
    return v;
  }
  void truncate(std::size_t size) {
    while (stack_.size() > size) stack_.pop_back();
  }
  // The popped values of a node as an owned list (what function calls take).
  std::vector<EvalValue> take(std::size_t n) {
    std::vector<EvalValue> out;
    out.reserve(n);
    for (std::size_t i = stack_.size() - n; i < stack_.size(); ++i) out.push_back(std::move(stack_[i]));
    truncate(stack_.size() - n);
    return out;
  }
  std::expected<EvalValue, E> from_function(functions::EvalResult r) {
    if (!r) return std::unexpected(convert(std::move(r.error())));
    return std::move(*r);
  }

  std::expected<EvalValue, E> compute(const ScalarExpr& expr, std::size_t n);
  std::expected<EvalValue, E> binding_ref(const SE::BindingRef& b);
  std::expected<EvalValue, E> materialize(const SE::MaterializeCrdt& m);
  EvalValue value_path(const SE::ValuePath& p, std::span<EvalValue> values);
  std::expected<EvalValue, E> case_value(const SE::Case& c, std::optional<EvalValue> operand);

  // ---- Searches and transforms ----
  bool search_array(ArraySearchOp op, const types::Value::Array& elements, const std::optional<std::string>& name,
                    const std::string& var, bool nested, const ScalarExpr& condition);
  bool search_object(ArraySearchOp op, const types::Value::Object& members, const std::optional<std::string>& name,
                     const std::string& var, bool nested, const ScalarExpr& condition);
  Outcome evaluate_condition(ArraySearchOp op, const ScalarExpr& condition, const std::optional<std::string>& name,
                             const std::string& var, const types::Value* element);
  types::Value transform_array(const types::Value& source, const ScalarExpr& v_expr,
                               const std::optional<std::string>& index, const std::string& var,
                               const ScalarExpr* condition, bool nested);
  types::Value transform_object(const types::Value& source, const ScalarExpr& n_expr, const ScalarExpr& v_expr,
                                const std::optional<std::string>& index, const std::string& var,
                                const ScalarExpr* condition, bool nested);
  // Runs `body(element, position-or-key binder)` over the elements of an Array or the members of
  // an Object, binding `index` and `var` first.
  template <class F>
  void for_each_bound(const types::Value& source, const std::optional<std::string>& index, const std::string& var,
                      F&& body);

  const Doc& doc_;
  const EvalContext* ctx_;
  bool deterministic_only_;
  Stack stack_;
  BindingsManager bindings_;
};

// ---- Implementation ----------------------------------------------------------------------------

template <class E, class Doc>
auto EvalVisitor<E, Doc>::visit(const ScalarExpr& expr) -> Result {
  std::size_t n = 0;
  if (const auto* a = expr.get_if<SE::And>()) {
    for (const ScalarExpr& c : a->list) {
      if (auto r = push_child(c); !r) return std::unexpected(std::move(r.error()));
      ++n;
      const types::Value* v = stack_.back().get();
      if (v && v->if_bool() && !*v->if_bool()) break;
    }
  } else if (const auto* o = expr.get_if<SE::Or>()) {
    for (const ScalarExpr& c : o->list) {
      if (auto r = push_child(c); !r) return std::unexpected(std::move(r.error()));
      ++n;
      const types::Value* v = stack_.back().get();
      if (v && v->if_bool() && *v->if_bool()) break;
    }
  } else if (const auto* in = expr.get_if<SE::In>()) {
    if (auto r = push_child(*in->expr); !r) return std::unexpected(std::move(r.error()));
    n = 1;
    const EvalValue& tested = stack_.back();
    if (!tested.is_missing() && !tested.is_null()) {
      if (auto r = push_children(in->list); !r) return std::unexpected(std::move(r.error()));
      n += in->list.size();
    }
  } else {
    auto pushed = push_all_children(expr);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    n = *pushed;
  }
  return post_visit_expr(expr, n);
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::push_all_children(const ScalarExpr& expr) -> std::expected<std::size_t, E> {
  std::size_t n = 0;
  // The first child's failure, kept aside: an empty std::expected<void, E> or std::optional<E>
  // here is cleared whole (room for an error) for every node, and failures are rare.
  std::unique_ptr<E> failure;
  const auto one = [&](const ScalarExpr& c) {
    if (!failure) {
      if (auto r = push_child(c); !r) failure = std::make_unique<E>(std::move(r.error()));
      ++n;
    }
  };
  const auto list = [&](const std::vector<ScalarExpr>& l) {
    for (const ScalarExpr& c : l) one(c);
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                      std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> ||
                      std::is_same_v<T, SE::Not> || std::is_same_v<T, SE::AttachmentPath> ||
                      std::is_same_v<T, SE::Is>) {
          one(*node.expr);
        } else if constexpr (std::is_same_v<T, SE::ValuePath>) {
          one(*node.expr);
          for (const PathStep& s : node.path) {
            if (const auto* i = std::get_if<PathStep::ArrayIndex>(&s.step)) one(*i->expr);
          }
        } else if constexpr (std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> ||
                             std::is_same_v<T, SE::DynamicArrayLiteral> ||
                             std::is_same_v<T, SE::DynamicObjectLiteral>) {
          list(node.list);
        } else if constexpr (std::is_same_v<T, SE::In>) {
          one(*node.expr);
          list(node.list);
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          one(node.expr());
          one(node.array_expr());
        } else if constexpr (std::is_same_v<T, SE::Comparison>) {
          one(*node.lhs);
          one(*node.rhs);
        } else if constexpr (std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::AsyncFunction>) {
          list(node.args);
        } else if constexpr (std::is_same_v<T, SE::Like>) {
          one(*node.expr);
          one(*node.pattern_expr);
          one(*node.case_insensitive);
          one(*node.similar);
          if (node.escape_char) one(**node.escape_char);
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          one(*node.expr);
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          one(*node.source);
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          one(*node.expr);
          one(*node.low);
          one(*node.high);
        } else if constexpr (std::is_same_v<T, SE::Case>) {
          if (node.simple) one(**node.simple);
        }
      },
      expr.node());
  if (failure) return std::unexpected(std::move(*failure));
  return n;
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::post_visit_expr(const ScalarExpr& expr, std::size_t n) -> Result {
  if (n > stack_.size()) {
    return std::unexpected(convert(EvalError::internal_execution_error("evaluation stack underflow")));
  }
  auto v = compute(expr, n);
  if (!v) return std::unexpected(std::move(v.error()));
  stack_.push_back(std::move(*v));
  return &stack_.back();
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::compute(const ScalarExpr& expr, std::size_t n) -> std::expected<EvalValue, E> {
  using types::Value;
  // The popped values; what a node does not hand on is dropped with the frame.
  const std::size_t first = stack_.size() - n;
  struct Drop {
    EvalVisitor& self;
    std::size_t first;
    ~Drop() { self.truncate(first); }
  } drop{*this, first};
  const auto arg = [&](std::size_t i) -> EvalValue& { return stack_[first + i]; };
  const auto boolean = [](bool b) { return EvalValue(Value(b)); };

  switch (expr.index()) {
    case 0: {  // GetDocumentId
      auto id = doc_.get_document_id();
      if (!id) return std::unexpected(std::move(id.error()));
      return EvalValue(std::move(*id));
    }
    case 1: return binding_ref(*expr.get_if<SE::BindingRef>());
    case 2: return materialize(*expr.get_if<SE::MaterializeCrdt>());
    case 3: return EvalValue::borrowed(expr.get_if<SE::Literal>()->value);
    case 4: return boolean(arg(0).is_missing());
    case 5: return boolean(!arg(0).is_missing());
    case 6: return boolean(arg(0).is_null());
    case 7: return boolean(!arg(0).is_null());
    case 8: return value_path(*expr.get_if<SE::ValuePath>(), std::span<EvalValue>(stack_.data() + first, n));
    case 9: {  // AttachmentPath
      const Value* base = arg(0).get();
      if (!base) return EvalValue::missing();
      auto found = types::get_path_from_attachment_schema(expr.get_if<SE::AttachmentPath>()->inner_path, *base);
      if (!found || !*found) return EvalValue::missing();
      return EvalValue(std::move(**found));
    }
    case 10: return from_function(functions::And().eval(take(n), ctx_));
    case 11: return from_function(functions::Or().eval(take(n), ctx_));
    case 12: return from_function(functions::Not().eval(take(n), ctx_));
    case 13: return from_function(functions::In().eval(take(n), ctx_));
    case 14: {
      const auto& node = *expr.get_if<SE::InExpr>();
      return from_function(functions::InExpr(node.list_key()).eval(take(n), ctx_));
    }
    case 15:
      return from_function(
          functions::eval_function(expr.get_if<SE::Is>()->func_name, take(n), ctx_, deterministic_only_));
    case 16:  // Comparison: its two operands, without an argument list
      if (n != 2) {
        return from_function(
            functions::eval_function(expr.get_if<SE::Comparison>()->func_name, take(n), ctx_, deterministic_only_));
      }
      return from_function(functions::eval_function(expr.get_if<SE::Comparison>()->func_name, std::move(arg(0)),
                                                    std::move(arg(1)), ctx_, deterministic_only_));
    case 17:
      return from_function(
          functions::eval_function(expr.get_if<SE::Function>()->func_name, take(n), ctx_, deterministic_only_));
    case 18: return std::unexpected(convert(eval_detail::async_function_error(expr.get_if<SE::AsyncFunction>()->func_name)));
    case 19: {  // Like: decided on the expression, not on the flag's value
      const auto* similar = expr.get_if<SE::Like>()->similar->template get_if<SE::Literal>();
      const bool* flag = similar ? similar->value.if_bool() : nullptr;
      if (flag && *flag) return from_function(functions::SimilarTo().eval(take(n), ctx_));
      return from_function(functions::Like().eval(take(n), ctx_));
    }
    case 20: return EvalValue::missing();
    case 21: {  // Aggregate: read from the row under its name
      const CrdtPathSegment seg{expr.get_if<SE::Aggregate>()->aggregate->name(), std::nullopt};
      auto v = doc_.materialize_crdt_path(std::span<const CrdtPathSegment>(&seg, 1), CrdtMapRef::none(),
                                          OnUnknownType::Register);
      if (!v) return std::unexpected(std::move(v.error()));
      return EvalValue(std::move(*v));
    }
    case 22: return eval_detail::object_literal(std::span<EvalValue>(stack_.data() + first, n));
    case 23: return eval_detail::array_literal(std::span<EvalValue>(stack_.data() + first, n));
    case 24: {  // ArraySearch
      const auto& s = *expr.get_if<SE::ArraySearch>();
      const EvalValue searched = std::move(arg(0));
      const Value* v = searched.get();
      if (!v) return EvalValue::missing();
      std::optional<bool> found;
      if (const auto* a = v->if_array()) {
        bindings_.push();
        found = search_array(s.op, *a, s.name, s.var, s.nested, *s.condition);
        bindings_.pop();
      } else if (const auto* o = v->if_object()) {
        bindings_.push();
        found = search_object(s.op, *o, s.name, s.var, s.nested, *s.condition);
        bindings_.pop();
      }
      return found ? boolean(*found) : EvalValue(Value::null());
    }
    case 25: {  // ArrayObjectTransform
      const auto& t = *expr.get_if<SE::ArrayObjectTransform>();
      const EvalValue source = std::move(arg(0));
      const Value* v = source.get();
      if (!v) return EvalValue::missing();
      if (!v->is_array() && !v->is_object()) return EvalValue(Value::null());
      const ScalarExpr* cond = t.condition ? t.condition->get() : nullptr;
      if (t.n_expr) return EvalValue(transform_object(*v, **t.n_expr, *t.v_expr, t.index, t.var, cond, t.nested));
      return EvalValue(transform_array(*v, *t.v_expr, t.index, t.var, cond, t.nested));
    }
    case 26:
      return from_function(functions::eval_function(eval_detail::between_name(), take(n), ctx_, deterministic_only_));
    case 27: {  // Case
      const auto& c = *expr.get_if<SE::Case>();
      std::optional<EvalValue> operand;
      if (c.simple && n == 1) operand = std::move(arg(0));
      truncate(first);
      return case_value(c, std::move(operand));
    }
    case 28: {  // Parameter: bound by the request; without one (planning) it has no value yet
      const std::string& name = expr.get_if<SE::Parameter>()->name;
      const Value* bound = bound_argument(ctx_, name);
      if (bound == nullptr) {
        return std::unexpected(convert(EvalError::internal_execution_error("unbound parameter :" + name)));
      }
      return EvalValue::borrowed(*bound);
    }
  }
  return std::unexpected(convert(EvalError::internal_execution_error("unknown expression node")));
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::binding_ref(const SE::BindingRef& b) -> std::expected<EvalValue, E> {
  if (const types::Value* bound = bindings_.get(b.name)) return EvalValue(*bound);
  const CrdtPathSegment alias{b.alias, std::nullopt};
  const std::span<const CrdtPathSegment> path =
      b.alias.empty() ? std::span<const CrdtPathSegment>() : std::span<const CrdtPathSegment>(&alias, 1);
  auto doc = doc_.materialize_crdt_path(path, CrdtMapRef::none(), OnUnknownType::LatestVariant);
  if (!doc) return EvalValue::missing();
  const types::Value* v = doc->get();
  if (!v) return EvalValue::missing();
  const types::Value* member = v->get_field(b.name);
  return member ? EvalValue(*member) : EvalValue::missing();
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::materialize(const SE::MaterializeCrdt& m) -> std::expected<EvalValue, E> {
  const CrdtMapRef declared = m.crdt_type_def.empty() ? CrdtMapRef::none() : CrdtMapRef(m.crdt_type_def);
  // Each branch returns its own result: a result made empty first and assigned would be cleared
  // whole (it holds room for an error) for every row.
  const auto owned = [](std::expected<types::EvalValue<types::Value>, E> r) -> std::expected<EvalValue, E> {
    if (!r) return std::unexpected(std::move(r.error()));
    return EvalValue(std::move(*r));
  };
  if (m.collection.empty()) return owned(doc_.materialize_crdt_path(m.document_path, declared, m.on_unknown_type));
  // Evaluated for every row: a path of a few segments stays on the stack.
  boost::container::small_vector<CrdtPathSegment, 4> path;
  path.reserve(m.document_path.size() + 1);
  path.push_back(CrdtPathSegment{m.collection, std::nullopt});
  path.insert(path.end(), m.document_path.begin(), m.document_path.end());
  return owned(doc_.materialize_crdt_path(std::span<const CrdtPathSegment>(path.data(), path.size()), declared,
                                          m.on_unknown_type));
}

template <class E, class Doc>
EvalValue EvalVisitor<E, Doc>::value_path(const SE::ValuePath& p, std::span<EvalValue> values) {
  const types::Value* at = values[0].get();
  if (!at) return EvalValue::missing();
  std::size_t next_index = 1;
  for (const PathStep& s : p.path) {
    if (const auto* f = std::get_if<PathStep::ObjectField>(&s.step)) {
      at = at->get_field(f->name);
    } else {
      const auto pos = eval_detail::array_position(values[next_index++]);
      const auto* a = at->if_array();
      at = (pos && a && *pos < a->size()) ? &(*a)[*pos] : nullptr;
    }
    if (!at) return EvalValue::missing();
  }
  return EvalValue(*at);
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::case_value(const SE::Case& c, std::optional<EvalValue> operand)
    -> std::expected<EvalValue, E> {
  const types::Value searched_true(true);
  const types::Value* subject = operand ? operand->get() : &searched_true;
  if (subject && !subject->is_null()) {
    for (const SE::WhenThen& wt : c.when_then) {
      auto when = eval_nested(*wt.when);
      if (!when) return std::unexpected(std::move(when.error()));
      if (eval_detail::case_matches(*when, *subject)) return eval_nested(*wt.then);
    }
  }
  if (c.case_else) return eval_nested(**c.case_else);
  return EvalValue(types::Value::null());
}

template <class E, class Doc>
bool EvalVisitor<E, Doc>::eval_cond(const ScalarExpr* condition) {
  if (!condition) return true;
  auto v = eval_nested(*condition);
  if (!v) return false;
  const types::Value* x = v->get();
  return x && x->if_bool() && *x->if_bool();
}

// ---- Searches ----

template <class E, class Doc>
bool EvalVisitor<E, Doc>::search_array(ArraySearchOp op, const types::Value::Array& elements,
                                       const std::optional<std::string>& name, const std::string& var, bool nested,
                                       const ScalarExpr& condition) {
  if (elements.empty()) return op == ArraySearchOp::Every;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (name) bindings_.set_usize(*name, i);
    bindings_.set(var, elements[i]);
    switch (evaluate_condition(op, condition, name, var, nested ? &elements[i] : nullptr)) {
      case Outcome::True: return true;
      case Outcome::False: return false;
      case Outcome::GoOn: break;
    }
  }
  return op != ArraySearchOp::Any;
}

template <class E, class Doc>
bool EvalVisitor<E, Doc>::search_object(ArraySearchOp op, const types::Value::Object& members,
                                        const std::optional<std::string>& name, const std::string& var, bool nested,
                                        const ScalarExpr& condition) {
  if (members.empty()) return op == ArraySearchOp::Every;
  for (const auto& [key, value] : members) {
    if (name) bindings_.set_str(*name, key);
    bindings_.set(var, value);
    switch (evaluate_condition(op, condition, name, var, nested ? &value : nullptr)) {
      case Outcome::True: return true;
      case Outcome::False: return false;
      case Outcome::GoOn: break;
    }
  }
  return op != ArraySearchOp::Any;
}

template <class E, class Doc>
auto EvalVisitor<E, Doc>::evaluate_condition(ArraySearchOp op, const ScalarExpr& condition,
                                             const std::optional<std::string>& name, const std::string& var,
                                             const types::Value* element) -> Outcome {
  auto v = eval_nested(condition);
  if (!v) return Outcome::False;
  enum class Class { True, Missing, Other } cls = Class::Other;
  if (v->is_missing()) {
    cls = Class::Missing;
  } else if (const bool* b = v->get()->if_bool(); b && *b) {
    cls = Class::True;
  }
  bool descend = false;
  if (op == ArraySearchOp::Any) {
    if (cls == Class::True) return Outcome::True;
    if (cls == Class::Missing && !element) return Outcome::False;
    descend = true;
  } else {
    if (cls != Class::True) return Outcome::False;
    descend = true;
  }
  if (!descend || !element) return Outcome::GoOn;
  std::optional<bool> inner;
  if (const auto* a = element->if_array()) {
    inner = search_array(op, *a, name, var, true, condition);
  } else if (const auto* o = element->if_object()) {
    inner = search_object(op, *o, name, var, true, condition);
  }
  if (!inner) return Outcome::GoOn;
  if (op == ArraySearchOp::Any) return *inner ? Outcome::True : Outcome::GoOn;
  return *inner ? Outcome::GoOn : Outcome::False;
}

// ---- Transforms ----

template <class E, class Doc>
template <class F>
void EvalVisitor<E, Doc>::for_each_bound(const types::Value& source, const std::optional<std::string>& index,
                                         const std::string& var, F&& body) {
  if (const auto* a = source.if_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (index) bindings_.set_usize(*index, i);
      bindings_.set(var, (*a)[i]);
      body((*a)[i]);
    }
  } else if (const auto* o = source.if_object()) {
    for (const auto& [key, value] : *o) {
      if (index) bindings_.set_str(*index, key);
      bindings_.set(var, value);
      body(value);
    }
  }
}

template <class E, class Doc>
types::Value EvalVisitor<E, Doc>::transform_array(const types::Value& source, const ScalarExpr& v_expr,
                                                  const std::optional<std::string>& index, const std::string& var,
                                                  const ScalarExpr* condition, bool nested) {
  if (!source.is_array() && !source.is_object()) return types::Value::null();
  bindings_.push();
  types::Value::Array out;
  for_each_bound(source, index, var, [&](const types::Value& element) {
    if (!eval_cond(condition)) return;
    if (auto v = eval_nested(v_expr); v && !v->is_missing()) out.push_back(*v->get());
    if (nested && (element.is_array() || element.is_object())) {
      types::Value inner = transform_array(element, v_expr, index, var, condition, true);
      if (auto* a = inner.if_array()) {
        for (auto& x : *a) out.push_back(std::move(x));
      }
    }
  });
  bindings_.pop();
  return types::Value(std::move(out));
}

template <class E, class Doc>
types::Value EvalVisitor<E, Doc>::transform_object(const types::Value& source, const ScalarExpr& n_expr,
                                                   const ScalarExpr& v_expr, const std::optional<std::string>& index,
                                                   const std::string& var, const ScalarExpr* condition,
                                                   bool nested) {
  if (!source.is_array() && !source.is_object()) return types::Value::null();
  bindings_.push();
  types::Value::Object out;
  const auto put = [&](std::string key, types::Value value) { out.insert_or_assign(std::move(key), std::move(value)); };
  for_each_bound(source, index, var, [&](const types::Value& element) {
    if (!eval_cond(condition)) return;
    if (auto key = eval_nested(n_expr); key && key->get() && key->get()->is_string()) {
      std::string k = *key->get()->if_string();
      if (auto v = eval_nested(v_expr); v && !v->is_missing()) put(std::move(k), *v->get());
    }
    if (nested && (element.is_array() || element.is_object())) {
      types::Value inner = transform_object(element, n_expr, v_expr, index, var, condition, true);
      if (auto* o = inner.if_object()) {
        for (auto& [k, v] : *o) put(k, std::move(v));
      }
    }
  });
  bindings_.pop();
  return types::Value(std::move(out));
}

}  // namespace zelto::zql_shared
