/*
 * Evaluates older-language expressions over plain values and answers the true-or-false questions
 * built on that. ValueContext gives the generic evaluator pointers as positions: reads point into
 * the document, and computed values live in the context until the result is copied out. ZQL
 * expressions take a separate path, through an EvalVisitor over ValueEvalDocument. The predicates
 * pick the path by the kind of expression, and the outermost ones turn errors into false.
 */
#include "ql/eval_value.h"

#include <fmt/format.h>

#include <cmath>
#include <compare>
#include <deque>

#include "ql/eval.h"
#include "types/value/value_ord.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::ql::eval {

using types::Value;

std::string_view kind_name(EvalError::Kind k) noexcept {
  switch (k) {
    case EvalError::Kind::ZqlEvaluation: return "ZqlEvaluation";
    case EvalError::Kind::MissingField: return "MissingField";
    case EvalError::Kind::IndexOutOfRange: return "IndexOutOfRange";
    case EvalError::Kind::TypeMismatch: return "TypeMismatch";
    case EvalError::Kind::NoDocument: return "NoDocument";
    case EvalError::Kind::Runtime: return "Runtime";
    case EvalError::Kind::ConditionFalse: return "ConditionFalse";
  }
  return "?";
}

std::string EvalError::display() const {
  if (detail_.empty()) return std::string(kind_name(kind_));
  return fmt::format("{}: {}", kind_name(kind_), detail_);
}

bool is_truthy_value(const Value& v) noexcept {
  switch (v.kind()) {
    case types::ValueKind::Object: return !v.if_object()->empty();
    case types::ValueKind::Array: return !v.if_array()->empty();
    case types::ValueKind::Binary: return !v.if_binary()->empty();
    case types::ValueKind::String: return !v.if_string()->empty();
    case types::ValueKind::U64: return *v.if_u64() != 0;
    case types::ValueKind::I64: return *v.if_i64() != 0;
    case types::ValueKind::F64: return *v.if_f64() != 0.0;
    case types::ValueKind::Bool: return *v.if_bool();
    case types::ValueKind::Null: return false;
  }
  return false;
}

namespace {

// The generic evaluator's context over plain values: nodes point into the document or into
// the values this evaluation computed.
class ValueContext {
 public:
  using Node = const Value*;
  using Error = EvalError;

  // The shared record is held by reference and must outlive this context; call writes the offset
  // back into it.
  explicit ValueContext(EvalContext& c) : c_(c) {}

  std::expected<Node, Error> field(const Node& n, std::string_view name) {
    const auto* o = n->if_object();
    if (!o) return std::unexpected(EvalError::of(EvalError::Kind::TypeMismatch, fmt::format("field {:?} of a non-object", name)));
    auto it = o->find(name);
    if (it == o->end()) {
      // Compares addresses, not contents: a field missing from the root itself becomes NoDocument,
      // while one missing from a nested object or from one the expression built stays
      // MissingField.
      if (c_.no_document && n == c_.root) return std::unexpected(EvalError::of(EvalError::Kind::NoDocument));
      return std::unexpected(EvalError::of(EvalError::Kind::MissingField, std::string(name)));
    }
    return &it->second;
  }
  std::expected<Node, Error> index(const Node& n, std::int32_t i) {
    const auto* a = n->if_array();
    if (!a) return std::unexpected(EvalError::of(EvalError::Kind::TypeMismatch, fmt::format("index {} of a non-array", i)));
    const auto len = static_cast<std::int64_t>(a->size());
    // The sum is taken in 64 bits. For three elements -3 gives 0, the first one, and -4 gives -1,
    // which the range check turns into an error.
    const std::int64_t at = i >= 0 ? i : len + i;
    if (at < 0 || at >= len) return std::unexpected(EvalError::of(EvalError::Kind::IndexOutOfRange, std::to_string(i)));
    return &(*a)[static_cast<std::size_t>(at)];
  }
  // Literals take the same conversion as function results, so a whole float such as 2.0 becomes
  // the integer 2.
  std::expected<Node, Error> literal(const Ast& a) { return own(value_from_rcvar(a.value)); }
  Node boolean(bool b) { return own(Value(b)); }
  Node null() { return own(Value()); }
  bool is_truthy(const Node& n) { return is_truthy_value(*n); }
  // Does not use the empty result that the evaluator would read as null: unordered operands make
  // == false and != true, and an ordering of them is an error. So name < 5 with a string name
  // fails instead of giving null.
  std::expected<std::optional<bool>, Error> compare(Comparator op, const Node& l, const Node& r) {
    const std::partial_ordering o = types::old_builder_query_partial_cmp(*l, *r);
    if (o == std::partial_ordering::unordered) {
      if (op == Comparator::Eq) return false;
      if (op == Comparator::Ne) return true;
      return std::unexpected(EvalError::of(EvalError::Kind::TypeMismatch, "ordering of values that have no order"));
    }
    switch (op) {
      case Comparator::Eq: return o == 0;
      case Comparator::Ne: return o != 0;
      case Comparator::Lt: return o < 0;
      case Comparator::Le: return o <= 0;
      case Comparator::Gt: return o > 0;
      case Comparator::Ge: return o >= 0;
    }
    return false;
  }
  Error unsupported(const Ast& a) {
    return EvalError::of(EvalError::Kind::TypeMismatch, fmt::format("{} cannot be evaluated", ast_kind_name(a.kind)));
  }

