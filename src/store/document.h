#pragma once
// The store document: a document id with the document's CRDT state, as the store hands documents
// to everything above it (collections, queries, the C interface, replication, migrations).
//
// Clones share one CRDT document; the first write through a clone gives it a private copy (copy
// on write), so readers of other clones never see it change. The CRDT document decodes its stored
// bytes lazily and is safe under concurrent readers; the store document itself decodes nothing.
//
// Reads by path answer the `_id` pseudo-field from the id; writes refuse to touch `_id`.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document/document.h"
#include "crdt/document/version.h"
#include "store/document_error.h"
#include "store/shared_cow.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::store::document {

using CrdtDocument = crdt::document::Document;

// In which form a caller wants a value read by path. The codes are part of the C interface.
enum class PathType : std::uint8_t {
  String = 0,
  Number = 1,
  Int = 2,
  UInt = 3,
  Float = 4,
  Double = 5,
  Bool = 6,
  Null = 7,
  Object = 8,
  Array = 9,
  Any = 10,
  Counter = 11,
  Register = 12,
  Attachment = 13,
  Map = 14,
};

// The path type of that code; nothing for a code that is none.
std::optional<PathType> path_type_from_u8(std::uint8_t code) noexcept;

// What a read by path found: a CRDT node of some kind, a plain value that is no node of its own
// (a value inside a register, the `_id` pseudo-field), or nothing.
class NodeKind {
 public:
  static NodeKind crdt(types::CrdtType t) noexcept { return NodeKind(Kind::Crdt, t); }
  static NodeKind plain_value() noexcept { return NodeKind(Kind::PlainValue, types::CrdtType::Map); }
  static NodeKind not_found() noexcept { return NodeKind(Kind::NotFound, types::CrdtType::Map); }

  bool is_crdt(types::CrdtType t) const noexcept { return kind_ == Kind::Crdt && type_ == t; }
  bool is_plain_value() const noexcept { return kind_ == Kind::PlainValue; }
  bool is_not_found() const noexcept { return kind_ == Kind::NotFound; }
  std::optional<types::CrdtType> crdt_type() const noexcept {
    return kind_ == Kind::Crdt ? std::optional(type_) : std::nullopt;
  }
  friend bool operator==(const NodeKind&, const NodeKind&) = default;

 private:
  enum class Kind : std::uint8_t { Crdt, PlainValue, NotFound };
  NodeKind(Kind k, types::CrdtType t) noexcept : kind_(k), type_(t) {}
  Kind kind_;
  types::CrdtType type_;
};

// The value in the form `path_type` asks for, or nothing when it has no such form.
std::optional<types::Value> get_with_type(types::Value value, NodeKind kind, PathType path_type);
// An integral float as an integer: unsigned when not negative, signed when negative; nothing for
// NaN, infinities, subnormals, fractions and values out of range (2^64 itself saturates).
std::optional<types::Value> try_float_to_integer(double x) noexcept;
// An integral float above 0 (or a zero) as an unsigned integer; nothing otherwise.
std::optional<std::uint64_t> try_float_to_unsigned_integer(double x) noexcept;

namespace detail {
using SharedCrdt = SharedCow<CrdtDocument>;
}  // namespace detail

class Document {
 public:
  // A CRDT document handed over goes straight into its holder: each move of one costs a copy of
  // its own holder, and a point read makes one of these a row.
  Document(types::DocumentId id, CrdtDocument&& crdt) : id_(std::move(id)), crdt_(std::move(crdt)) {}
  Document(types::DocumentId id, const CrdtDocument& crdt) : id_(std::move(id)), crdt_(crdt) {}

