/*
 * Implements the larger operations of Value: building objects, comparing, looking up, converting
 * to plain types and printing. object_from_members turns members in any order into a flat map with
 * strictly ascending keys, and equality and lookup depend on that order. Lookups return pointers
 * into the tree, while the into_ conversions work on an expiring value and may move its content
 * out. The printers recurse through the kinds and append to one shared string.
 */
#include "types/value/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include <boost/container/small_vector.hpp>

#include <fmt/format.h>

#include "types/value/value_cbor_prefix.h"

namespace zelto::types {

std::string_view kind_name(ValueKind k) noexcept {
  switch (k) {
    case ValueKind::Object: return "Object";
    case ValueKind::Array: return "Array";
    case ValueKind::U64: return "U64";
    case ValueKind::I64: return "I64";
    case ValueKind::F64: return "F64";
    case ValueKind::Bool: return "Bool";
    case ValueKind::String: return "String";
    case ValueKind::Binary: return "Binary";
    case ValueKind::Null: return "Null";
  }
  // Reached only for a number outside the enumerators. Having no default case lets a compiler warn
  // when a new kind is added without a name.
  return "?";
}

std::string_view ql_kind_name(QlKind k) noexcept {
  return k == QlKind::Zql ? "Zql" : "OldBuilderQuery";
}

std::string_view crdt_type_name(CrdtType t) noexcept {
  switch (t) {
    case CrdtType::Map: return "map";
    case CrdtType::Register: return "register";
    case CrdtType::Counter: return "counter";
    case CrdtType::Attachment: return "attachment";
    case CrdtType::StCounter: return "stcounter";
    case CrdtType::Set: return "set";
  }
  return "?";
}

namespace {

// std::string's order (unsigned bytes, a prefix first), with the usual first-byte difference
// settled without a call.
bool key_less(std::string_view a, std::string_view b) noexcept {
  // The casts matter where char is signed: byte c3 would otherwise be negative and sort before
  // 'a', against the order of the comparison below.
  if (!a.empty() && !b.empty() && a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

// Puts members in key order, equal keys in arrival order; whether any keys are equal. The
// positions are sorted, by their keys' prefixes first, not the members: a member (a key and a
// whole value) moves once, along its cycle of the order, where a stable sort of the members
// moves each several times and takes a buffer for them.
bool sort_members(ValueMembers& members) {
  struct Slot {
    std::uint64_t prefix;
    // Position of the member in the list as it arrived. It is 32 bits wide, so the list must hold
    // fewer than 2^32 members.
    std::uint32_t at;
  };
  const std::size_t n = members.size();
  boost::container::small_vector<Slot, 32> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = {key_prefix(members[i].first), static_cast<std::uint32_t>(i)};
  auto less = [&](const Slot& a, const Slot& b) {
    // Differing prefixes settle the order alone, so key_prefix must never order two keys
    // differently from key_less. Equal prefixes prove nothing and the full keys decide.
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_less(members[a.at].first, members[b.at].first);
  };
  if (n <= order.static_capacity) {
    // An object's few members: insertion sort is stable and takes no buffer.
    for (std::size_t i = 1; i < n; ++i) {
      const Slot slot = order[i];
      std::size_t j = i;
      // A slot moves left only past strictly greater ones, so equal keys keep their arrival order.
      // Keeping the last of each run, as object_from_members does, depends on it.
      for (; j > 0 && less(slot, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = slot;
    }
  } else {
    // Stable for the same reason; std::sort could change which of two equal keys counts as the
    // last.
    std::stable_sort(order.begin(), order.end(), less);
  }
  // order[k] names the member that belongs at k: walk each cycle once, holding its first member aside.
  for (std::size_t start = 0; start < n; ++start) {
    // Already in place, either from the start or because an earlier cycle settled it.
    if (order[start].at == start) continue;
    auto held = std::move(members[start]);
    std::size_t k = start;
    // Each step fills the gap at k from the position that belongs there, which opens the next gap.
    // Keys c, a, b give positions 1, 2, 0: c is held, a moves to 0, b to 1, and c goes into the
    // last gap at 2.
    while (order[k].at != start) {
      const std::uint32_t from = order[k].at;
      members[k] = std::move(members[from]);
      // Marks k as settled so that the outer loop skips it. The prefix stays, because the check
      // for equal keys still reads it.
      order[k].at = static_cast<std::uint32_t>(k);
      k = from;
    }
    members[k] = std::move(held);
    order[k].at = static_cast<std::uint32_t>(k);
  }
  // After sorting, equal keys are neighbours, so one pass finds them. order[k].prefix now belongs
  // to members[k], and differing prefixes save comparing the keys.
  for (std::size_t k = 1; k < n; ++k) {
    if (order[k].prefix == order[k - 1].prefix && members[k].first == members[k - 1].first) return true;
  }
  return false;
}

}  // namespace

ValueObject object_from_members(ValueMembers&& members) {
  // Members usually arrive in key order already (every writer here emits them so).
  auto bad = std::adjacent_find(members.begin(), members.end(),
                                [](const auto& a, const auto& b) { return !key_less(a.first, b.first); });
  // `bad` is the first pair not strictly ascending, so a repeated key leads here even when the
  // list is otherwise in order. Without repeats sort_members returns false and the merge is
  // skipped.
  if (bad != members.end() && sort_members(members)) {
    // Equal keys now stand together in arrival order: keep the last of each run.
    auto out = members.begin();
    // `out` is the end of the kept members. For a=1, a=2, b=3 the second a overwrites the first
    // one's value, b moves down to index 1, and the last slot is erased.
    for (auto in = members.begin(); in != members.end(); ++in) {
      if (out != members.begin() && std::prev(out)->first == in->first) {
        std::prev(out)->second = std::move(in->second);
      } else {
        // Until the first repeat both positions are the same, and the test avoids moving a member
        // onto itself.
        if (out != in) *out = std::move(*in);
        ++out;
      }
    }
    members.erase(out, members.end());
  }
  ValueObject o;
  // The tag promises sorted, unique keys, and the map takes over the vector without sorting it.
  // Breaking the promise would make find miss members.
  o.adopt_sequence(boost::container::ordered_unique_range, std::move(members));
  return o;
}

// Builds an Array with one element for each text, in the same order and with repeats kept.
Value::Value(const std::vector<std::string>& texts) : v_(std::in_place_index<1>) {
  auto& a = std::get<1>(v_);
  a.reserve(texts.size());
  for (const auto& t : texts) a.emplace_back(t);
}

bool operator==(const Value& a, const Value& b) noexcept {
  // Kinds are compared before contents, so U64 1 and I64 1 are not equal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case ValueKind::Object: {
      const auto& x = std::get<0>(a.v_);
      const auto& y = std::get<0>(b.v_);
      if (x.size() != y.size()) return false;
      // Both objects are in key order and equally long, so equal objects match pair by pair and j
      // needs no end check of its own.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !(i->second == j->second)) return false;
      }
      return true;
    }
    case ValueKind::Array: {
      const auto& x = std::get<1>(a.v_);
      const auto& y = std::get<1>(b.v_);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(x[i] == y[i])) return false;
      }
      return true;
    }
    case ValueKind::U64: return std::get<2>(a.v_) == std::get<2>(b.v_);
    case ValueKind::I64: return std::get<3>(a.v_) == std::get<3>(b.v_);
    // Follows double comparison: 0.0 equals -0.0, and a NaN makes its value, and any value
    // containing it, unequal even to itself.
    case ValueKind::F64: return std::get<4>(a.v_) == std::get<4>(b.v_);
    case ValueKind::Bool: return std::get<5>(a.v_) == std::get<5>(b.v_);
    case ValueKind::String: return std::get<6>(a.v_) == std::get<6>(b.v_);
    case ValueKind::Binary: return std::get<7>(a.v_) == std::get<7>(b.v_);
    case ValueKind::Null: return true;
  }
  return false;
}

