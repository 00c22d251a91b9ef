/*
 * Converts attachment handles between their owned form and the typed and untyped value objects,
 * CBOR and JSON. Typed and untyped objects are first read into an AttachmentHandleRef, which may
 * borrow from the object, and into_handle then passes it to the create functions, where id and
 * metadata are checked. The CBOR and JSON readers build the handle directly and check only its
 * shape, not whether the id is a valid attachment id. An empty id is accepted throughout, and
 * absent metadata is kept apart from an empty map except in the untyped form, which can't express
 * the difference.
 */
#include "types/ids/attachment_handle.h"

#include <cmath>

#include "base/base64url.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/debug_text.h"
#include "types/value/value_json.h"

namespace zelto::types {

namespace attachment_handle {

// Which fields of the error are read depends on the kind, so whoever builds one must fill in the
// matching fields. InvalidId in particular dereferences id_error, which must be set.
std::string Error::to_string() const {
  switch (kind) {
    case Kind::InvalidId: return "invalid attachment id: " + id_error->message();
    case Kind::InvalidSchema: return "invalid attachment";
    case Kind::InvalidSchemaField: return "attachment property `" + property + "` is invalid";
    case Kind::InvalidCrdtType: return "Invalid CRDT type: " + std::to_string(crdt_type);
    case Kind::InvalidTypedObjectType: return "invalid typed object type";
    case Kind::SchemaFieldMissing: return "attachment property `" + property + "` is missing";
    case Kind::TypedObjectTypeMissing: return "typed object type missing";
    case Kind::TypedObjectValueMismatch:
      return "typed object value mismatch (expected: " + expected.debug_string() + ", found: " + found.debug_string() + ")";
    case Kind::InvalidAttachmentFieldPath: return "provided path is not a valid attachment field";
  }
  return {};
}

// Reads the same fields per kind as to_string, but prints the variant's name and quotes the
// property.
std::string Error::debug() const {
  switch (kind) {
    case Kind::InvalidId: return "InvalidId(" + id_error->debug() + ")";
    case Kind::InvalidSchema: return "InvalidSchema";
    case Kind::InvalidSchemaField: return "InvalidSchemaField(" + debug_quote(property) + ")";
    case Kind::InvalidCrdtType: return "InvalidCrdtType(" + std::to_string(crdt_type) + ")";
    case Kind::InvalidTypedObjectType: return "InvalidTypedObjectType";
    case Kind::SchemaFieldMissing: return "SchemaFieldMissing(" + debug_quote(property) + ")";
    case Kind::TypedObjectTypeMissing: return "TypedObjectTypeMissing";
    case Kind::TypedObjectValueMismatch:
      return "TypedObjectValueMismatch { expected: " + expected.debug_string() + ", found: " + found.debug_string() + " }";
    case Kind::InvalidAttachmentFieldPath: return "InvalidAttachmentFieldPath";
  }
  return {};
}

}  // namespace attachment_handle

namespace {

using Err = attachment_handle::Error;
using K = attachment_handle::Error::Kind;

// The pointer leads into the object itself, so it is good only while that object lives and keeps
// the entry. Null means the key is absent.
const Value* member(const Value::Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

// U64, non-negative I64, or non-negative integral F64 (saturating).
std::optional<std::uint64_t> whole_number(const Value& v) {
  if (const auto* d = v.if_f64()) {
    // Positive infinity would pass the other two tests and saturate below, so finiteness is tested
    // as well. 3.0 passes as 3, while 3.5 and -1.0 are refused.
    if (!std::isfinite(*d) || *d < 0 || std::trunc(*d) != *d) return std::nullopt;
    // The constant is 2^64, the first double that no longer fits. Converting it or anything larger
    // to u64 is undefined, so the check must come before the cast.
    if (*d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*d);
  }
  return v.as_u64();
}

// Absent metadata stays absent instead of turning into an empty map. A value that is present must
// be an object of texts.
std::expected<std::optional<AttachmentMetadata>, Err> into_meta(const std::optional<Value>& v) {
  if (!v) return std::optional<AttachmentMetadata>{};
  // The qualified name selects the overload for a plain value in the enclosing namespace, not this
  // one for optional values.
  auto m = types::into_meta(*v);
  if (!m) return std::unexpected(m.error());
  return std::optional<AttachmentMetadata>(std::move(*m));
}

Value meta_value(const AttachmentMetadata& m) {
  Value::Object o;
  for (const auto& [k, v] : m) o.emplace(k, Value(v));
  return Value(std::move(o));
}

// The type-key check: true for an attachment, false when neither type key is present.
std::expected<bool, Err> type_check(const Value::Object& o) {
  // Judges a type number. The attachment's own number passes, another number up to 6 is reported
  // as a mismatch with both numbers, and anything higher as an invalid CRDT type.
  auto judge_number = [](std::uint64_t n) -> std::expected<bool, Err> {
    if (n == kAttachmentTypeNumber) return true;
    if (n <= 6) {
      Err e = Err::of(K::TypedObjectValueMismatch);
      e.expected = Value::u64(kAttachmentTypeNumber);
      e.found = Value::u64(n);
      return std::unexpected(e);
    }
    Err e = Err::of(K::InvalidCrdtType);
    e.crdt_type = n;
    return std::unexpected(e);
  };
  // This key takes precedence: when it is present, "_type" is not looked at, even if this key's
  // value is refused.
  if (const auto* t = member(o, kAttachmentTypeKey)) {
    if (const auto* n = t->if_u64()) return judge_number(*n);
    return std::unexpected(Err::of(K::InvalidTypedObjectType));
  }
  // Under "_type" the type may be a text or a number, whereas the key above takes only a number.
  if (const auto* t = member(o, "_type")) {
    if (const auto* s = t->if_string()) {
      if (*s == "zelto_attachment") return true;
      return std::unexpected(Err::of(K::InvalidTypedObjectType));
    }
    if (const auto* n = t->if_u64()) return judge_number(*n);
    return std::unexpected(Err::of(K::InvalidTypedObjectType));
  }
  // Not an error, so callers can tell an ordinary object from one whose type key is wrong.
  return false;
}


}  // namespace

// Reports a value that isn't an object with the same error as an object holding a value that isn't
// a text: "metadata" as an invalid field.
std::expected<AttachmentMetadata, Err> into_meta(const Value& metadata) {
  const auto* o = metadata.if_object();
  if (!o) return std::unexpected(Err::field(K::InvalidSchemaField, "metadata"));
  return into_meta(*o);
}

// One value that isn't a text fails the whole map; no partial result is returned.
std::expected<AttachmentMetadata, Err> into_meta(const Value::Object& metadata) {
  AttachmentMetadata m;
  for (const auto& [k, val] : metadata) {
    const auto* s = val.if_string();
    if (!s) return std::unexpected(Err::field(K::InvalidSchemaField, "metadata"));
    m.emplace(k, *s);
  }
  return m;
}

// Reads "_id", "_len" and "_meta" without looking at a type key. The result may borrow the id
// bytes and the metadata from `o`, so it must not outlive that object. Every failure is the same
// InvalidSchema, without saying which member caused it.
std::expected<AttachmentHandleRef, Err> handle_ref_from_typed_object(const Value::Object& o) {
  AttachmentHandleRef r;
  const auto* id = member(o, "_id");
  if (!id) return std::unexpected(Err::of(K::InvalidSchema));
  if (const auto* b = id->if_binary()) {
    // Binary ids are borrowed without a copy; only the array form below builds its own bytes.
    r.id = std::span<const std::uint8_t>(*b);
  } else if (const auto* a = id->if_array()) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(a->size());
    for (const auto& e : *a) {
      auto n = whole_number(e);
      // Each element must be a whole number that fits a byte: 255 and 7.0 are accepted, 256 and
      // 1.5 are not.
      if (!n || *n > 255) return std::unexpected(Err::of(K::InvalidSchema));
      bytes.push_back(static_cast<std::uint8_t>(*n));
    }
    r.id = std::move(bytes);
  } else {
    return std::unexpected(Err::of(K::InvalidSchema));
  }
  const auto* len = member(o, "_len");
  if (!len) return std::unexpected(Err::of(K::InvalidSchema));
  auto n = whole_number(*len);
  if (!n) return std::unexpected(Err::of(K::InvalidSchema));
  r.len = *n;
  // Metadata is optional, but when the key is there it must hold an object. Whether its values are
  // texts is checked later, in into_handle.
  if (const auto* m = member(o, "_meta")) {
    if (!m->is_object()) return std::unexpected(Err::of(K::InvalidSchema));
    r.metadata = m->if_object();
  }
  return r;
}

// Does the type check first, so a wrong type is reported before any missing member. An object
// without a type key is refused here as InvalidSchema.
std::expected<AttachmentHandleRef, Err> handle_ref_from_map(const Value::Object& o) {
  auto t = type_check(o);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::unexpected(Err::of(K::InvalidSchema));
  return handle_ref_from_typed_object(o);
}

// Callable only on an rvalue, as the last use of the reference. The id is a text, owned bytes or
// borrowed bytes; the text has to be parsed, while both byte forms go to create. The resulting
// handle owns its data, so the source object is no longer needed afterwards.
std::expected<AttachmentHandle, Err> AttachmentHandleRef::into_handle() && {
  std::optional<Value> meta;
  if (metadata) meta = Value(*metadata);
  if (const auto* text = std::get_if<std::string_view>(&id)) return AttachmentHandle::create_from_string_id(*text, len, meta);
  if (const auto* owned = std::get_if<std::vector<std::uint8_t>>(&id)) return AttachmentHandle::create(*owned, len, meta);
  return AttachmentHandle::create(std::get<std::span<const std::uint8_t>>(id), len, meta);
}

// Gives the segments that parse_attachment_path turns back into the same path.
std::vector<std::string> AttachmentInnerPath::stringify() const {
  switch (kind) {
    case AttachmentInnerPathKind::Id: return {"id"};
    case AttachmentInnerPathKind::Len: return {"len"};
    case AttachmentInnerPathKind::Metadata: return {"metadata"};
    case AttachmentInnerPathKind::MetadataKey: return {"metadata", key};
  }
  return {};
}

// An empty path succeeds with nothing in it, which differs from the error for an unknown field.
// {"metadata", "a"} gives a MetadataKey with key "a", and a third segment after "metadata" is
// refused.
std::expected<std::optional<AttachmentInnerPath>, Err> parse_attachment_path(std::span<const std::string> s) {
  if (s.empty()) return std::optional<AttachmentInnerPath>{};
  if (s[0] == "id") return AttachmentInnerPath{AttachmentInnerPathKind::Id, {}};
  if (s[0] == "len") return AttachmentInnerPath{AttachmentInnerPathKind::Len, {}};
  if (s[0] == "metadata" && s.size() == 1) return AttachmentInnerPath{AttachmentInnerPathKind::Metadata, {}};
  if (s[0] == "metadata" && s.size() == 2) return AttachmentInnerPath{AttachmentInnerPathKind::MetadataKey, s[1]};
  return std::unexpected(Err::of(K::InvalidAttachmentFieldPath));
}

std::expected<AttachmentHandle, Err> AttachmentHandle::create(std::span<const std::uint8_t> id, std::uint64_t len,
                                                              const std::optional<Value>& metadata) {
  // An empty id is let through unchecked; any other must be a valid attachment id. The id is
  // checked before the metadata, so its error comes first when both are wrong.
  if (!id.empty()) {
    if (auto ok = check_valid_attachment_id(id); !ok) return std::unexpected(Err::invalid_id(ok.error()));
  }
  auto meta = into_meta(metadata);
  if (!meta) return std::unexpected(meta.error());
  return AttachmentHandle{std::vector<std::uint8_t>(id.begin(), id.end()), len, std::move(*meta)};
}

// An empty text stands for an empty id and skips the parser. Other texts are parsed to bytes and
// then go through create, which copies them before `parsed` goes away.
std::expected<AttachmentHandle, Err> AttachmentHandle::create_from_string_id(std::string_view id, std::uint64_t len,
                                                                             const std::optional<Value>& metadata) {
  if (id.empty()) return create({}, len, metadata);
  auto parsed = AttachmentId::from_text(id);
  if (!parsed) return std::unexpected(Err::invalid_id(parsed.error()));
  return create(parsed->bytes(), len, metadata);
}

// Doesn't check the id, so this conversion can't report an error. The type key it adds is the one
// type_check accepts, and "_meta" is left out when there is no metadata.
Value AttachmentHandle::to_typed_value() const {
  Value::Object o;
  o.emplace("_id", Value(Value::Binary(id)));
  o.emplace("_len", Value::u64(len));
  o.emplace(std::string(kAttachmentTypeKey), Value::u64(kAttachmentTypeNumber));
  if (metadata) o.emplace("_meta", meta_value(*metadata));
  return Value(std::move(o));
}

// The id becomes a text here, so a non-empty id that isn't a valid attachment id makes the
// conversion fail. Absent metadata is written as an empty object because readers of this form
// require the member; reading it back therefore gives an empty map, not absent metadata.
std::expected<Value, Err> AttachmentHandle::to_untyped_value() const {
  std::string text;
  if (!id.empty()) {
    auto v = AttachmentIdView::from_bytes(id);
    if (!v) return std::unexpected(Err::invalid_id(v.error()));
    text = v->to_string();
  }
  Value::Object o;
  o.emplace("id", Value(std::move(text)));
  o.emplace("len", Value::u64(len));
  o.emplace("metadata", metadata ? meta_value(*metadata) : Value(Value::Object{}));
  return Value(std::move(o));
}

std::expected<AttachmentHandle, Err> AttachmentHandle::try_from_typed_value(const Value::Object& o) {
  auto r = handle_ref_from_map(o);
  if (!r) return std::unexpected(r.error());
  // The reference may point into `o`, so it is turned into an owning handle before returning.
  return std::move(*r).into_handle();
}

// Skips the type check that try_from_typed_value makes, so a caller that needs one must do it
// first, for example with is_legacy_attachment.
std::expected<AttachmentHandle, Err> AttachmentHandle::try_from_legacy_typed_value(const Value::Object& o) {
  auto r = handle_ref_from_typed_object(o);
  if (!r) return std::unexpected(r.error());
  return std::move(*r).into_handle();
}

// Tells a missing member from one of the wrong kind, and checks them in the order id, len,
// metadata.
std::expected<AttachmentHandle, Err> AttachmentHandle::try_from_untyped_value(const Value::Object& o) {
  const auto* id = member(o, "id");
  if (!id) return std::unexpected(Err::field(K::SchemaFieldMissing, "id"));
  if (!id->is_string()) return std::unexpected(Err::field(K::InvalidSchemaField, "id"));
  const auto* len = member(o, "len");
  if (!len) return std::unexpected(Err::field(K::SchemaFieldMissing, "len"));
  auto n = whole_number(*len);
  if (!n) return std::unexpected(Err::field(K::InvalidSchemaField, "len"));
  const auto* meta = member(o, "metadata");
  if (!meta) return std::unexpected(Err::field(K::SchemaFieldMissing, "metadata"));
  if (!meta->is_object()) return std::unexpected(Err::field(K::InvalidSchemaField, "metadata"));
  // The three members are known to be present by now, so a size of 4 or more means there is a
  // further one.
  if (o.size() >= 4) return std::unexpected(Err::of(K::InvalidSchema));
  return AttachmentHandleRef{std::string_view(id->string_ref()), *n, meta->if_object()}.into_handle();
}

std::expected<bool, Err> is_typed_attachment_object(const Value::Object& o) { return type_check(o); }

// Looks only at "_type" and answers false where type_check would give an error, such as for an
// unknown text.
bool is_legacy_attachment(const Value::Object& o) {
  const auto* t = member(o, "_type");
  if (!t) return false;
  if (const auto* s = t->if_string()) return *s == "zelto_attachment";
  if (const auto* n = t->if_u64()) return *n == kAttachmentTypeNumber;
  return false;
}

// A test of shape only: exactly three members, a whole-number len and metadata holding nothing but
// texts. The id may be any text, so {"id":"x","len":1,"metadata":{}} passes although the id may
// not parse.
bool is_untyped_attachment_object(const Value::Object& o) {
  if (o.size() != 3) return false;
  const auto* id = member(o, "id");
  const auto* len = member(o, "len");
  const auto* meta = member(o, "metadata");
  if (!id || !id->is_string() || !len || !whole_number(*len) || !meta || !meta->is_object()) return false;
  for (const auto& [k, v] : meta->object_ref())
    if (!v.is_string()) return false;
  return true;
}

std::expected<std::optional<Value>, Err> get_path_from_attachment_schema(const AttachmentInnerPath& path, const Value& v) {
  const auto* o = v.if_object();
  // This check is what allows the lookups below to dereference member's result without testing it
  // for null.
  if (!o || !is_untyped_attachment_object(*o)) return std::unexpected(Err::of(K::InvalidSchema));
  switch (path.kind) {
    case AttachmentInnerPathKind::Id: return std::optional<Value>(*member(*o, "id"));
    case AttachmentInnerPathKind::Len: return std::optional<Value>(*member(*o, "len"));
    case AttachmentInnerPathKind::Metadata: return std::optional<Value>(*member(*o, "metadata"));
    case AttachmentInnerPathKind::MetadataKey: {
      const auto* m = member(member(*o, "metadata")->object_ref(), path.key);
      // A metadata key that isn't there is a success without a value, not an error.
      if (!m) return std::optional<Value>{};
      return std::optional<Value>(*m);
    }
  }
  return std::optional<Value>{};
}

void AttachmentHandle::write_cbor(cbor::Writer& w) const {
  // The count must match the pairs written below; it is 3 only when "m" follows.
  w.map(metadata ? 3 : 2);
  w.text("i");
  w.bytes(id);
  w.text("l");
  w.u64(len);
  if (metadata) {
    w.text("m");
    w.map(metadata->size());
    for (const auto& [k, v] : *metadata) {
      w.text(k);
      w.text(v);
    }
  }
}

// Accepts the fields in any order, skips unknown ones and refuses a repeated one. "i" and "l" are
// required, while "m" may be missing or null, both of which mean no metadata.
std::expected<AttachmentHandle, cbor::Error> AttachmentHandle::read_cbor(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  if (head->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "struct AttachmentHandle"));
  std::optional<std::vector<std::uint8_t>> id;
  std::optional<std::uint64_t> len;
  std::optional<AttachmentMetadata> meta;
  // A null "m" leaves `meta` empty, so `meta` alone couldn't show that the field was already read.
  bool seen_m = false;
  for (;;) {
    auto k = r.next();
    if (!k) return std::unexpected(k.error());
    if (k->type == cbor::Type::End) break;
    // A key that isn't a text becomes an empty string, which matches no field, so its value is
    // skipped like that of an unknown field.
    std::string key = k->type == cbor::Type::Text ? k->text() : std::string();
    if (key == "i") {
      if (id) return std::unexpected(cbor::duplicate_field("i"));
      auto it = r.next();
      if (!it) return std::unexpected(it.error());
      if (it->type != cbor::Type::Bytes) return std::unexpected(cbor::invalid_type(cbor::describe(*it), "byte array"));
      id = it->bytes();
    } else if (key == "l") {
      if (len) return std::unexpected(cbor::duplicate_field("l"));
      auto v = r.read_u64();
      if (!v) return std::unexpected(v.error());
      len = *v;
    } else if (key == "m") {
      if (seen_m) return std::unexpected(cbor::duplicate_field("m"));
      seen_m = true;
      auto it = r.next();
      if (!it) return std::unexpected(it.error());
      // Goes on with the next field of the handle, leaving the metadata absent.
      if (it->type == cbor::Type::Null) continue;
      if (it->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*it), "a map"));
      AttachmentMetadata m;
      for (;;) {
        auto mk = r.next();
        if (!mk) return std::unexpected(mk.error());
        if (mk->type == cbor::Type::End) break;
        if (mk->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*mk), "a string"));
        auto mv = r.read_text_owned();
        if (!mv) return std::unexpected(mv.error());
        // Within the metadata a repeated key is no error: the last value wins.
        m.insert_or_assign(mk->text(), std::move(*mv));
      }
      meta = std::move(m);
    } else {
      // The value has to be consumed, or it would be read as the next key.
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
    }
  }
  if (!id) return std::unexpected(cbor::missing_field("i"));
  if (!len) return std::unexpected(cbor::missing_field("l"));
  return AttachmentHandle{std::move(*id), *len, std::move(meta)};
}

