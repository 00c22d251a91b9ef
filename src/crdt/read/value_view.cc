/*
 * Turns plain, archived and map values into one borrowed view type and compares any two of them.
 * The view overloads choose the shape, small iterators and keyed lookups hide how each container
 * is stored, and partial_cmp dispatches on the pair of kinds. Comparing sequences or objects calls
 * partial_cmp again for their elements, so nesting is handled by recursion. Iterators yield views
 * that point into the source, which must stay alive and unchanged during a comparison.
 */
#include "crdt/read/value_view.h"

#include <cmath>
#include <vector>

#include "crdt/map/awrw_map.h"
#include "crdt/read/select.h"

namespace zelto::crdt {
namespace {

using types::ArchivedValue;
using types::Value;
using types::ValueKind;

// ---- Sequences -------------------------------------------------------------------------------

class ArrayIter final : public SeqIter {
 public:
  // Only a reference is kept, so the array must outlive the iterator.
  explicit ArrayIter(const Value::Array& a) : a_(a) {}
  std::optional<ValueLike> next() override {
    if (i_ >= a_.size()) return std::nullopt;
    return view(a_[i_++]);
  }

 private:
  const Value::Array& a_;
  std::size_t i_ = 0;
};

class BytesIter final : public SeqIter {
 public:
  explicit BytesIter(std::span<const std::uint8_t> b) : b_(b) {}
  std::optional<ValueLike> next() override {
    if (i_ >= b_.size()) return std::nullopt;
    // Each byte is widened to an unsigned number, so the bytes 1, 2 compare equivalent to a plain
    // array holding the numbers 1 and 2.
    return ValueLike::u64(b_[i_++]);
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t i_ = 0;
};

class ArchivedArrayIter final : public SeqIter {
 public:
  explicit ArchivedArrayIter(ArchivedValue a) : a_(a) {}
  std::optional<ValueLike> next() override {
    if (i_ >= a_.size()) return std::nullopt;
    return view(a_.element(i_++));
  }

 private:
  ArchivedValue a_;
  std::uint32_t i_ = 0;
};

class SetIter final : public SeqIter {
 public:
  explicit SetIter(const AWSet& s) : it_(s.members.begin()), end_(s.members.end()) {}
  std::optional<ValueLike> next() override {
    if (it_ == end_) return std::nullopt;
    // The view refers to the member stored in the set, so it stays usable after the iterator has
    // moved on.
    return view((it_++)->first.value);
  }

 private:
  AWSet::Members::const_iterator it_, end_;
};

// ---- Objects ---------------------------------------------------------------------------------

class PlainObjectIter final : public ObjectIter {
 public:
  explicit PlainObjectIter(const Value::Object& o) : it_(o.begin()), end_(o.end()) {}
  std::optional<std::pair<std::string_view, ValueLike>> next() override {
    if (it_ == end_) return std::nullopt;
    const auto& [k, v] = *it_++;
    return std::pair<std::string_view, ValueLike>(k, view(v));
  }

 private:
  Value::Object::const_iterator it_, end_;
};

class ArchivedObjectIter final : public ObjectIter {
 public:
  explicit ArchivedObjectIter(ArchivedValue o) : o_(o) {}
  std::optional<std::pair<std::string_view, ValueLike>> next() override {
    if (i_ >= o_.size()) return std::nullopt;
    auto e = o_.entry(i_++);
    return std::pair<std::string_view, ValueLike>(e.key(), view(e.value()));
  }

 private:
  ArchivedValue o_;
  std::uint32_t i_ = 0;
};

// The keys of a nested map with their legacy-chosen variants; keys without one are left out.
class MapObjectIter final : public ObjectIter {
 public:
  // All choices are made up front in one pass over the map. The accumulators go away when the loop
  // ends, but the keys and chosen pointers refer to the map itself and remain valid.
  explicit MapObjectIter(const AWRWMap& m) {
    for (auto& [key, acc] : legacy_latest_variant_for_keys(m)) {
      if (const EmbeddedCrdt* v = acc.finalize()) chosen_.emplace_back(key, v);
    }
  }
  std::optional<std::pair<std::string_view, ValueLike>> next() override {
    if (i_ >= chosen_.size()) return std::nullopt;
    const auto& [k, v] = chosen_[i_++];
    return std::pair<std::string_view, ValueLike>(k, view(*v));
  }