// Reads a number of any kind as unsigned when it is whole and not negative: I64 7 and F64 7.0 both
// give 7, while -1 and 2.5 give nothing.
std::optional<std::uint64_t> Value::as_u64() const noexcept {
  switch (kind()) {
    case ValueKind::U64: return std::get<2>(v_);
    case ValueKind::I64: {
      const auto n = std::get<3>(v_);
      if (n >= 0) return static_cast<std::uint64_t>(n);
      return std::nullopt;
    }
    case ValueKind::F64: {
      const double x = std::get<4>(v_);
      // Written as !(x >= 0) so that NaN is refused along with negatives. -0.0 passes and gives 0.
      if (!(x >= 0) || std::isinf(x) || x - std::trunc(x) != 0.0) return std::nullopt;
      // The bound is 2^64. Converting a double that large to uint64 is undefined, so such values
      // clamp to the maximum: 1e20 gives 18446744073709551615.
      if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(x);
    }
    default: return std::nullopt;
  }
}

// Null means either that this is not an object or that the key is absent. The pointer refers into
// this value's own map, so it must not be used after the map changes or goes away.
const Value* Value::get_field(std::string_view key) const noexcept {
  const Object* o = if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// On success the object is moved out and this value must not be relied on afterwards; for other
// kinds it is left untouched.
std::optional<Value::Object> Value::into_map() && noexcept {
  if (Object* o = if_object()) return std::move(*o);
  return std::nullopt;
}

// Splits a typed object into its type number and the value it wraps. A null pointer means there is
// no wrapped value; kUntypedNumber beside a non-null pointer means the wrapped value is there but
// its marker is absent or unusable.
std::pair<std::uint8_t, const Value*> Value::get_object_inner_ref() const noexcept {
  if (!is_object()) return {kUntypedNumber, nullptr};
  const Value* inner = get_field(kTypedValueKey);
  if (!inner) return {kUntypedNumber, nullptr};
  std::uint8_t number = kUntypedNumber;
  if (const Value* marker = get_field(kTypeMarkerKey); marker && marker->is_number()) {
    // A marker counts only below kUntypedNumber, so a stored number can neither pass for the
    // untyped answer nor lose bits in the cast.
    if (auto n = marker->as_u64(); n && *n < kUntypedNumber) number = static_cast<std::uint8_t>(*n);
  }
  return {number, inner};
}

const Value::Object* Value::get_rwmap_inner() const noexcept {
  auto [number, inner] = get_object_inner_ref();
  // Both conditions are needed: the type number must match and the wrapped value must itself be an
  // object, otherwise the answer is null.
  if (number != kRwMapTypeNumber || !inner) return nullptr;
  return inner->if_object();
}

// Follows the keys exactly as given, without stepping through kTypedValueKey by itself. An empty
// path yields the whole value.
std::optional<Value> Value::materialize_crdt_path(std::span<const std::string> path) const {
  const Value* cur = this;
  for (const auto& key : path) {
    // get_field returns null on a non-object, so a path that runs on past a scalar or an array
    // ends without a result, as a missing key does.
    cur = cur->get_field(key);
    if (!cur) return std::nullopt;
  }
  // Copies the whole subtree, so the result stays usable when this value changes.
  return *cur;
}

// ---------------------------------------------------------------------------------------------
// Conversions out.

namespace {

ValueConversionError conv_err(std::string_view m) { return ValueConversionError{std::string(m)}; }

// Shared by the four unsigned conversions. It is stricter than as_u64: only the U64 kind is
// accepted, so I64 5 fails although it would fit.
template <class U>
std::expected<U, ValueConversionError> into_unsigned(const Value& v) {
  const std::uint64_t* n = v.if_u64();
  if (!n) return std::unexpected(conv_err("Can only create u64 from U64"));
  // 300 asked for as uint8 fails here instead of wrapping to 44. For uint64 the test is never
  // true.
  if (*n > std::numeric_limits<U>::max()) {
    return std::unexpected(conv_err("out of range integral type conversion attempted"));
  }
  return static_cast<U>(*n);
}

}  // namespace

std::expected<std::uint8_t, ValueConversionError> Value::into_u8() && { return into_unsigned<std::uint8_t>(*this); }
std::expected<std::uint16_t, ValueConversionError> Value::into_u16() && {
  return into_unsigned<std::uint16_t>(*this);
}
std::expected<std::uint32_t, ValueConversionError> Value::into_u32() && {
  return into_unsigned<std::uint32_t>(*this);
}
std::expected<std::uint64_t, ValueConversionError> Value::into_u64() && {
  return into_unsigned<std::uint64_t>(*this);
}

std::expected<double, ValueConversionError> Value::into_f64() && {
  if (const double* x = if_f64()) return *x;
  return std::unexpected(conv_err("Can only create f64 from F64"));
}

std::expected<bool, ValueConversionError> Value::into_bool() && {
  if (const bool* b = if_bool()) return *b;
  return std::unexpected(conv_err("Can only create bool from Bool"));
}

std::expected<std::string, ValueConversionError> Value::into_string() && {
  // The text is moved out on success; on a wrong kind nothing has been touched.
  if (std::string* s = if_string()) return std::move(*s);
  return std::unexpected(conv_err("Can only create String from String"));
}

std::expected<std::vector<std::string>, ValueConversionError> Value::into_string_list() && {
  Array* a = if_array();
  if (!a) return std::unexpected(conv_err("Can only create Vec<String> from Array"));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (auto& e : *a) {
    // Elements are emptied one by one. If a later one is not a String the call fails with earlier
    // texts already moved out, so the array must not be used after an error.
    auto s = std::move(e).into_string();
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<Value::Array, ValueConversionError> Value::into_array() && {
  if (Array* a = if_array()) return std::move(*a);
  return std::unexpected(conv_err("Can only create ValueArray from Array"));
}

std::expected<Value::Object, ValueConversionError> Value::into_object() && {
  if (Object* o = if_object()) return std::move(*o);
  return std::unexpected(conv_err("Can only create ValueObject from Object"));
}

// ---------------------------------------------------------------------------------------------
// Text forms.

namespace {

// Quoted, with \" \\ \t \r \n \0 and \u{hex} for other control characters (C0, DEL, C1).
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each `continue` goes on with the enclosing loop, not just the switch, so an escaped
    // character skips the tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      // The second byte has been printed as part of the escape and must not be copied again.
      ++i;
    } else {
      // Bytes of other multi-byte characters are copied one at a time, which leaves their UTF-8
      // unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Shortest round-trip digits in plain notation; integral values without a fraction.
void append_display_double(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation needs about 310 characters for the largest doubles and under 330 for the
  // smallest, so the buffer cannot overflow and the error code needs no check.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// Debug notation of a double: plain between 1e-5 and 1e16 (integral values end in ".0"),
// else the shortest scientific form.
void append_debug_double(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];
  const double ax = std::fabs(x);
  // Zero is tested on its own because it lies below 1e-5 and would otherwise be printed in
  // scientific form.
  if (ax == 0 || (ax >= 1e-5 && ax < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, r.ptr);
    // Fixed notation writes 2.0 as "2", so the fraction is added to keep it recognisable as a
    // floating number; 2.5 already has its point.
    if (std::string_view(buf, r.ptr).find('.') == std::string_view::npos) out += ".0";
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    out.append(buf, r.ptr);
  }
}

// Names the kind around each value, so U64(1), I64(1) and F64(1.0) stay distinct. An object with
// one member prints as Object({"a": U64(1)}).
void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      out += "Object({";
      bool first = true;
      for (const auto& [k, m] : v.object_ref()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, k);
        out += ": ";
        append_debug(out, m);
      }
      out += "})";
      return;
    }
    case ValueKind::Array: {
      out += "Array([";
      bool first = true;
      for (const auto& e : v.array_ref()) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, e);
      }
      out += "])";
      return;
    }
    case ValueKind::U64: out += fmt::format("U64({})", *v.if_u64()); return;
    case ValueKind::I64: out += fmt::format("I64({})", *v.if_i64()); return;
    case ValueKind::F64:
      out += "F64(";
      append_debug_double(out, *v.if_f64());
      out += ")";
      return;
    case ValueKind::Bool: out += *v.if_bool() ? "Bool(true)" : "Bool(false)"; return;
    case ValueKind::String:
      out += "String(";
      append_quoted(out, v.string_ref());
      out += ")";
      return;
    case ValueKind::Binary: {
      out += "Binary([";
      bool first = true;
      // Bytes print as decimal numbers, so 01 ff gives Binary([1, 255]).
      for (auto b : v.binary_ref()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}", b);
      }
      out += "])";
      return;
    }
    case ValueKind::Null: out += "Null"; return;
  }
}

