/*
 * Runs an expression of the older query language over an overlay value and an optional document
 * root, and returns the answer as a plain value. eval_old_builder_query joins the two in an
 * OverlayObject and hands it to ql::evaluate, which calls back into ViewEvalContext for lookups,
 * comparisons, projections and functions. Intermediate results are views that borrow from the
 * overlay, the root or the context's literals_, so these must outlive every view. to_value ends
 * the borrowing by copying a view, and whatever is nested in it, into a plain value.
 */
#include "crdt/read/eval_views.h"

#include <fmt/format.h>

#include <deque>
#include <map>
#include <vector>

#include "crdt/read/materialise.h"
#include "ql/eval.h"
#include "ql/jmespath_ext.h"

namespace zelto::crdt {

using types::Value;

namespace {

// The first three forms convert in one step. Anything else, a set for example, is walked and each
// element goes back through to_value, so nesting is resolved by recursion and the result is an
// ordinary array.
Value sequence_to_value(const ValueLike::Sequence& s) {
  if (const auto* b = std::get_if<std::span<const std::uint8_t>>(&s)) return Value::binary(*b);
  if (const auto* a = std::get_if<types::ArchivedValue>(&s)) return a->to_value();
  if (const auto* a = std::get_if<const Value::Array*>(&s)) return Value(**a);
  Value::Array out;
  with_dyn_iter(s, [&out](SeqIter& it) {
    while (auto e = it.next()) out.push_back(to_value(*e));
  });
  return Value(std::move(out));
}

Value object_to_value(const ValueLike::Object& o) {
  if (const auto* m = std::get_if<const Value::Object*>(&o)) return Value(**m);
  if (const auto* a = std::get_if<types::ArchivedValue>(&o)) return a->to_value();
  // A replicated map may hold several variants under a key, so it goes through its untyped view
  // and not through the generic member walk below.
  if (const auto* m = std::get_if<const AWRWMap*>(&o)) return untyped_inner_value(**m);
  Value::Object out;
  auto it = dyn_iter(o);
  while (auto e = it->next()) out.insert_or_assign(std::string(e->first), to_value(e->second));
  return Value(std::move(out));
}

// Pulls at most one element, so the cost does not grow with the sequence.
bool sequence_empty(const ValueLike::Sequence& s) {
  bool empty = true;
  with_dyn_iter(s, [&empty](SeqIter& it) { empty = !it.next().has_value(); });
  return empty;
}

}  // namespace

Value to_value(const ValueLike& v) {
  using K = ValueLike::Kind;
  switch (v.kind()) {
    case K::Null: return Value::null();
    case K::String: return Value(std::string(v.string_ref()));
    case K::Bool: return Value(v.bool_ref());
    case K::Float: return Value::f64(v.f64_ref());
    case K::Unsigned: return Value::u64(v.u64_ref());
    case K::Signed: return Value(v.i64_ref());
    case K::Sequence: return sequence_to_value(v.sequence_ref());
    case K::Object: return object_to_value(v.object_ref());
    case K::Attachment: return v.attachment_ref().to_typed_value();
    case K::ArchivedAttachment: return v.archived_attachment_ref().to_typed_value();
  }
  return Value::null();
}

bool old_builder_is_truthy(const ValueLike& v) {
  using K = ValueLike::Kind;
  // Must come before the switch: a non-empty set has kind Sequence and would otherwise count as
  // true there.
  if (v.is_never_truthy()) return false;
  switch (v.kind()) {
    case K::Null: return false;
    case K::String: return !v.string_ref().empty();
    case K::Bool: return v.bool_ref();
    case K::Float: return v.f64_ref() != 0.0;  // NaN compares unequal: true
    case K::Unsigned: return v.u64_ref() != 0;
    case K::Signed: return v.i64_ref() != 0;
    case K::Sequence: return !sequence_empty(v.sequence_ref());
    case K::Object: {
      // The overlay object needs its own rule, since the member test below would call it true for
      // merely having an id. With overlay {"_id": 0} and no root, is_truthy gives false, while the
      // member test would give true.
      if (const auto* o = std::get_if<const ObjectLike*>(&v.object_ref())) {
        if (const auto* overlay = dynamic_cast<const OverlayObject*>(*o)) return overlay->is_truthy();
      }
      // One member is enough and its value is not looked at, so {"a": null} is true.
      return dyn_iter(v.object_ref())->next().has_value();
    }
    case K::Attachment:
    case K::ArchivedAttachment: return true;  // a non-empty typed object
  }
  return false;
}

bool old_builder_is_truthy(const Value& v) { return old_builder_is_truthy(view(v)); }

// ---- The overlay object ----------------------------------------------------------------------

bool OverlayObject::is_truthy() const {
  // An overlay that is not an object adds nothing here, and the root alone decides.
  if (const Value::Object* o = overlay_.if_object()) {
    for (const auto& [k, v] : *o) {
      if (old_builder_is_truthy(v)) return true;
    }
  }
  return root_ && old_builder_is_truthy(*root_);
}

std::optional<ValueLike> OverlayObject::dyn_get(std::string_view key) const {
  // A member found in the overlay ends the lookup whatever its value, so it hides a root member of
  // the same name. OverlayIter keeps the same precedence, and the two must stay in step.
  if (const Value* m = overlay_.get_field(key)) return view(*m);
  if (root_ && root_->kind() == ValueLike::Kind::Object) return crdt::dyn_get(root_->object_ref(), key);
  return std::nullopt;
}

namespace {
// Overlay members first, then the root's members the overlay does not shadow.
class OverlayIter final : public ObjectIter {
 public:
  // Keeps a reference to the overlay and iterators into it, so the overlay must neither change nor
  // go away while the walk lasts.
  OverlayIter(const Value& overlay, std::unique_ptr<ObjectIter> root) : overlay_(overlay), root_(std::move(root)) {
    if (const Value::Object* o = overlay.if_object()) {
      it_ = o->begin();
      end_ = o->end();
    }
  }
  std::optional<std::pair<std::string_view, ValueLike>> next() override {
    if (it_ != end_) {
      const auto& [k, v] = *it_++;
      return std::pair<std::string_view, ValueLike>(k, view(v));
    }
    // Shadowed root members are skipped so that no key comes out twice. Overlay {"_id": 1} over
    // root {"_id": 2, "a": 3} yields _id as 1, then a as 3.
    while (root_) {
      auto e = root_->next();
      if (!e) return std::nullopt;
      if (!overlay_.get_field(e->first)) return e;
    }
    return std::nullopt;
  }

