// Attachment handles: how a document references an attachment - its id, its length and an
// optional map of text metadata - and the object shapes in which a handle lives inside a
// Value (typed, legacy typed, untyped).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cbor/error.h"
#include "types/ids/attachment_id.h"
#include "types/value/json_item.h"
#include "types/value/value.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::types {

namespace attachment_handle {

struct Error {
  enum class Kind : std::uint8_t {
    InvalidId,
    InvalidSchema,
    InvalidSchemaField,
    InvalidCrdtType,
    InvalidTypedObjectType,
    SchemaFieldMissing,
    TypedObjectTypeMissing,
    TypedObjectValueMismatch,
    InvalidAttachmentFieldPath,
  };
  Kind kind = Kind::InvalidSchema;
  std::optional<AttachmentIdConversionError> id_error;  // InvalidId
  std::string property;                                 // InvalidSchemaField, SchemaFieldMissing
  std::uint64_t crdt_type = 0;                          // InvalidCrdtType
  Value expected, found;                                // TypedObjectValueMismatch

  static Error invalid_id(AttachmentIdConversionError e) { Error x; x.kind = Kind::InvalidId; x.id_error = std::move(e); return x; }
  static Error of(Kind k) { Error x; x.kind = k; return x; }
  static Error field(Kind k, std::string name) { Error x; x.kind = k; x.property = std::move(name); return x; }

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace attachment_handle

using AttachmentMetadata = std::map<std::string, std::string, std::less<>>;

enum class AttachmentInnerPathKind : std::uint8_t { Id, Len, Metadata, MetadataKey };
struct AttachmentInnerPath {
  AttachmentInnerPathKind kind;
  std::string key;  // MetadataKey
  std::vector<std::string> stringify() const;
  friend bool operator==(const AttachmentInnerPath&, const AttachmentInnerPath&) = default;
};

// Nothing for an empty path, the addressed part, or InvalidAttachmentFieldPath.
std::expected<std::optional<AttachmentInnerPath>, attachment_handle::Error> parse_attachment_path(
    std::span<const std::string> segments);

inline constexpr std::string_view kAttachmentTypeKey = "_zelto_internal_type_jkb12973t4b";
inline constexpr std::uint64_t kAttachmentTypeNumber = 2;

struct AttachmentHandle {
  std::vector<std::uint8_t> id;
  std::uint64_t len = 0;
  std::optional<AttachmentMetadata> metadata;

  // A non-empty id must be an attachment id; metadata must be an Object of Strings.
  static std::expected<AttachmentHandle, attachment_handle::Error> create(std::span<const std::uint8_t> id, std::uint64_t len,
                                                                          const std::optional<Value>& metadata);
  static std::expected<AttachmentHandle, attachment_handle::Error> create_from_string_id(std::string_view id, std::uint64_t len,
                                                                                         const std::optional<Value>& metadata);

  Value to_typed_value() const;
  std::expected<Value, attachment_handle::Error> to_untyped_value() const;
  static std::expected<AttachmentHandle, attachment_handle::Error> try_from_typed_value(const Value::Object& o);
  static std::expected<AttachmentHandle, attachment_handle::Error> try_from_legacy_typed_value(const Value::Object& o);
  static std::expected<AttachmentHandle, attachment_handle::Error> try_from_untyped_value(const Value::Object& o);

  // CBOR record {"i": bytes, "l": uint, "m": map (only when present)}.
  void write_cbor(cbor::Writer& w) const;
  static std::expected<AttachmentHandle, cbor::Error> read_cbor(cbor::Reader& r);

  // JSON object with the same keys in the same order: "i" the id bytes as an array of numbers,
  // "l" the length, "m" the metadata object (only when present).
  void append_json(std::string& out) const;
  std::string to_json_string() const;
  // Reads the object form ("i" and "l" required, "m" optional or null, other keys ignored, a
  // repeated key refused; "i" an array of byte values or a string whose bytes are taken) or
  // the array form [id, len] / [id, len, metadata-or-null]. Like the CBOR reader, the id is
  // not checked here.
  static std::expected<AttachmentHandle, cbor::Error> read_json(const JsonItem& j);
  static std::expected<AttachmentHandle, cbor::Error> from_json_str(std::string_view text);

  std::string debug() const;
  friend bool operator==(const AttachmentHandle&, const AttachmentHandle&) = default;
};

// IntoMeta: a caller's metadata as the handle's text map. A Value must be an Object; every
// member must be a String; otherwise InvalidSchemaField "metadata". Keys and texts are copied.
std::expected<AttachmentMetadata, attachment_handle::Error> into_meta(const Value& metadata);
std::expected<AttachmentMetadata, attachment_handle::Error> into_meta(const Value::Object& metadata);

// A handle borrowed out of an object map, read without copying: the id is the bytes of a Binary
// "_id" (borrowed), bytes collected from an "_id" array of numbers (owned), or the untyped form's
// text id (borrowed); the metadata object is borrowed. into_handle() makes the owned handle as
// AttachmentHandle::create (bytes) or create_from_string_id (text) do, copying what it borrowed.
struct AttachmentHandleRef {
  using Id = std::variant<std::vector<std::uint8_t>, std::span<const std::uint8_t>, std::string_view>;
  Id id;
  std::uint64_t len = 0;
  const Value::Object* metadata = nullptr;

  std::expected<AttachmentHandle, attachment_handle::Error> into_handle() &&;
};

// "_id", "_len" and the optional "_meta" of a typed (or legacy typed) object, without looking at
// a type key; every failure is InvalidSchema.
std::expected<AttachmentHandleRef, attachment_handle::Error> handle_ref_from_typed_object(const Value::Object& o);
// The type-key check first (see is_typed_attachment_object): its error as it is, InvalidSchema
// when neither type key is present, and then handle_ref_from_typed_object.
std::expected<AttachmentHandleRef, attachment_handle::Error> handle_ref_from_map(const Value::Object& o);

std::expected<bool, attachment_handle::Error> is_typed_attachment_object(const Value::Object& o);
bool is_legacy_attachment(const Value::Object& o);
bool is_untyped_attachment_object(const Value::Object& o);
// The member addressed by `path` inside an untyped attachment object (nothing for a missing
// metadata key), or InvalidSchema.
std::expected<std::optional<Value>, attachment_handle::Error> get_path_from_attachment_schema(const AttachmentInnerPath& path,
                                                                                               const Value& v);

}  // namespace zelto::types
