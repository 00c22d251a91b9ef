// Value: the dynamic, JSON-like value of the whole system (documents, query arguments and
// results, document-id contents, system parameter values).
//
// Nine variants with fixed numbers: the stable hash and the archived form write them, the
// collations rank by them.
//
//   0 Object  ordered map, keys compared as unsigned UTF-8 bytes (a prefix sorts first)
//   1 Array   2 U64   3 I64   4 F64   5 Bool   6 String   7 Binary   8 Null
//
// Integer convention: every reader and every constructor here makes non-negative integers
// U64 and only negative ones I64. Value::i64() still builds an I64 holding any number; it is
// written exactly like the U64 of the same number, so it reads back as U64.
//
// Equality (==) is structural: same variant and equal payloads; F64 by IEEE (NaN != NaN,
// 0.0 == -0.0); U64(1), I64(1) and F64(1.0) are three different values. Orders across
// variants live in types/value/value_ord.h; JSON in value_json.h; CBOR in value_cbor.h; the stable
// hash in value_hash.h; the archived node in archived_value.h.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "cbor/error.h"

namespace zelto::types {

enum class ValueKind : std::uint8_t {
  Object = 0,
  Array = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Bool = 5,
  String = 6,
  Binary = 7,
  Null = 8,
};

// "Object", "Array", "U64", ...
std::string_view kind_name(ValueKind k) noexcept;

class Value;
// Members in one sorted vector: documents hold many small objects that are read and walked far
// more often than changed, and a vector builds with one allocation and walks without pointer
// chasing. std::less<> on std::string compares with char_traits<char>, i.e. as unsigned bytes.
// Inserting into the middle moves the members after it: build large objects from a member
// sequence (object_from_members) instead of one insertion at a time.
class ValueObject : public boost::container::flat_map<std::string, Value, std::less<>> {
  using Base = boost::container::flat_map<std::string, Value, std::less<>>;

 public:
  using Base::Base;
  ValueObject() noexcept = default;
  // A list of members spelt as an ordered map's elements; the first of equal keys is kept, as
  // inserting them would.
  template <class P>
    requires std::is_same_v<P, std::pair<const std::string, Value>>
  ValueObject(std::initializer_list<P> members) : Base(members.begin(), members.end()) {}
};
// The members of an object in key order, as an object adopts them whole.
using ValueMembers = ValueObject::sequence_type;
using ValueArray = std::vector<Value>;
using ValueBinary = std::vector<std::uint8_t>;

// Errors of conversions out of a Value ("Can only create u64 from U64", ...).
struct ValueConversionError {
  std::string message;
  const std::string& what() const { return message; }
  friend bool operator==(const ValueConversionError&, const ValueConversionError&) = default;
};

// Error of reading JSON text into a Value.
struct JsonError {
  std::string message;
  std::size_t offset = 0;
  const std::string& what() const { return message; }
};

class Value {
 public:
  using Object = ValueObject;
  using Array = ValueArray;
  using Binary = ValueBinary;

