/*
 * Implements the parts of the register that depend on its value type: the check and local writes
 * of plain fields, the views, and the CBOR and JSON records. The record templates handle the
 * members v, d and b once and leave the value to overloaded helpers, chosen by the register's
 * type. Writers test what can be refused before they emit anything. Readers collect members in
 * whatever order they come, note which were seen, and return a register once the required ones are
 * present.
 */
#include "crdt/values/register.h"

#include <limits>

#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace zelto::crdt {

namespace {

constexpr std::string_view kRecordName = "struct Register";
constexpr std::string_view kArrayExpect = "struct Register with 3 elements";

// ---- The value member, per value type ----

void write_value_cbor(cbor::Writer& w, const types::Value& v) { types::write_cbor(w, v); }
void write_value_cbor(cbor::Writer& w, const types::AttachmentHandle& h) { h.write_cbor(w); }
void write_value_cbor(cbor::Writer& w, std::int64_t v) { w.i64(v); }

// The three readers assign `out` after a successful read, so a failure leaves the caller's value
// as it was.
std::expected<void, cbor::Error> read_value_cbor(cbor::Reader& r, types::Value& out) {
  auto v = types::read_cbor(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
std::expected<void, cbor::Error> read_value_cbor(cbor::Reader& r, types::AttachmentHandle& out) {
  auto v = types::AttachmentHandle::read_cbor(r);
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}
std::expected<void, cbor::Error> read_value_cbor(cbor::Reader& r, std::int64_t& out) {
  auto v = r.read_i64();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

void append_value_json(std::string& out, const types::Value& v) { types::append_json(out, v); }
void append_value_json(std::string& out, const types::AttachmentHandle& h) { h.append_json(out); }
void append_value_json(std::string& out, std::int64_t v) { out += std::to_string(v); }

// Integers keep the signedness the parser gave them, so an unsigned item becomes a u64 value and a
// signed one an i64. Arrays and objects recurse, one call level for each level of nesting.
types::Value value_from_json_item(const types::JsonItem& j) {
  return std::visit(
      [](const auto& x) -> types::Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return types::Value::null();
        } else if constexpr (std::is_same_v<X, bool>) {
          return types::Value(x);
        } else if constexpr (std::is_same_v<X, std::uint64_t>) {
          return types::Value::u64(x);
        } else if constexpr (std::is_same_v<X, std::int64_t>) {
          return types::Value::i64(x);
        } else if constexpr (std::is_same_v<X, double>) {
          return types::Value::f64(x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return types::Value(x);
        } else if constexpr (std::is_same_v<X, types::JsonItem::Array>) {
          types::Value::Array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(value_from_json_item(e));
          return types::Value(std::move(a));
        } else {
          // The final branch takes whatever the tests above did not name, which has to be the
          // object alternative; another alternative in `JsonItem` would need a branch of its own.
          types::Value::Object o;
          for (const auto& m : x) o.insert_or_assign(m.key, value_from_json_item(m.value));  // last key wins
          return types::Value(std::move(o));
        }
      },
      j.v);
}

// Each JSON item has a matching value, so this overload cannot fail; it returns an expected to
// share its signature with the other two.
std::expected<void, cbor::Error> read_value_json(const types::JsonItem& j, types::Value& out) {
  out = value_from_json_item(j);
  return {};
}
std::expected<void, cbor::Error> read_value_json(const types::JsonItem& j, types::AttachmentHandle& out) {
  auto h = types::AttachmentHandle::read_json(j);
  if (!h) return std::unexpected(h.error());
  out = std::move(*h);
  return {};
}
std::expected<void, cbor::Error> read_value_json(const types::JsonItem& j, std::int64_t& out) {
  // The limit is compared as unsigned, so 9223372036854775808, one above the largest i64, is
  // caught before the cast and reported as an invalid value. An item that is no integer, such as
  // 1.5, falls through to the invalid type error at the end.
  if (auto* u = std::get_if<std::uint64_t>(&j.v)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(cbor::invalid_value(j.describe(), "i64"));
    }
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  if (auto* i = std::get_if<std::int64_t>(&j.v)) {
    out = *i;
    return {};
  }
  return std::unexpected(cbor::invalid_type(j.describe(), "i64"));
}

std::string value_debug(const types::Value& v) { return v.debug_string(); }
std::string value_debug(const types::AttachmentHandle& h) { return h.debug(); }
std::string value_debug(std::int64_t v) { return std::to_string(v); }

// Which member a key names: 0 "v", 1 "d", 2 "b", -1 another key.
int member_index(std::string_view key) {
  if (key == "v") return 0;
  if (key == "d") return 1;
  if (key == "b") return 2;
  return -1;
}
constexpr std::string_view kMemberNames[] = {"v", "d", "b"};

}  // namespace

// ---- Value check and local writes ----------------------------------------------------------------

std::expected<void, Error> validate_register_value(const types::Value& v) {
  // Depth first, stopping at the first refusal: in {"a": [{"_type": 2, "_len": 5, "_id": "x"}]}
  // the walk passes the outer object and the array before the inner object is refused.
  if (const auto* arr = v.if_array()) {
    for (const auto& e : *arr) {
      if (auto r = validate_register_value(e); !r) return r;
    }
    return {};
  }
  if (const auto* obj = v.if_object()) {
    for (const auto& [key, member] : *obj) {
      // The key alone is enough, whatever its member holds.
      if (key == kTypeMarkerKey) return std::unexpected(Error::invalid_register_value());
      if (key == "_type") {
        bool marker = false;
        if (const auto* u = member.if_u64(); u && *u == 2) marker = true;
        if (const auto* s = member.if_string(); s && *s == "zelto_attachment") marker = true;
        // The legacy form needs all three keys, so an ordinary object with just "_type" = 2 is
        // accepted.
        if (marker && obj->contains("_len") && obj->contains("_id")) {
          return std::unexpected(Error::invalid_register_value());
        }
      }
      if (auto r = validate_register_value(member); !r) return r;
    }
  }
  return {};
}

std::expected<void, Error> update_register(ValueRegister& reg, types::Value v, const Dot& new_dot) {
  if (auto r = validate_register_value(v); !r) return r;
  // Reached after validation, so a refused value leaves the register untouched. The result of
  // `write` is dropped: a caller sees success whether the value was taken or was too old.
  reg.write(std::move(v), new_dot);
  return {};
}

bool update_attachment(AttachmentRegister& reg, types::AttachmentHandle h, const Dot& new_dot) {
  return reg.write(std::move(h), new_dot);
}

types::Value register_typed_value(const ValueRegister& reg) { return typed_object(TypedCode::Register, reg.value); }

// A register reset by a tombstone or made by `bottom` holds null, so it reads here just like one
// in which null was written.
types::Value register_untyped_value(const ValueRegister& reg) { return reg.value; }

template <class T>
std::string register_debug(const Register<T>& reg) {
  return fmt::format("Register {{ value: {}, dot: {}, is_bottom: {} }}", value_debug(reg.value), reg.dot.debug(),
                     reg.is_bottom);
}

// ---- Record forms ----------------------------------------------------------------------------

template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Register<T>& reg) {
  // The dot and the value are checked first so that a refused register leaves nothing half written.
  if (!dot_writable(reg.dot)) return std::unexpected(empty_actor_id_error());
  // Plain values alone go through this check; for the other two types the dot is the one thing
  // that can be refused.
  if constexpr (std::is_same_v<T, types::Value>) {
    if (auto c = types::check_cbor_readable(reg.value); !c) return c;
  }
  // The declared size has to match the members written below. "b" appears only when true, and
  // readers take its absence as false.
  w.map(reg.is_bottom ? 3 : 2);
  w.text("v");
  write_value_cbor(w, reg.value);
  // The result of writing the dot is dropped because `dot_writable` has already passed at the top.
  w.text("d");
  (void)write_cbor(w, reg.dot);
  if (reg.is_bottom) {
    w.text("b");
    w.boolean(true);
  }
  return {};
}

template <class T>
std::expected<Register<T>, cbor::Error> read_register(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map) {
    // The description is taken first, then the rest of the item is consumed, so the reader stands
    // behind the whole value when the type error is returned. A failure while skipping takes
    // precedence over it.
    auto e = cbor::invalid_type(cbor::describe(head), kRecordName);
    if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
    return std::unexpected(e);
  }
  // Starts out not bottom, which is what a record without "b" means.
  Register<T> out;
  bool seen[3] = {false, false, false};
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(key.error());
    if (key->type == cbor::Type::End) break;
    int idx = -1;
    if (key->type == cbor::Type::Text) {
      idx = member_index(key->text());
    } else if (key->type == cbor::Type::Unsigned) {
      // Integer keys are positions: 1 is "d", while 3 and above count as unknown.
      if (key->arg <= 2) idx = static_cast<int>(key->arg);
    } else {
      // A key of another type may itself span several items; its rest is consumed here so that the
      // skip below drops the value and not part of the key.
      if (auto s = r.skip_rest(*key); !s) return std::unexpected(s.error());
    }
    if (idx < 0) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    // Names and positions share one index, so "v" followed by the key 0 is a duplicate `v` as
    // well.
    if (seen[idx]) return std::unexpected(cbor::duplicate_field(kMemberNames[idx]));
    seen[idx] = true;
    if (idx == 0) {
      if (auto v = read_value_cbor(r, out.value); !v) return std::unexpected(v.error());
    } else if (idx == 1) {
      auto d = read_dot(r);
      if (!d) return std::unexpected(d.error());
      out.dot = *d;
    } else {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      out.is_bottom = *b;
    }
  }
  if (!seen[0]) return std::unexpected(cbor::missing_field("v"));
  if (!seen[1]) return std::unexpected(cbor::missing_field("d"));
  return out;
}

