#pragma once
// Record forms of the current document and its diff, in CBOR and JSON.
//
// Slim forms (what stored slim members and slim diffs carry), one-letter keys, map entries in
// the compact forms of map_records.h:
//
//   Document      {"a": actor id, "v": summary, "r": root entry}             all required
//   DocumentDiff  {"v": summary, "r": reference summary, "d": root entry, "t": CrdtType code}
//                 "v" required; "r" written only when it holds an actor, "d" only when present,
//                 "t" only for a root without a value that keeps a type other than map (the entry
//                 record cannot say it; a root read without "t" keeps map)
//
// Large forms (older stored documents, the simple diff encoding), descriptive keys:
//
//   large Document      {"actor_id": actor id, "summary": summary, "root": large entry}  read only
//   large DocumentDiff  {"v", "r", "d", "t"} as the slim diff, "d" a large entry
//   large entry         {"d": [dot...], "t": tombstone, "v": typed value}   each only when present
//   large tombstone     {"add_wins": {"dots": [dot...], "tombstone": summary} | null,
//                        "remove_wins": [dot...] | null}                     both always written
//   large typed value   {"Map" | "Counter" | "Register" | "Attachment" | "StCounter" | "Set": content}
//   large map           {"values": {{"name": key, "kind": type name}: large entry, ...}}
//
// Writers emit definite-length maps with the keys in the order above and leave absent optional
// members out. Readers take definite or indefinite maps (tags in front skipped), keys in any
// order, in CBOR also a field's position as an unsigned key; unknown keys are skipped with
// their values, keys of any other CBOR type refused; a repeated field is "duplicate field", a
// missing required one "missing field". JSON readers also take an array of the fields in order.
// Nothing may follow a whole record (JSON: whitespace only); nesting is limited to 128 levels.
//
// JSON object keys are texts, so a large map can be written to JSON only when it is empty: the
// large diff's JSON writer fails with "key must be a string" at the first entry of a non-empty
// large map. The large form travels as CBOR.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/map/map_generations.h"
#include "crdt/document/v5_document.h"

namespace zelto::cbor {
class Reader;
class Writer;
struct Item;
}  // namespace zelto::cbor

namespace zelto::types {
struct JsonItem;
}

// ---- Slim records -------------------------------------------------------------------------------

namespace zelto::crdt::v5::document {

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Document& d);
// A document record's map up to its root entry, which the caller writes next.
std::expected<void, cbor::Error> write_head(cbor::Writer& w, const ActorId& actor, const Summary& summary);
std::expected<void, cbor::Error> append_json(std::string& out, const Document& d);
// Readers of the rest of the item whose head the reader just returned. A document read from a
// record has no crdt_version; a root entry without a value keeps the type map.
std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head);
std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j);

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiff& d);
std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiff& d);
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j);

// Whole records: one CBOR item filling the bytes, or one JSON text.
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const Document& d);
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const DocumentDiff& d);
std::expected<std::string, cbor::Error> to_json_string(const Document& d);
std::expected<std::string, cbor::Error> to_json_string(const DocumentDiff& d);
std::expected<Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<Document, cbor::Error> document_from_json(std::string_view text);
std::expected<DocumentDiff, cbor::Error> document_diff_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<DocumentDiff, cbor::Error> document_diff_from_json(std::string_view text);

// Debug texts are the data model's own (v5_document.h).

}  // namespace zelto::crdt::v5::document

// ---- Large map records --------------------------------------------------------------------------

namespace zelto::crdt::v5::awrwmap {

// The large shapes and their borrowed views (map_generations.h).
using CrdtType = crdt::CrdtType;
using MapKey = crdt::large::MapKey;
using AddWinsTombstone = crdt::large::AddWinsTombstone;
using Tombstone = crdt::large::Tombstone;
using AWRWMap = crdt::large::AWRWMap;
using AWRWMapEntry = crdt::large::AWRWMapEntry;
using EmbeddedCrdt = crdt::large::EmbeddedCrdt;
using MapKeyRef = crdt::large::MapKeyRef;
using AddWinsTombstoneRef = crdt::large::AddWinsTombstoneRef;
using TombstoneRef = crdt::large::TombstoneRef;
using AWRWMapRef = crdt::large::AWRWMapRef;
using AWRWMapEntryRef = crdt::large::AWRWMapEntryRef;
using EmbeddedCrdtRef = crdt::large::EmbeddedCrdtRef;

// Writers of the large entry (and everything below it) from its borrowed view.
std::expected<void, cbor::Error> write_large_entry_cbor(cbor::Writer& w, const AWRWMapEntryRef& e);
std::expected<void, cbor::Error> append_large_entry_json(std::string& out, const AWRWMapEntryRef& e);

// Readers of the large records.
std::expected<AWRWMapEntry, cbor::Error> read_large_entry(cbor::Reader& r, const cbor::Item& head);
std::expected<AWRWMapEntry, cbor::Error> read_large_entry_json(const types::JsonItem& j);
std::expected<EmbeddedCrdt, cbor::Error> read_large_embedded(cbor::Reader& r, const cbor::Item& head);
std::expected<EmbeddedCrdt, cbor::Error> read_large_embedded_json(const types::JsonItem& j);
// The kind of a large map key: its name as a text, its position as an unsigned integer (CBOR),
// or a one-entry map naming it with a null value.
std::expected<CrdtType, cbor::Error> read_large_crdt_type(cbor::Reader& r, const cbor::Item& head);
std::expected<CrdtType, cbor::Error> read_large_crdt_type_json(const types::JsonItem& j);

}  // namespace zelto::crdt::v5::awrwmap

// ---- Large documents and diffs ------------------------------------------------------------------

namespace zelto::crdt::v5::large_document {

struct Document {
  ActorId actor_id;
  Summary summary;
  awrwmap::AWRWMapEntry root;
  friend bool operator==(const Document&, const Document&) = default;
};

// A diff read from the large form; the diff encodings turn it into a current diff with
// from_large_entry (map_generations.h), the root's kind being `root_type`, or the map when the
// record names none ("t", as in the slim diff: only a root without a value that keeps another type).
struct DocumentDiff {
  Summary version;
  Summary reference_version;
  std::optional<awrwmap::AWRWMapEntry> diff;
  std::optional<CrdtType> root_type;
  friend bool operator==(const DocumentDiff&, const DocumentDiff&) = default;
};

// The large view of a current diff: references only, valid while the diff lives.
struct DocumentDiffRef {
  const Summary* version = nullptr;
  const Summary* reference_version = nullptr;
  std::optional<awrwmap::AWRWMapEntryRef> diff;
  std::optional<CrdtType> root_type;

  static DocumentDiffRef from(const v5::document::DocumentDiff& d);
};

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiffRef& d);
std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiffRef& d);
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const DocumentDiffRef& d);
std::expected<std::string, cbor::Error> to_json_string(const DocumentDiffRef& d);

std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head);
std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j);
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j);

std::expected<Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<Document, cbor::Error> document_from_json(std::string_view text);
std::expected<DocumentDiff, cbor::Error> document_diff_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<DocumentDiff, cbor::Error> document_diff_from_json(std::string_view text);

}  // namespace zelto::crdt::v5::large_document

namespace zelto::crdt::v5::document {

// The current document of a large document record: actor and summary as they are, the root
// converted with the root's kind being the map; no crdt_version.
Document from_large_document(large_document::Document&& d);

}  // namespace zelto::crdt::v5::document
