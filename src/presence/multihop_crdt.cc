/*
 * Brings a stored presence document in line with an in-memory record. update_crdt takes one plain
 * snapshot of the document, compares the record with it field by field and sends the differences
 * through Writer, which turns document failures into CRDTError. The version check has to come
 * first, because a mismatch empties the document and the snapshot together and so makes the later
 * comparisons find nothing stored.
 */
#include "presence/multihop_crdt.h"

#include "crdt/read/doc_read.h"
#include "logging/panic.h"

namespace zelto::presence {

namespace {

using types::Value;

// Wraps a value in the stored register form: a type marker of 1 with the payload under "_value".
// The untyped snapshot shows the bare payload, so comparisons use plain values and just the writes
// need this wrapping.
Value reg(Value v) {
  Value::Object o;
  o.insert_or_assign(std::string(Value::kTypeMarkerKey), Value::u64(1));
  o.insert_or_assign("_value", std::move(v));
  return Value::object(std::move(o));
}

// Accepts null so that lookups can be chained: with "r" missing or not an object, looking up "d"
// in it gives null again. The result points into the parent and lasts no longer than it does.
const Value* member(const Value* v, std::string_view key) {
  if (!v) return nullptr;
  const auto* o = v->if_object();
  if (!o) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

// In these three comparisons a missing value or one of another type counts as different, which
// makes the caller write the field.
bool equal_text(const Value* stored, std::string_view text) {
  return stored && stored->if_string() && *stored->if_string() == text;
}
bool equal_bytes(const Value* stored, std::span<const std::uint8_t> bytes) {
  return stored && stored->if_binary() && std::ranges::equal(*stored->if_binary(), bytes);
}
bool equal_unsigned(const Value* stored, std::uint64_t n) {
  if (!stored) return false;
  auto got = stored->as_u64();
  return got && *got == n;
}

class Writer {
 public:
  explicit Writer(crdt::document::Document& doc) : doc_(doc) {}
  std::expected<void, Error> set(std::vector<std::string> path, Value v) {
    auto r = doc_.update_at_path_parts(std::move(path), reg(std::move(v)));
    if (!r) return std::unexpected(Error{Error::Kind::CRDTError, r.error().message()});
    return {};
  }
  std::expected<void, Error> remove(std::string_view key) {
    auto r = doc_.remove(key);
    if (!r) return std::unexpected(Error{Error::Kind::CRDTError, r.error().message()});
    return {};
  }

 private:
  crdt::document::Document& doc_;
};

// Returns the failed result from the enclosing function, which must therefore return the same
// expected type. The do-while makes it one statement, so it can follow an if without braces.
#define PRESENCE_TRY(expr)                          \
  do {                                              \
    if (auto _r = (expr); !_r) return _r;           \
  } while (false)

}  // namespace

types::DocumentId multihop_doc_id(const base::PeerPubkey& key) {
  // A failed conversion is treated as impossible and panics, so callers get a plain id with no
  // error to handle.
  auto id = types::DocumentId::try_from_value(Value::binary(key.bytes()));
  if (!id) zelto::panic("PeerPubKey value is always a valid docid");
  return std::move(*id);
}

std::expected<void, Error> update_crdt(const MultihopPeerV3& u, crdt::document::Document& doc) {
  Writer w(doc);
  Value stored = crdt::document::untyped_value_transient(doc);

  // This pointer leads into stored, which is replaced below on a mismatch, so it must not be used
  // after the version check.
  const Value* v = member(&stored, "v");
  if (!equal_unsigned(v, kMultihopFormatVersion)) {
    if (auto r = doc.clear(); !r) return std::unexpected(Error{Error::Kind::CRDTError, r.error().message()});
    PRESENCE_TRY(w.set({"v"}, Value::u64(kMultihopFormatVersion)));
    // The snapshot must be emptied along with the document. Otherwise a field whose old value
    // equals the new one would be skipped and stay missing after the clear.
    stored = Value::object();
  }
  const Value* n = member(&stored, "n");
  // NetworkId provides both the comparison and the stored form, so this write bypasses Writer,
  // which would add a register around it.
  if (!transports::NetworkId{u.n}.eq_value(n ? *n : Value())) {
    auto r = doc.update_at_path_parts({"n"}, transports::NetworkId{u.n}.to_value());
    if (!r) return std::unexpected(Error{Error::Kind::CRDTError, r.error().message()});
  }
  // An absent field removes a stored value of the field's own type; under "u" a number, for
  // example, is left in place.
  if (u.u) {
    if (!equal_text(member(&stored, "u"), *u.u)) PRESENCE_TRY(w.set({"u"}, Value::string(*u.u)));
  } else if (const Value* s = member(&stored, "u"); s && s->is_string()) {
    PRESENCE_TRY(w.remove("u"));
  }
  for (auto [key, bytes] : {std::pair{"p", &u.p}, std::pair{"f", &u.f}}) {
    const Value* s = member(&stored, key);
    if (*bytes) {
      if (!equal_bytes(s, **bytes)) PRESENCE_TRY(w.set({key}, Value::binary(**bytes)));
    } else if (s && s->is_binary()) {
      PRESENCE_TRY(w.remove(key));
    }
  }
  // An empty map is stored as no key at all. Otherwise the map is one register, so changing one
  // entry rewrites them all.
  if (const Value* s = member(&stored, "i"); u.i.empty()) {
    if (s && s->is_object()) PRESENCE_TRY(w.remove("i"));
  } else {
    Value::Object o;
    for (const auto& [k, text] : u.i) o.insert_or_assign(k, Value::string(text));
    Value wanted = Value::object(std::move(o));
    if (!s || !(*s == wanted)) PRESENCE_TRY(w.set({"i"}, std::move(wanted)));
  }
  if (!equal_text(member(&stored, "d"), u.d)) PRESENCE_TRY(w.set({"d"}, Value::string(u.d)));
  if (!equal_unsigned(member(&stored, "o"), static_cast<std::uint8_t>(u.o)))
    PRESENCE_TRY(w.set({"o"}, Value::u64(static_cast<std::uint8_t>(u.o))));
  if (member(&stored, "m")) PRESENCE_TRY(w.remove("m"));
  // The parts of "r" are separate registers, so a new "x" leaves "d", "o" and "n" untouched.
  const Value* r = member(&stored, "r");
  if (!equal_text(member(r, "d"), u.r.d)) PRESENCE_TRY(w.set({"r", "d"}, Value::string(u.r.d)));
  if (!equal_unsigned(member(r, "o"), u.r.o)) PRESENCE_TRY(w.set({"r", "o"}, Value::u64(u.r.o)));
  if (!equal_unsigned(member(r, "n"), u.r.n)) PRESENCE_TRY(w.set({"r", "n"}, Value::u64(u.r.n)));
  if (!equal_unsigned(member(r, "x"), u.r.x)) PRESENCE_TRY(w.set({"r", "x"}, Value::u64(u.r.x)));
  PRESENCE_TRY(w.set({"t"}, Value::u64(u.t)));
  const auto cbor = u.c.as_cbor();
  if (!equal_bytes(member(&stored, "c"), cbor)) PRESENCE_TRY(w.set({"c"}, Value::binary(cbor)));
  // "g" goes just when it holds binary, while "m" above goes whatever its type.
  if (const Value* g = member(&stored, "g"); g && g->is_binary()) PRESENCE_TRY(w.remove("g"));
  return {};
}

}  // namespace zelto::presence