  // Null.
  Value() noexcept : v_(std::in_place_index<8>) {}
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : v_(std::in_place_index<5>, b) {}
  // Integers: non-negative ones become U64, negative ones I64.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T n) noexcept : v_(std::in_place_index<8>) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_.template emplace<3>(static_cast<std::int64_t>(n));
        return;
      }
    }
    v_.template emplace<2>(static_cast<std::uint64_t>(n));
  }
  Value(double x) noexcept : v_(std::in_place_index<4>, x) {}
  Value(float x) noexcept : v_(std::in_place_index<4>, static_cast<double>(x)) {}
  Value(const char* s) : v_(std::in_place_index<6>, s) {}
  Value(std::string_view s) : v_(std::in_place_index<6>, s) {}
  Value(std::string s) noexcept : v_(std::in_place_index<6>, std::move(s)) {}
  Value(Object o) noexcept : v_(std::in_place_index<0>, std::move(o)) {}
  Value(Array a) noexcept : v_(std::in_place_index<1>, std::move(a)) {}
  // Binary (copied). Use Value::binary for other byte containers.
  Value(Binary b) noexcept : v_(std::in_place_index<7>, std::move(b)) {}
  // A list of texts becomes an Array of String.
  Value(const std::vector<std::string>& texts);

  // Exact-variant factories.
  static Value u64(std::uint64_t n) noexcept { return Value(std::in_place_index<2>, n); }
  static Value i64(std::int64_t n) noexcept { return Value(std::in_place_index<3>, n); }
  static Value f64(double x) noexcept { return Value(x); }
  static Value null() noexcept { return Value(); }
  static Value string(std::string s) noexcept { return Value(std::move(s)); }
  static Value binary(std::span<const std::uint8_t> b) { return Value(Binary(b.begin(), b.end())); }
  static Value binary(std::string_view b) { return Value(Binary(b.begin(), b.end())); }
  static Value array(Array a = {}) noexcept { return Value(std::move(a)); }
  static Value object(Object o = {}) noexcept { return Value(std::move(o)); }
  // An object from a text-keyed map whose values convert into Value through `conv`.
  template <class M, class F>
  static Value from_map(const M& map, F&& conv);
  template <class M>
  static Value from_map(const M& map) {
    return from_map(map, [](const auto& v) { return Value(v); });
  }

  // Readers (value_json.cc / value_cbor.cc): one JSON value or one CBOR item.
  static std::expected<Value, JsonError> from_json_str(std::string_view text);
  static std::expected<Value, cbor::Error> from_cbor_bytes(std::span<const std::uint8_t> bytes);

  ValueKind kind() const noexcept { return static_cast<ValueKind>(v_.index()); }
  bool is_object() const noexcept { return v_.index() == 0; }
  bool is_array() const noexcept { return v_.index() == 1; }
  bool is_u64() const noexcept { return v_.index() == 2; }
  bool is_i64() const noexcept { return v_.index() == 3; }
  bool is_f64() const noexcept { return v_.index() == 4; }
  bool is_number() const noexcept { return v_.index() >= 2 && v_.index() <= 4; }
  bool is_bool() const noexcept { return v_.index() == 5; }
  bool is_string() const noexcept { return v_.index() == 6; }
  bool is_binary() const noexcept { return v_.index() == 7; }
  bool is_null() const noexcept { return v_.index() == 8; }

  // Pointers to the payload, null for another variant.
  const Object* if_object() const noexcept { return std::get_if<0>(&v_); }
  Object* if_object() noexcept { return std::get_if<0>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<1>(&v_); }
  Array* if_array() noexcept { return std::get_if<1>(&v_); }
  const std::uint64_t* if_u64() const noexcept { return std::get_if<2>(&v_); }
  const std::int64_t* if_i64() const noexcept { return std::get_if<3>(&v_); }
  const double* if_f64() const noexcept { return std::get_if<4>(&v_); }
  const bool* if_bool() const noexcept { return std::get_if<5>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<6>(&v_); }
  std::string* if_string() noexcept { return std::get_if<6>(&v_); }
  const Binary* if_binary() const noexcept { return std::get_if<7>(&v_); }
  Binary* if_binary() noexcept { return std::get_if<7>(&v_); }

  // Unchecked payload access (the variant must match; std::bad_variant_access otherwise).
  const Object& object_ref() const { return std::get<0>(v_); }
  Object& object_ref() { return std::get<0>(v_); }
  const Array& array_ref() const { return std::get<1>(v_); }
  Array& array_ref() { return std::get<1>(v_); }
  const std::string& string_ref() const { return std::get<6>(v_); }
  const Binary& binary_ref() const { return std::get<7>(v_); }

  // U64(n) → n; I64(n) → n when n >= 0; F64(x) → x when x >= 0 and integral (saturating at
  // 2^64 - 1; -0.0 gives 0); nothing otherwise.
  std::optional<std::uint64_t> as_u64() const noexcept;

  // Member of an Object by exact key; null for a missing key or another variant.
  const Value* get_field(std::string_view key) const noexcept;
  // The map of an Object (consumed), nothing for another variant.
  std::optional<Object> into_map() && noexcept;

  // Typed objects: the internal type marker and the "_value" member.
  static constexpr std::string_view kTypeMarkerKey = "_zelto_internal_type_jkb12973t4b";
  static constexpr std::string_view kTypedValueKey = "_value";
  static constexpr std::uint8_t kUntypedNumber = 7;
  static constexpr std::uint8_t kRwMapTypeNumber = 4;
  // (type number, "_value" member): 7 when the marker is absent or not a number below 7; the
  // member is null when absent or when this is not an Object.
  std::pair<std::uint8_t, const Value*> get_object_inner_ref() const noexcept;
  // The inner map of a typed object of number 4 whose "_value" is an Object.
  const Object* get_rwmap_inner() const noexcept;
  // Copy of the value at `path` (keys followed through nested objects); an empty path copies
  // the whole value; nothing when a key is missing or an intermediate value is not an Object.
  std::optional<Value> materialize_crdt_path(std::span<const std::string> path) const;

  // Conversions out (consuming), with the system's fixed messages.
  std::expected<std::uint8_t, ValueConversionError> into_u8() &&;
  std::expected<std::uint16_t, ValueConversionError> into_u16() &&;
  std::expected<std::uint32_t, ValueConversionError> into_u32() &&;
  std::expected<std::uint64_t, ValueConversionError> into_u64() &&;
  std::expected<double, ValueConversionError> into_f64() &&;
  std::expected<bool, ValueConversionError> into_bool() &&;
  std::expected<std::string, ValueConversionError> into_string() &&;
  std::expected<std::vector<std::string>, ValueConversionError> into_string_list() &&;
  std::expected<Array, ValueConversionError> into_array() &&;
  std::expected<Object, ValueConversionError> into_object() &&;
  // Into a text-keyed map of T, each member converted by `conv` (Value&& →
  // std::expected<T, E> where E has a text through what() or is a text); the first failing
  // member ends the conversion with its text.
  template <class T, class F>
  std::expected<std::map<std::string, T, std::less<>>, ValueConversionError> into_map_of(F&& conv) &&;

  // Debug text: Object({"a": U64(1)}), Array([Bool(true)]), F64(1.5), String("x"),
  // Binary([1, 2]), Null.
  std::string debug_string() const;
  // Display text for messages and query output: {a: [1, "x"], b: Null}.
  std::string display_string() const;

  friend bool operator==(const Value& a, const Value& b) noexcept;

  // Leaf paths: with descend false the current path is recorded; an Object is entered key by
  // key (an empty one records nothing); anything else, an Array included, is a leaf whose
  // path is recorded. `record` receives the path from the root.
  void visit_leaf_paths(std::vector<std::string>& path, bool descend,
                        const std::function<void(const std::vector<std::string>&)>& record) const;

  // The underlying variant, index = variant number.
  using Storage = std::variant<Object, Array, std::uint64_t, std::int64_t, double, bool, std::string, Binary,
                               std::monostate>;
  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

 private:
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  Storage v_;
};