// Leaves the kind names out, so different kinds can look alike: U64 1 and F64 1.0 both print as 1,
// and the bytes 01 02 print like an array of two numbers.
void append_display(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Object: {
      out += "{";
      bool first = true;
      for (const auto& [k, m] : v.object_ref()) {
        if (!first) out += ", ";
        first = false;
        // Keys are written bare, without quotes or escapes, while String values are quoted: {a:
        // "x"}.
        out += k;
        out += ": ";
        append_display(out, m);
      }
      out += "}";
      return;
    }
    case ValueKind::Array: {
      out += "[";
      bool first = true;
      for (const auto& e : v.array_ref()) {
        if (!first) out += ", ";
        first = false;
        append_display(out, e);
      }
      out += "]";
      return;
    }
    case ValueKind::U64: out += fmt::format("{}", *v.if_u64()); return;
    case ValueKind::I64: out += fmt::format("{}", *v.if_i64()); return;
    case ValueKind::F64: append_display_double(out, *v.if_f64()); return;
    case ValueKind::Bool: out += *v.if_bool() ? "true" : "false"; return;
    case ValueKind::String: append_quoted(out, v.string_ref()); return;
    case ValueKind::Binary: {
      out += "[";
      bool first = true;
      for (auto b : v.binary_ref()) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}", b);
      }
      out += "]";
      return;
    }
    case ValueKind::Null: out += "Null"; return;
  }
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  append_debug(out, *this);
  return out;
}

std::string Value::display_string() const {
  std::string out;
  append_display(out, *this);
  return out;
}

// Uses the debug form, so that printed values show their kinds.
std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.debug_string(); }

// Calls `record` with the path of each leaf. From an empty path, {a: {b: 1}, c: [2]} records [a,
// b] and then [c]: arrays are leaves and are not entered, and an empty object records nothing.
void Value::visit_leaf_paths(std::vector<std::string>& path, bool descend,
                             const std::function<void(const std::vector<std::string>&)>& record) const {
  // Without `descend` the value counts as one leaf, even when it is an object.
  if (!descend) {
    record(path);
    return;
  }
  if (const Object* o = if_object()) {
    for (const auto& [k, v] : *o) {
      // One path vector serves the whole walk, and each push is undone after the child returns, so
      // the caller gets it back as it was. `record` must copy the path if it wants to keep it.
      path.push_back(k);
      v.visit_leaf_paths(path, true, record);
      path.pop_back();
    }
    return;
  }
  record(path);
}

}  // namespace zelto::types