// An id of 1, 2 with length 5 and no metadata gives AttachmentHandle { id: [1, 2], len: 5,
// metadata: None }. An entry a to b would give Some({"a": "b"}) in place of None.
std::string AttachmentHandle::debug() const {
  std::string s = "AttachmentHandle { id: [";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(id[i]);
  }
  s += "], len: " + std::to_string(len) + ", metadata: ";
  if (!metadata) {
    s += "None";
  } else {
    s += "Some({";
    bool first = true;
    for (const auto& [k, v] : *metadata) {
      if (!first) s += ", ";
      first = false;
      s += debug_quote(k) + ": " + debug_quote(v);
    }
    s += "})";
  }
  return s + " }";
}

}  // namespace zelto::types

// ---------------------------------------------------------------------------------------------
// JSON form.

namespace zelto::types {

// Appends to `out` without clearing it, so a handle can be written inside a larger text. An id of
// 1, 2, length 5 and one entry give {"i":[1,2],"l":5,"m":{"a":"b"}}; without metadata "m" is left
// out, not written as null.
void AttachmentHandle::append_json(std::string& out) const {
  out += "{\"i\":[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(id[i]);
  }
  out += "],\"l\":";
  out += std::to_string(len);
  if (metadata) {
    out += ",\"m\":{";
    bool first = true;
    for (const auto& [k, v] : *metadata) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, k);
      out += ':';
      append_json_string(out, v);
    }
    out += '}';
  }
  out += '}';
}