 private:
  const Value& overlay_;
  std::unique_ptr<ObjectIter> root_;
  // Both are value-initialised so that they compare equal when the overlay is not an object;
  // next() then goes straight to the root.
  Value::Object::const_iterator it_{}, end_{};
};
}  // namespace

// A root that is absent or not an object leaves the inner iterator null, and the walk ends after
// the overlay's members.
std::unique_ptr<ObjectIter> OverlayObject::dyn_iter() const {
  std::unique_ptr<ObjectIter> root;
  if (root_ && root_->kind() == ValueLike::Kind::Object) root = crdt::dyn_iter(root_->object_ref());
  return std::make_unique<OverlayIter>(overlay_, std::move(root));
}

// ---- The evaluation context ------------------------------------------------------------------

std::expected<ValueLike, Error> ViewEvalContext::field(const ValueLike& n, std::string_view name) {
  if (n.kind() != ValueLike::Kind::Object) return std::unexpected(Error::wrong_type());
  auto r = crdt::dyn_get(n.object_ref(), name);
  if (!r) return std::unexpected(Error::invalid_pointer());
  return *r;
}

namespace {
// Arrays only: byte strings and sets are sequence views too, but the language indexes, projects
// and flattens plain arrays alone (a set only once it is a plain value).
bool is_array(const ValueLike& n) {
  if (n.kind() != ValueLike::Kind::Sequence) return false;
  const auto& s = n.sequence_ref();
  return std::holds_alternative<const Value::Array*>(s) || std::holds_alternative<types::ArchivedValue>(s);
}
}  // namespace

// Walks the sequence in a single pass, as its length is not known beforehand. A negative index
// counts from the end and is widened to 64 bits before it is negated, because the smallest 32-bit
// value has no 32-bit positive counterpart.
std::expected<ValueLike, Error> ViewEvalContext::index(const ValueLike& n, std::int32_t i) {
  if (!is_array(n)) return std::unexpected(Error::wrong_type());
  std::optional<ValueLike> found;
  with_dyn_iter(n.sequence_ref(), [&](SeqIter& it) {
    if (i >= 0) {
      for (std::int32_t k = 0; auto e = it.next(); ++k) {
        if (k == i) {
          found = *e;
          return;
        }
      }
      return;
    }
    // From the end: keep the last -i elements.
    const std::size_t back = static_cast<std::size_t>(-static_cast<std::int64_t>(i));
    // Holds at most the last `back` elements. For [a, b, c] and -2 it ends as [b, c], and its
    // front, b, is the answer.
    std::deque<ValueLike> window;
    while (auto e = it.next()) {
      window.push_back(*e);
      if (window.size() > back) window.pop_front();
    }
    // A window that never filled means the index lies before the start: -4 on three elements
    // leaves three in the window, and the call ends in InvalidIndex.
    if (window.size() == back) found = window.front();
  });
  if (!found) return std::unexpected(Error::invalid_index());
  return *found;
}

std::expected<ValueLike, Error> ViewEvalContext::literal(const ql::Ast& a) {
  // literals_ is a deque because push_back there leaves references to earlier elements valid. In a
  // vector, growth would move the values and leave earlier views dangling.
  literals_.push_back(ql::value_from_rcvar(a.value));
  return view(literals_.back());
}

std::expected<std::optional<bool>, Error> ViewEvalContext::compare(ql::Comparator op, const ValueLike& l,
                                                                  const ValueLike& r) {
  const std::partial_ordering o = partial_cmp(l, r);
  // Values without an order still have an answer for equality: they are simply not equal. Only the
  // four ordering operators fail.
  if (o == std::partial_ordering::unordered) {
    if (op == ql::Comparator::Eq) return std::optional<bool>(false);
    if (op == ql::Comparator::Ne) return std::optional<bool>(true);
    return std::unexpected(Error::wrong_type());
  }
  switch (op) {
    case ql::Comparator::Eq: return std::optional<bool>(o == 0);
    case ql::Comparator::Ne: return std::optional<bool>(o != 0);
    case ql::Comparator::Lt: return std::optional<bool>(o < 0);
    case ql::Comparator::Le: return std::optional<bool>(o <= 0);
    case ql::Comparator::Gt: return std::optional<bool>(o > 0);
    case ql::Comparator::Ge: return std::optional<bool>(o >= 0);
  }
  return std::optional<bool>(false);
}

// Stops the build here if a change to the context's methods breaks the concept.
static_assert(ql::CollectionContext<ViewEvalContext>);

// Sets and byte strings give nullopt, by the same test as index. The returned elements are views
// that still borrow from the sequence.
std::optional<std::vector<ValueLike>> ViewEvalContext::as_array(const ValueLike& n) {
  if (!is_array(n)) return std::nullopt;
  std::vector<ValueLike> out;
  with_dyn_iter(n.sequence_ref(), [&](SeqIter& it) {
    while (auto e = it.next()) out.push_back(*e);
  });
  return out;
}

// The operand's plain value must be an array: a set's is, a byte string's is not.
std::expected<std::vector<ValueLike>, Error> ViewEvalContext::elements(const ValueLike& n, const ql::Ast&) {
  // Rules out byte strings by name instead of calling is_array, so a set can be projected here
  // although index and as_array turn it away.
  if (n.kind() == ValueLike::Kind::Sequence && !std::holds_alternative<std::span<const std::uint8_t>>(n.sequence_ref())) {
    std::vector<ValueLike> out;
    with_dyn_iter(n.sequence_ref(), [&](SeqIter& it) {
      while (auto e = it.next()) out.push_back(*e);
    });
    return out;
  }
  return std::unexpected(Error::wrong_type());
}

// The items may borrow from different places, so they are copied into one array that the context
// owns. A set among them becomes a plain array on the way and can be indexed from then on.
ValueLike ViewEvalContext::make_array(std::vector<ValueLike> items) {
  Value::Array out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(to_value(i));
  literals_.emplace_back(std::move(out));
  return view(literals_.back());
}

std::expected<ValueLike, Error> ViewEvalContext::call(const ql::Ast& fn, std::vector<ValueLike> args) {
  std::vector<Value> converted;
  converted.reserve(args.size());
  for (const auto& a : args) converted.push_back(ql::rcvar_from_value(to_value(a)));
  const auto& runtime = ql::jmespath_ext::Runtime::get();
  // Looked up before the call so that an unknown name is told apart from a known function that
  // fails on its arguments.
  if (!runtime.find(fn.name)) return std::unexpected(Error::invalid_function(fn.name));
  auto r = runtime.call(fn.name, converted);
  if (!r) return std::unexpected(Error::function_eval_error(fn.name, r.error().message()));
  // The result is a local of this call, so it is stored in the context before a view of it is
  // handed out.
  literals_.push_back(ql::value_from_rcvar(*r));
  return view(literals_.back());
}

Error ViewEvalContext::unsupported(const ql::Ast& a) {
  return Error::invalid_function(fmt::format("unsupported expression {}", a.debug_string()));
}

// A missing root is allowed, and the query then sees the overlay alone.
std::expected<Value, Error> eval_old_builder_query(const ql::Ast& expr, const Value& overlay,
                                                   std::optional<ValueLike> root) {
  // A document's root is a map; a stored or replicated one that is not is refused, not trusted.
  if (root && root->kind() != ValueLike::Kind::Object) return std::unexpected(Error::wrong_type());
  OverlayObject doc(overlay, root);
  ViewEvalContext ctx;
  // The cast selects the ObjectLike pointer form, the one old_builder_is_truthy looks for when it
  // recognises the overlay object.
  auto r = ql::evaluate(ctx, expr, ValueLike::object(static_cast<const ObjectLike*>(&doc)));
  if (!r) return std::unexpected(std::move(r.error()));
  // The result may point into doc or ctx, which both end with this function, so it has to be
  // copied out before returning.
  return to_value(*r);
}

}  // namespace zelto::crdt