template <class T>
std::expected<Register<T>, cbor::Error> read_register(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  // An end marker means that no value is there, which gets its own error instead of being
  // described as a wrong type by the overload below.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_register<T>(r, *head);
}

template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const Register<T>& reg) {
  // Checked before the first append, so `out` is unchanged when the register is refused.
  if (!dot_writable(reg.dot)) return std::unexpected(empty_actor_id_error());
  out += "{\"v\":";
  append_value_json(out, reg.value);
  out += ",\"d\":";
  (void)append_json(out, reg.dot);
  if (reg.is_bottom) out += ",\"b\":true";
  out += '}';
  return {};
}

template <class T>
std::expected<Register<T>, cbor::Error> read_register_json(const types::JsonItem& j) {
  Register<T> out;
  auto read_bottom = [&](const types::JsonItem& b) -> std::expected<void, cbor::Error> {
    if (auto* v = std::get_if<bool>(&b.v)) {
      out.is_bottom = *v;
      return {};
    }
    return std::unexpected(cbor::invalid_type(b.describe(), "a boolean"));
  };
  if (const auto* arr = j.if_array()) {
    // The value and the dot are required and the bottom flag may be left out: one element gives
    // the length error, two read as a register that is not bottom.
    if (arr->size() < 2) return std::unexpected(cbor::invalid_length(arr->size(), kArrayExpect));
    if (auto v = read_value_json((*arr)[0], out.value); !v) return std::unexpected(v.error());
    auto d = read_dot_json((*arr)[1]);
    if (!d) return std::unexpected(d.error());
    out.dot = *d;
    if (arr->size() >= 3) {
      if (auto b = read_bottom((*arr)[2]); !b) return std::unexpected(b.error());
    }
    return out;
  }
  const auto* obj = j.if_object();
  if (obj == nullptr) return std::unexpected(cbor::invalid_type(j.describe(), kRecordName));
  bool seen[3] = {false, false, false};
  for (const auto& m : *obj) {
    // Names alone count in JSON; a key "0" is unknown and ignored, unlike the integer key 0 in
    // CBOR.
    int idx = member_index(m.key);
    if (idx < 0) continue;
    // A repeated member of the record is an error, although a repeated key inside a plain value is
    // settled by the last one.
    if (seen[idx]) return std::unexpected(cbor::duplicate_field(kMemberNames[idx]));
    seen[idx] = true;
    if (idx == 0) {
      if (auto v = read_value_json(m.value, out.value); !v) return std::unexpected(v.error());
    } else if (idx == 1) {
      auto d = read_dot_json(m.value);
      if (!d) return std::unexpected(d.error());
      out.dot = *d;
    } else {
      if (auto b = read_bottom(m.value); !b) return std::unexpected(b.error());
    }
  }
  if (!seen[0]) return std::unexpected(cbor::missing_field("v"));
  if (!seen[1]) return std::unexpected(cbor::missing_field("d"));
  return out;
}

// The template bodies live in this source file, so a value type links only if it is listed below.
// A new one also needs its overloads of the value helpers above.
#define ZELTO_CRDT_REGISTER_INSTANCE(T)                                                                  \
  template std::string register_debug<T>(const Register<T>&);                                            \
  template std::expected<void, cbor::Error> write_cbor<T>(cbor::Writer&, const Register<T>&);            \
  template std::expected<Register<T>, cbor::Error> read_register<T>(cbor::Reader&, const cbor::Item&);   \
  template std::expected<Register<T>, cbor::Error> read_register<T>(cbor::Reader&);                      \
  template std::expected<void, cbor::Error> append_json<T>(std::string&, const Register<T>&);            \
  template std::expected<Register<T>, cbor::Error> read_register_json<T>(const types::JsonItem&);

ZELTO_CRDT_REGISTER_INSTANCE(types::Value)
ZELTO_CRDT_REGISTER_INSTANCE(types::AttachmentHandle)
ZELTO_CRDT_REGISTER_INSTANCE(std::int64_t)

#undef ZELTO_CRDT_REGISTER_INSTANCE

}  // namespace zelto::crdt