 private:
  std::vector<std::pair<std::string_view, const EmbeddedCrdt*>> chosen_;
  std::size_t i_ = 0;
};

// ---- Numbers ---------------------------------------------------------------------------------

constexpr double kTwo64 = 18446744073709551616.0;

// Used when a helper was called with its operands swapped. Equivalent and unordered mean the same
// from both sides and pass through.
std::partial_ordering reverse(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

// x against the unsigned u.
std::partial_ordering cmp_float_unsigned(double x, std::uint64_t u) {
  // The three checks come before the cast, since converting NaN, a value of -1 or below, or one of
  // 2^64 or more to uint64_t is undefined behaviour. Infinities are settled here too.
  if (std::isnan(x)) return std::partial_ordering::unordered;
  if (x < 0) return std::partial_ordering::less;
  if (x >= kTwo64) return std::partial_ordering::greater;
  const double fl = std::floor(x);
  const auto f = static_cast<std::uint64_t>(fl);
  if (f < u) return std::partial_ordering::less;
  if (f > u) return std::partial_ordering::greater;
  return x != fl ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

// x against the signed s. -0.0 counts as non-negative.
std::partial_ordering cmp_float_signed(double x, std::int64_t s) {
  if (std::isnan(x)) return std::partial_ordering::unordered;
  if (s >= 0) return cmp_float_unsigned(x, static_cast<std::uint64_t>(s));
  if (!(x < 0)) return std::partial_ordering::greater;
  // Both negative: compare magnitudes, then turn the answer around.
  const std::uint64_t a = static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(s);
  return reverse(cmp_float_unsigned(-x, a));
}

std::partial_ordering cmp_signed_unsigned(std::int64_t s, std::uint64_t u) {
  // The sign must be tested before the cast, which would turn -1 into 2^64 - 1.
  if (s < 0) return std::partial_ordering::less;
  return static_cast<std::uint64_t>(s) <=> u;
}

bool is_number(ValueLike::Kind k) {
  return k == ValueLike::Kind::Float || k == ValueLike::Kind::Unsigned || k == ValueLike::Kind::Signed;
}

// Both operands must satisfy is_number. The default branches stand for Signed, and i64_ref throws
// std::bad_variant_access for a view of another kind.
std::partial_ordering cmp_numbers(const ValueLike& l, const ValueLike& r) {
  using K = ValueLike::Kind;
  switch (l.kind()) {
    case K::Float:
      switch (r.kind()) {
        case K::Float: return l.f64_ref() <=> r.f64_ref();
        case K::Unsigned: return cmp_float_unsigned(l.f64_ref(), r.u64_ref());
        default: return cmp_float_signed(l.f64_ref(), r.i64_ref());
      }
    case K::Unsigned:
      switch (r.kind()) {
        // The mixed helpers take the float first, or the signed number first when there is no
        // float. Pairs in the other order are swapped and the answer reversed.
        case K::Float: return reverse(cmp_float_unsigned(r.f64_ref(), l.u64_ref()));
        case K::Unsigned: return l.u64_ref() <=> r.u64_ref();
        default: return reverse(cmp_signed_unsigned(r.i64_ref(), l.u64_ref()));
      }
    default:
      switch (r.kind()) {
        case K::Float: return reverse(cmp_float_signed(r.f64_ref(), l.i64_ref()));
        case K::Unsigned: return cmp_signed_unsigned(l.i64_ref(), r.u64_ref());
        default: return l.i64_ref() <=> r.i64_ref();
      }
  }
}

// The callbacks are nested so that both iterators are alive at once and can advance in step. The
// returns only leave the inner lambda, so the answer travels out through result.
std::partial_ordering cmp_sequences(const ValueLike::Sequence& l, const ValueLike::Sequence& r) {
  std::partial_ordering result = std::partial_ordering::equivalent;
  with_dyn_iter(l, [&](SeqIter& li) {
    with_dyn_iter(r, [&](SeqIter& ri) {
      for (;;) {
        auto a = li.next();
        auto b = ri.next();
        // Both iterators have already advanced, so two ends together mean equal length: [1, 2]
        // against [1, 2] is equivalent, and against [1, 2, 3] it is less.
        if (!a) {
          result = b ? std::partial_ordering::less : std::partial_ordering::equivalent;
          return;
        }
        if (!b) {
          result = std::partial_ordering::greater;
          return;
        }
        auto c = partial_cmp(*a, *b);
        // The first element pair that is not equivalent decides, and that includes unordered: [1,
        // "a"] against [1, 2] is unordered whatever follows.
        if (c != std::partial_ordering::equivalent) {
          result = c;
          return;
        }
      }
    });
  });
  return result;
}

// An attachment (either form) rendered as its typed object, compared with an object view.
std::partial_ordering cmp_rendered_with_object(const Value& rendered, const ValueLike::Object& other) {
  const Value::Object* o = rendered.if_object();
  if (!o) return std::partial_ordering::unordered;
  return partial_cmp_objects(ValueLike::Object(o), other);
}

}  // namespace

// Numbers and booleans are copied into the view, while strings, arrays, objects and byte strings
// are referred to in place. Such a view of a temporary is usable only within the same full
// expression.
ValueLike view(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object: return ValueLike::object(&v.object_ref());
    case ValueKind::Array: return ValueLike::sequence(&v.array_ref());
    case ValueKind::U64: return ValueLike::u64(*v.if_u64());
    case ValueKind::I64: return ValueLike::i64(*v.if_i64());
    case ValueKind::F64: return ValueLike::f64(*v.if_f64());
    case ValueKind::Bool: return ValueLike::boolean(*v.if_bool());
    case ValueKind::String: return ValueLike::string(v.string_ref());
    case ValueKind::Binary: return ValueLike::sequence(std::span<const std::uint8_t>(v.binary_ref()));
    case ValueKind::Null: return ValueLike::null();
  }
  return ValueLike::null();
}

ValueLike view(ArchivedValue v) {
  switch (v.kind()) {
    case ValueKind::Object: return ValueLike::object(v);
    case ValueKind::Array: return ValueLike::sequence(v);
    case ValueKind::U64: return ValueLike::u64(v.u64());
    case ValueKind::I64: return ValueLike::i64(v.i64());
    case ValueKind::F64: return ValueLike::f64(v.f64());
    case ValueKind::Bool: return ValueLike::boolean(v.boolean());
    case ValueKind::String: return ValueLike::string(v.string());
    case ValueKind::Binary: return ValueLike::sequence(v.binary());
    case ValueKind::Null: return ValueLike::null();
  }
  return ValueLike::null();
}

// A register takes on the shape of its content, so an array in a register and a set both become
// sequences, but only the set carries the never-truthy mark. A counter becomes a float, so a sum
// of 3 is equivalent to a register holding the unsigned 3.
ValueLike view(const EmbeddedCrdt& v) {
  switch (v.kind()) {
    case EmbeddedKind::Map: return ValueLike::object(v.if_map());
    case EmbeddedKind::Counter: return ValueLike::f64(v.if_counter()->counter_value());
    case EmbeddedKind::Register: return view(v.if_register()->value);
    case EmbeddedKind::Attachment: return ValueLike::attachment(v.if_attachment()->value);
    case EmbeddedKind::StCounter: return ValueLike::i64(v.if_stcounter()->counter_value()).never_truthy();
    case EmbeddedKind::Set: return ValueLike::sequence(v.if_set()).never_truthy();
  }
  return ValueLike::null();
}

// Each built-in iterator lives on the stack of the matching overload and is gone once the callback
// returns, so the callback must not keep a reference to it. Pointer alternatives have to be
// non-null, as they are dereferenced directly.
void with_dyn_iter(const ValueLike::Sequence& s, const std::function<void(SeqIter&)>& callback) {
  struct V {
    const std::function<void(SeqIter&)>& cb;
    void operator()(const Value::Array* a) const {
      ArrayIter it(*a);
      cb(it);
    }
    void operator()(std::span<const std::uint8_t> b) const {
      BytesIter it(b);
      cb(it);
    }
    void operator()(ArchivedValue a) const {
      ArchivedArrayIter it(a);
      cb(it);
    }
    void operator()(const AWSet* s) const {
      SetIter it(*s);
      cb(it);
    }
    void operator()(const DynIterable* d) const { d->with_dyn_iter(cb); }
  };
  std::visit(V{callback}, s);
}

std::optional<ValueLike> dyn_get(const ValueLike::Object& o, std::string_view key) {
  struct V {
    std::string_view key;
    std::optional<ValueLike> operator()(const Value::Object* m) const {
      auto it = m->find(key);
      if (it == m->end()) return std::nullopt;
      return view(it->second);
    }
    std::optional<ValueLike> operator()(ArchivedValue a) const {
      auto f = a.get_field(key);
      if (!f) return std::nullopt;
      return view(*f);
    }
    std::optional<ValueLike> operator()(const AWRWMap* m) const {
      // This must follow the same rule as MapObjectIter. Otherwise, looking up a key could yield a
      // different variant from iterating over it, and a map with tied variants might not be
      // equivalent to itself.
      const EmbeddedCrdt* v = get_legacy_latest_variant(*m, key);
      if (!v) return std::nullopt;
      return view(*v);
    }
    std::optional<ValueLike> operator()(const ObjectLike* o) const { return o->dyn_get(key); }
  };
  return std::visit(V{key}, o);
}

// The iterator is returned on the heap because its concrete type depends on the shape. For a
// nested map, every call builds the full list of chosen variants again.
std::unique_ptr<ObjectIter> dyn_iter(const ValueLike::Object& o) {
  struct V {
    std::unique_ptr<ObjectIter> operator()(const Value::Object* m) const { return std::make_unique<PlainObjectIter>(*m); }
    std::unique_ptr<ObjectIter> operator()(ArchivedValue a) const { return std::make_unique<ArchivedObjectIter>(a); }
    std::unique_ptr<ObjectIter> operator()(const AWRWMap* m) const { return std::make_unique<MapObjectIter>(*m); }
    std::unique_ptr<ObjectIter> operator()(const ObjectLike* o) const { return o->dyn_iter(); }
  };
  return std::visit(V{}, o);
}

std::partial_ordering partial_cmp_objects(const ValueLike::Object& left, const ValueLike::Object& right) {
  constexpr auto unordered = std::partial_ordering::unordered;
  auto ri = dyn_iter(right);
  // This pass looks only for keys of right that left lacks, which the second pass cannot notice.
  // Without it, {"a": 1} would be equivalent to {"a": 1, "b": null}. A member holding null still
  // counts as present.
  while (auto e = ri->next()) {
    if (!dyn_get(left, e->first)) return unordered;
  }
  auto li = dyn_iter(left);
  while (auto e = li->next()) {
    auto other = dyn_get(right, e->first);
    // Any difference in a value ends as unordered, even where the values themselves have an order:
    // {"a": 1} against {"a": 2} is not less.
    if (!other || partial_cmp(e->second, *other) != std::partial_ordering::equivalent) return unordered;
  }
  return std::partial_ordering::equivalent;
}

std::partial_ordering partial_cmp(const ValueLike& l, const ValueLike& r) {
  using K = ValueLike::Kind;
  constexpr auto unordered = std::partial_ordering::unordered;
  const K lk = l.kind();
  const K rk = r.kind();
  // Numbers go first because their three kinds compare with one another, whereas the switch below
  // mostly asks for equal kinds. A number against a non-number falls through to the default and is
  // unordered.
  if (is_number(lk) && is_number(rk)) return cmp_numbers(l, r);
  switch (lk) {
    case K::Null:
      return rk == K::Null ? std::partial_ordering::equivalent : unordered;
    case K::String:
      if (rk != K::String) return unordered;
      // compare returns an int whose sign holds the order, and <=> 0 turns that sign into an
      // ordering.
      return l.string_ref().compare(r.string_ref()) <=> 0;
    case K::Bool:
      if (rk != K::Bool) return unordered;
      return l.bool_ref() <=> r.bool_ref();
    case K::Sequence:
      if (rk != K::Sequence) return unordered;
      return cmp_sequences(l.sequence_ref(), r.sequence_ref());
    case K::Object:
      if (rk == K::Object) return partial_cmp_objects(l.object_ref(), r.object_ref());
      if (rk == K::Attachment) return cmp_rendered_with_object(r.attachment_ref().to_typed_value(), l.object_ref());
      if (rk == K::ArchivedAttachment) {
        return cmp_rendered_with_object(r.archived_attachment_ref().to_typed_value(), l.object_ref());
      }
      return unordered;
    case K::Attachment: {
      if (rk == K::Object) return cmp_rendered_with_object(l.attachment_ref().to_typed_value(), r.object_ref());
      // An archived attachment on the other side also ends here as unordered; the two forms are
      // not rendered against each other.
      if (rk != K::Attachment) return unordered;
      // The locals own the rendered values that the views point into, so they must live until the
      // comparison has returned.
      const Value a = l.attachment_ref().to_typed_value();
      const Value b = r.attachment_ref().to_typed_value();
      return partial_cmp(view(a), view(b));
    }
    case K::ArchivedAttachment: {
      if (rk == K::Object) {
        return cmp_rendered_with_object(l.archived_attachment_ref().to_typed_value(), r.object_ref());
      }
      if (rk != K::ArchivedAttachment) return unordered;
      const Value a = l.archived_attachment_ref().to_typed_value();
      const Value b = r.archived_attachment_ref().to_typed_value();
      return partial_cmp(view(a), view(b));
    }
    default:
      return unordered;
  }
}

std::partial_ordering partial_cmp_as_value(const EmbeddedCrdt& a, const EmbeddedCrdt& b) {
  return partial_cmp(view(a), view(b));
}

}  // namespace zelto::crdt
