#pragma once
// Borrowed views of values of every shape the older query language compares: plain values,
// archived values read in place, and the typed values of a map. The comparison is defined once
// on views, so stored values are compared without being copied into plain values.
//
//   partial_cmp(view(a), view(b))  ->  less / equivalent / greater / unordered
//
// Numbers compare by exact numeric value across unsigned, signed and float (NaN unordered);
// strings by unsigned bytes; booleans false < true; sequences (arrays, byte strings, sets)
// element-wise, a proper prefix first; objects are equivalent when they have the same keys
// with equivalent values and unordered otherwise (never less or greater); attachments compare
// as their typed objects. Every other pair of kinds is unordered.
//
// A view borrows: it must not outlive what it views.
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "types/ids/archived_attachment_handle.h"
#include "types/value/archived_value.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value.h"

namespace zelto::crdt {

class AWRWMap;
class AWSet;
class EmbeddedCrdt;
class ValueLike;

// An iterator over the elements of a sequence view.
class SeqIter {
 public:
  virtual ~SeqIter() = default;
  virtual std::optional<ValueLike> next() = 0;
};

// A sequence of views, for sequence shapes beyond the built-in ones. The iterator lives only
// during the callback.
class DynIterable {
 public:
  virtual ~DynIterable() = default;
  virtual void with_dyn_iter(const std::function<void(SeqIter&)>& callback) const = 0;
};

// An iterator over the (key, view) pairs of an object view.
class ObjectIter {
 public:
  virtual ~ObjectIter() = default;
  virtual std::optional<std::pair<std::string_view, ValueLike>> next() = 0;
};

// An object of views, for object shapes beyond the built-in ones (archived maps).
class ObjectLike {
 public:
  virtual ~ObjectLike() = default;
  virtual std::optional<ValueLike> dyn_get(std::string_view key) const = 0;
  virtual std::unique_ptr<ObjectIter> dyn_iter() const = 0;
};

class ValueLike {
 public:
  enum class Kind : std::uint8_t {
    Null,
    String,
    Bool,
    Float,
    Unsigned,
    Signed,
    Sequence,
    Object,
    Attachment,
    ArchivedAttachment,
  };

  // What a sequence view iterates: a plain array, bytes (plain or archived), an archived
  // array, a set's members, or another sequence shape.
  using Sequence = std::variant<const types::Value::Array*, std::span<const std::uint8_t>, types::ArchivedValue,
                                const AWSet*, const DynIterable*>;
  // What an object view looks into: a plain object, an archived object, a nested map (its
  // keys' variants by the legacy rule), or another object shape.
  using Object = std::variant<const types::Value::Object*, types::ArchivedValue, const AWRWMap*, const ObjectLike*>;

  static ValueLike null() { return ValueLike(Payload(std::in_place_index<0>)); }
  static ValueLike string(std::string_view s) { return ValueLike(Payload(std::in_place_index<1>, s)); }
  static ValueLike boolean(bool b) { return ValueLike(Payload(std::in_place_index<2>, b)); }
  static ValueLike f64(double x) { return ValueLike(Payload(std::in_place_index<3>, x)); }
  static ValueLike u64(std::uint64_t n) { return ValueLike(Payload(std::in_place_index<4>, n)); }
  static ValueLike i64(std::int64_t n) { return ValueLike(Payload(std::in_place_index<5>, n)); }
  static ValueLike sequence(Sequence s) { return ValueLike(Payload(std::in_place_index<6>, s)); }
  static ValueLike object(Object o) { return ValueLike(Payload(std::in_place_index<7>, o)); }
  static ValueLike attachment(const types::AttachmentHandle& h) {
    return ValueLike(Payload(std::in_place_index<8>, &h));
  }
  static ValueLike archived_attachment(types::ArchivedAttachmentHandle h) {
    return ValueLike(Payload(std::in_place_index<9>, h));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string_view string_ref() const { return std::get<1>(v_); }
  bool bool_ref() const { return std::get<2>(v_); }
  double f64_ref() const { return std::get<3>(v_); }
  std::uint64_t u64_ref() const { return std::get<4>(v_); }
  std::int64_t i64_ref() const { return std::get<5>(v_); }
  const Sequence& sequence_ref() const { return std::get<6>(v_); }
  const Object& object_ref() const { return std::get<7>(v_); }
  const types::AttachmentHandle& attachment_ref() const { return *std::get<8>(v_); }
  types::ArchivedAttachmentHandle archived_attachment_ref() const { return std::get<9>(v_); }

  // Settable counters and sets are never true to the older language, whatever they hold; their
  // views carry that here, since the view alone (a number, a sequence) would say otherwise.
  // Comparisons ignore it.
  ValueLike never_truthy() && {
    never_truthy_ = true;
    return std::move(*this);
  }
  bool is_never_truthy() const noexcept { return never_truthy_; }

 private:
  using Payload = std::variant<std::monostate, std::string_view, bool, double, std::uint64_t, std::int64_t, Sequence,
                               Object, const types::AttachmentHandle*, types::ArchivedAttachmentHandle>;
  explicit ValueLike(Payload p) : v_(std::move(p)) {}
  Payload v_;
  bool never_truthy_ = false;
};

ValueLike view(const types::Value& v);
ValueLike view(types::ArchivedValue v);
// Register: its value's view; counter: its sum (float); settable counter: its value (signed);
// map: object; set: sequence; attachment: attachment. Settable counters and sets are marked
// never truthy.
ValueLike view(const EmbeddedCrdt& v);

// Calls `callback` with an iterator over the elements of a sequence view.
void with_dyn_iter(const ValueLike::Sequence& s, const std::function<void(SeqIter&)>& callback);
// Member of an object view by key; nothing when absent.
std::optional<ValueLike> dyn_get(const ValueLike::Object& o, std::string_view key);
// The (key, view) pairs of an object view (in key order, except for other shapes).
std::unique_ptr<ObjectIter> dyn_iter(const ValueLike::Object& o);

std::partial_ordering partial_cmp(const ValueLike& left, const ValueLike& right);
// Equivalent when both objects have the same keys with equivalent values, unordered otherwise.
std::partial_ordering partial_cmp_objects(const ValueLike::Object& left, const ValueLike::Object& right);
// partial_cmp of the two values' views.
std::partial_ordering partial_cmp_as_value(const EmbeddedCrdt& a, const EmbeddedCrdt& b);

}  // namespace zelto::crdt