  std::expected<std::vector<Node>, Error> elements(const Node& n, const Ast&) {
    auto v = as_array(n);
    if (!v) return std::unexpected(EvalError::of(EvalError::Kind::TypeMismatch, "projection of a non-array"));
    return std::move(*v);
  }
  // The pointers refer to the array's own elements, so nothing is copied; they hold as long as the
  // document or owned_ keeps that array.
  std::optional<std::vector<Node>> as_array(const Node& n) {
    const auto* a = n->if_array();
    if (!a) return std::nullopt;
    std::vector<Node> out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(&e);
    return out;
  }
  Node make_array(std::vector<Node> items) {
    Value::Array out;
    out.reserve(items.size());
    for (Node n : items) out.push_back(*n);
    return own(Value(std::move(out)));
  }
  std::expected<Node, Error> call(const Ast& fn, std::vector<Node> args) {
    std::vector<Value> converted;
    converted.reserve(args.size());
    for (Node n : args) converted.push_back(rcvar_from_value(*n));
    // Set after the arguments were evaluated: a call nested in an argument has left its own offset
    // here, and an error of this call must carry this one's.
    c_.offset = fn.offset;
    const auto& runtime = c_.runtime ? *c_.runtime : jmespath_ext::Runtime::get();
    auto r = runtime.call(fn.name, converted);
    if (!r) {
      // The context has just a view of the text; the error takes a copy so that it can outlive the
      // query.
      r.error().expression = std::string(c_.expression_text);
      r.error().offset = c_.offset;
      return std::unexpected(EvalError::runtime(std::move(r.error())));
    }
    return own(value_from_rcvar(*r));
  }
  Error condition_false(const Ast&) { return EvalError::of(EvalError::Kind::ConditionFalse); }