// Inserts a member, replacing an earlier one with the same key (readers: the last duplicate
// wins). Keys that arrive in ascending order, as every writer here emits them, go in at the end
// without a search.
inline void insert_member(ValueObject& o, std::string key, Value v) {
  if (o.empty() || std::prev(o.end())->first < key) {
    o.emplace_hint(o.end(), std::move(key), std::move(v));
  } else {
    o.insert_or_assign(std::move(key), std::move(v));
  }
}

// An object from members in any order, the last of equal keys kept (the readers' rule): sorted
// once, where inserting one member at a time would move the members after each insertion.
ValueObject object_from_members(ValueMembers&& members);

// gtest and logs print the debug text.
std::ostream& operator<<(std::ostream& os, const Value& v);

// Which query language's rules apply: variant 0 OldBuilderQuery, variant 1 Zql.
enum class QlKind : std::uint8_t { OldBuilderQuery = 0, Zql = 1 };
std::string_view ql_kind_name(QlKind k) noexcept;

// Kinds of CRDT-typed fields, in variant order.
enum class CrdtType : std::uint8_t { Map, Register, Counter, Attachment, StCounter, Set };
// "map", "register", "counter", "attachment", "stcounter", "set".
std::string_view crdt_type_name(CrdtType t) noexcept;

// The result of evaluating an expression or a path: MISSING (no value at all, which the
// query languages tell apart from Null) or a present value of type T.
template <class T>
class EvalValue {
 public:
  EvalValue() = default;  // MISSING
  EvalValue(T v) : v_(std::move(v)) {}
  static EvalValue missing() { return EvalValue(); }
  bool is_missing() const noexcept { return !v_.has_value(); }
  const T* get() const noexcept { return v_ ? &*v_ : nullptr; }
  T* get() noexcept { return v_ ? &*v_ : nullptr; }
  const std::optional<T>& opt() const noexcept { return v_; }
  // MISSING stays MISSING; a present v becomes f(v).
  template <class F>
  auto map(F&& f) const& -> EvalValue<std::invoke_result_t<F, const T&>> {
    if (!v_) return {};
    return EvalValue<std::invoke_result_t<F, const T&>>(f(*v_));
  }
  friend bool operator==(const EvalValue&, const EvalValue&) = default;

 private:
  std::optional<T> v_;
};

// ---------------------------------------------------------------------------------------------

namespace detail {
template <class R>
std::string conversion_error_text(const R& err) {
  if constexpr (requires { std::string(err.what()); }) {
    return std::string(err.what());
  } else {
    return std::string(err);
  }
}
}  // namespace detail

template <class M, class F>
Value Value::from_map(const M& map, F&& conv) {
  ValueMembers members;
  if constexpr (requires { map.size(); }) members.reserve(map.size());
  for (const auto& [k, v] : map) members.emplace_back(std::string(k), conv(v));
  return Value(object_from_members(std::move(members)));
}

template <class T, class F>
std::expected<std::map<std::string, T, std::less<>>, ValueConversionError> Value::into_map_of(F&& conv) && {
  Object* o = if_object();
  if (!o) return std::unexpected(ValueConversionError{"Can only create ValueObject from Object"});
  std::map<std::string, T, std::less<>> out;
  for (auto& [k, v] : *o) {
    auto r = conv(std::move(v));
    if (!r) return std::unexpected(ValueConversionError{detail::conversion_error_text(r.error())});
    out.emplace(k, std::move(*r));
  }
  return out;
}

}  // namespace zelto::types