  // A new document holding `value` (an object), written by `actor`.
  static std::expected<Document, crdt::Error> new_with(types::DocumentId id, const crdt::ActorId& actor,
                                                       const types::Value& value);
  // A new document whose content every peer may create alike (written under an actor derived
  // from the content); later local writes are `actor`'s.
  static std::expected<Document, crdt::Error> new_with_default_data(types::DocumentId id, const crdt::ActorId& actor,
                                                                    const types::Value& value);
  // Decodes a stored row, migrated to `target_version` when one is given. A row that does not
  // decode is logged (never its bytes: only their length and fingerprint) and is a
  // SerializationError; a refused migration is a CRDTError.
  static std::expected<Document, Error> from_raw_data(types::DocumentId id, std::span<const std::uint8_t> bytes,
                                                      std::optional<crdt::CRDTVersion> target_version);
  // from_raw_data without the log line, for a reader that decodes ahead of where it reports and
  // decodes a failed row again where it does.
  static std::expected<Document, Error> from_raw_data_unlogged(types::DocumentId id, std::span<const std::uint8_t> bytes,
                                                               std::optional<crdt::CRDTVersion> target_version);
  // Replaces the state with the one of a stored row; false (and nothing decoded) when the row
  // holds the state this document was read from. On failure the state is kept.
  std::expected<bool, Error> update_from_raw_data(std::span<const std::uint8_t> bytes);

  const types::DocumentId& id() const noexcept { return id_; }
  const CrdtDocument& crdt() const noexcept { return crdt_.get(); }
  CrdtDocument& as_crdt_mut() { return crdt_.make_mut(); }
  types::DocumentId into_id() && { return std::move(id_); }
  CrdtDocument into_crdt() && { return std::move(crdt_).take(); }
  std::pair<types::DocumentId, CrdtDocument> into_id_and_crdt() && {
    return {std::move(id_), std::move(crdt_).take()};
  }
  // Whether another store document shares this one's CRDT state.
  bool shares_crdt() const noexcept { return !crdt_.is_unique(); }

  // ---- Reads ----
  // The typed value at `path`; nothing where the path leads nowhere or does not parse.
  std::optional<types::Value> get_value(std::string_view path) const;
  // The value at `path` in the form `path_type` asks for; an error only from a walk into `_id`.
  std::expected<std::optional<types::Value>, crdt::Error> get_with_path_type(std::string_view path,
                                                                             PathType path_type) const;
  // The same without keeping the decoded document.
  std::expected<std::optional<types::Value>, crdt::Error> get_with_path_type_transient(std::string_view path,
                                                                                       PathType path_type) const;
  boost::json::value to_untyped_json_value() const;
  // The whole document as one untyped object with "_id" set to the id (null when the root is
  // not an object), without keeping the decoded document.
  types::Value to_untyped_value_with_id_transient() const;
  crdt::indexes::IndexExtraction extract_indexes(std::vector<zql_shared::IndexPath> definitions) const;
  // The sorted path texts of the keys this state changed that `other` has not seen.
  std::expected<std::vector<std::string>, crdt::Error> updated_keys_between_docs(const Document& other) const;
  std::expected<bool, crdt::Error> is_tombstone() const { return crdt().is_tombstone(); }

  // ---- Writes (copy on write) ----
  std::expected<void, Error> update_at(std::string_view path, types::Value value);
  std::expected<void, Error> remove(std::string_view path);
  std::expected<void, Error> increment_pn_counter(std::string_view path, double amount);
  // Merges the other document's state into this one; whether this one changed.
  std::expected<bool, crdt::Error> merge(const Document& other);

  // ---- Encoding ----
  // The stored-row bytes of the current state (archived member for V6 when asked).
  std::expected<std::vector<std::uint8_t>, Error> serialize_latest_version_state(bool archive_format) const;

  std::string debug() const;

 private:
  template <bool Transient>
  std::expected<std::optional<types::Value>, crdt::Error> read_with_path_type(std::string_view path,
                                                                              PathType path_type) const;

  types::DocumentId id_;
  detail::SharedCrdt crdt_;
};

// Refusal reasons of writes that touch `_id`.
inline constexpr std::string_view kUpdateIdReason =
    "Attempting to update the `_id` key is an error. You cannot update a document's ID.";
inline constexpr std::string_view kRemoveIdReason =
    "Attempting to remove the `_id` key is an error. You cannot remove a document's ID.";
inline constexpr std::string_view kIncrementIdReason =
    "Attempting to increment the `_id` key is an error. You cannot update a document's ID.";

// The text of one changed path: a key of letters, digits and '_' not starting with a digit is
// written plainly (after a full stop unless it comes first); any other key as ["<JSON string>"].
std::string render_key_path(std::span<const std::string> keys);

}  // namespace zelto::store::document