 private:
  Node own(Value v) {
    // A deque keeps its elements in place when it grows at the end; a vector could move them and
    // leave earlier nodes dangling.
    owned_.push_back(std::move(v));
    return &owned_.back();
  }
  EvalContext& c_;
  std::deque<Value> owned_;
};

static_assert(CollectionContext<ValueContext>);

// A ZQL document made of a plain object, or of nothing at all.
class ValueEvalDocument final : public zql_shared::EvalDocument<EvalError> {
 public:
  // Null means no document; otherwise the value must be an Object, which eval_permission_is_truthy
  // makes sure of before it gets here.
  explicit ValueEvalDocument(const Value* object) : object_(object) {}
  std::expected<types::EvalValue<Value>, EvalError> get_document_id() const override {
    if (!object_) return std::unexpected(EvalError::of(EvalError::Kind::NoDocument));
    const auto* o = object_->if_object();
    auto it = o->find("_id");
    if (it == o->end()) return types::EvalValue<Value>::missing();
    return types::EvalValue<Value>(it->second);
  }
  std::expected<types::EvalValue<Value>, EvalError> materialize_crdt_path(std::span<const zql_shared::CrdtPathSegment> path,
                                                                          zql_shared::CrdtMapRef,
                                                                          zql_shared::OnUnknownType) const override {
    if (!object_) return std::unexpected(EvalError::of(EvalError::Kind::NoDocument));
    // Walks the path one key at a time. A step into a non-object or to an absent key gives
    // missing, not an error as in the older language, and an empty path yields the whole object.
    const Value* at = object_;
    for (const auto& seg : path) {
      const auto* o = at->if_object();
      if (!o) return types::EvalValue<Value>::missing();
      auto it = o->find(seg.key);
      if (it == o->end()) return types::EvalValue<Value>::missing();
      at = &it->second;
    }
    return types::EvalValue<Value>(*at);
  }

 private:
  const Value* object_;
};

// The ZQL expression's value is the Boolean true.
std::expected<bool, EvalError> zql_is_true(const zql_shared::ScalarExpr& expr, const Value* document) {
  ValueEvalDocument doc(document);
  zql_shared::EvalVisitor<EvalError> visitor(doc);
  if (auto r = visitor.visit(expr); !r) return std::unexpected(std::move(r.error()));
  const auto result = visitor.pop();
  // The pointer may refer to what result holds, so result stays in a local until the Boolean is
  // read. A null pointer or another kind, such as the number 1, counts as false.
  const Value* v = result.get();
  const bool* b = v ? v->if_bool() : nullptr;
  return b != nullptr && *b;
}

}  // namespace

std::expected<Value, EvalError> eval_raw_old_builder_query(const Value& current, const Ast& node, EvalContext& context) {
  ValueContext ctx(context);
  auto r = evaluate(ctx, node, &current);
  if (!r) return std::unexpected(std::move(r.error()));
  // Copied before ctx goes away, as the node may point into its owned values.
  return **r;
}

std::expected<bool, EvalError> is_truthy_old_builder_query(const OldBuilderQuery& query, const Value& document,
                                                           bool no_document) {
  // The root and the starting node are the same address, which the NoDocument test in field relies
  // on.
  EvalContext context{&document, query.text, query.runtime ? query.runtime : &jmespath_ext::Runtime::get(), 0, no_document};
  ValueContext ctx(context);
  auto r = evaluate(ctx, *query.ast, &document);
  if (!r) return std::unexpected(std::move(r.error()));
  return is_truthy_value(**r);
}

std::expected<bool, EvalError> is_truthy_by_kind(const ExpressionKind& kind) {
  if (const auto* q = kind.old_builder_query()) {
    // Field reads on this empty object find nothing, and the flag passed with it makes them
    // NoDocument instead of MissingField.
    static const Value empty = Value::object();
    return is_truthy_old_builder_query(*q, empty, true);
  }
  return zql_is_true(*kind.zql(), nullptr);
}

bool is_truthy(const Expression& expression) {
  if (const auto* c = expression.conjunct()) {
    auto r = is_truthy_by_kind(*c);
    if (!r || !*r) return false;
  }
  auto r = is_truthy_by_kind(expression.main());
  return r && *r;
}

bool eval_permission_is_truthy(const ExpressionKind& kind, const Value& value) {
  if (const auto* q = kind.old_builder_query()) {
    auto r = is_truthy_old_builder_query(*q, value, false);
    return r && *r;
  }
  // Refused before evaluation, so even the literal true does not hold for a non-object; the older
  // language above takes a value of any kind.
  if (!value.if_object()) return false;
  auto r = zql_is_true(*kind.zql(), &value);
  return r && *r;
}

}  // namespace zelto::ql::eval