std::string AttachmentHandle::to_json_string() const {
  std::string out;
  append_json(out);
  return out;
}

namespace {

std::expected<std::vector<std::uint8_t>, cbor::Error> json_id(const JsonItem& j) {
  // A text is taken as its raw bytes, not parsed as an attachment id: "ab" gives the bytes 97 and
  // 98.
  if (const auto* s = j.if_string()) return std::vector<std::uint8_t>(s->begin(), s->end());
  const auto* a = j.if_array();
  if (!a) return std::unexpected(cbor::invalid_type(j.describe(), "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto b = json_u8(e);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

// Null means no metadata, as in the CBOR reader, while an empty object gives an empty map.
std::expected<std::optional<AttachmentMetadata>, cbor::Error> json_meta(const JsonItem& j) {
  if (j.is_null()) return std::optional<AttachmentMetadata>{};
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  AttachmentMetadata m;
  for (const auto& [k, v] : *o) {
    const auto* s = v.if_string();
    if (!s) return std::unexpected(cbor::invalid_type(v.describe(), "a string"));
    m.insert_or_assign(k, *s);
  }
  return std::optional<AttachmentMetadata>(std::move(m));
}

}  // namespace

// Takes two forms: an object with the keys "i", "l" and "m", or an array with the same values in
// that order. The array may leave out the metadata, so [[1,2],5] is a whole handle, but one or
// four elements are refused.
std::expected<AttachmentHandle, cbor::Error> AttachmentHandle::read_json(const JsonItem& j) {
  if (const auto* a = j.if_array()) {
    if (a->size() < 2) return std::unexpected(cbor::invalid_length(a->size(), "struct AttachmentHandle with 3 elements"));
    if (a->size() > 3) return std::unexpected(cbor::invalid_length(a->size(), "fewer elements in array"));
    auto i = json_id((*a)[0]);
    if (!i) return std::unexpected(i.error());
    auto l = json_u64((*a)[1]);
    if (!l) return std::unexpected(l.error());
    std::optional<AttachmentMetadata> m;
    if (a->size() == 3) {
      auto mm = json_meta((*a)[2]);
      if (!mm) return std::unexpected(mm.error());
      m = std::move(*mm);
    }
    return AttachmentHandle{std::move(*i), *l, std::move(m)};
  }
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "struct AttachmentHandle"));
  std::optional<std::vector<std::uint8_t>> id;
  std::optional<std::uint64_t> len;
  std::optional<AttachmentMetadata> meta;
  // Needed for the same reason as in read_cbor: after "m":null, `meta` is still empty.
  bool seen_m = false;
  for (const auto& [k, v] : *o) {
    if (k == "i") {
      if (id) return std::unexpected(cbor::duplicate_field("i"));
      auto i = json_id(v);
      if (!i) return std::unexpected(i.error());
      id = std::move(*i);
    } else if (k == "l") {
      if (len) return std::unexpected(cbor::duplicate_field("l"));
      auto l = json_u64(v);
      if (!l) return std::unexpected(l.error());
      len = *l;
    } else if (k == "m") {
      if (seen_m) return std::unexpected(cbor::duplicate_field("m"));
      seen_m = true;
      auto m = json_meta(v);
      if (!m) return std::unexpected(m.error());
      meta = std::move(*m);
    }
  }
  // Tested after the loop, since the fields may come in any order. When both are missing, "i" is
  // the one reported.
  if (!id) return std::unexpected(cbor::missing_field("i"));
  if (!len) return std::unexpected(cbor::missing_field("l"));
  return AttachmentHandle{std::move(*id), *len, std::move(meta)};
}

// A syntax error and a wrong shape come back through the same error type, the first from the
// parser and the second from read_json.
std::expected<AttachmentHandle, cbor::Error> AttachmentHandle::from_json_str(std::string_view text) {
  auto j = parse_json_item(text);
  if (!j) return std::unexpected(j.error());
  return read_json(*j);
}

}  // namespace zelto::types
