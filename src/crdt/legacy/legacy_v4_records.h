#pragma once
// CBOR record forms of the v4 representation (legacy_v4_repr.h).
//
// Every record is a map with one-character text keys, written in a fixed order with the empty
// or absent optional parts left out (definite length). Readers take definite or indefinite
// maps (tags in front skipped), keys in any order, a key also as the unsigned position of its
// field; keys naming no field are skipped with their values, keys of another kind (negative
// integers, byte strings, arrays, maps) are refused; a repeated key is "duplicate field", a
// missing required one "missing field"; optional value parts may be null.
//
//   MapEntry   {"d": dots, "t": removal dots, "v": value}      all optional
//   Vertex     {"i": dot, "d": dots, "v": value}                "i" required
//   RgaDiff    {"s": unsigned (written when not 0), "v": vertex}
//   ReprDiff   {"d": dot, "v": type, "p", "c", "o", "a", "A"}   "d" and "v" required
//   Repr       {"d", "v", "p", "c", "o", "a", "A"}              read only; text keys only; a
//              second variant of one type is refused ("duplicated field: <key>")
//   ReprType   "p" "c" "O" "a" "A" "t"; also read as its position or as {"<text>": null}
//
//   Metadata   {"s": actor id, "v": summary}                    both required; read only
//
// Representations are only read (legacy documents are migrated, never written); diffs are read
// from and written for peers of that generation.
//
// The JSON forms carry the same records, written compact. JSON readers also take the array form
// of a record with its fields in order (a required field missing from the end is "invalid
// length"), except for Repr, which is a map only; ReprType has no position form in JSON. A null
// type ("v") of a Repr counts as absent in both forms.
#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/codec.h"
#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/legacy/legacy_v4_repr.h"

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt::v4 {

namespace legacy_detail {
// The map form of a record: keys as text or as the field's position; keys naming no field are
// skipped with their values; keys of another kind are refused; a repeated key is "duplicate
// field", a missing required one (bit i of `required` for field i) "missing field". Anything
// but a map is refused, expecting `expecting`. `field(i, head)` reads field i from its value's
// head.
using FieldReader = std::function<std::expected<void, cbor::Error>(std::size_t, const cbor::Item&)>;
std::expected<void, cbor::Error> read_record(cbor::Reader& r, const cbor::Item& head, std::string_view expecting,
                                             std::span<const std::string_view> keys, std::uint32_t required,
                                             const FieldReader& field);
}  // namespace legacy_detail

// Touched fails with "the enum variant ReprType::Touched cannot be serialized".
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, ReprType t);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const ReprDiff& d);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const MapEntry<ReprDiff>& e);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Vertex<ReprDiff>& v);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const RgaDiff<ReprDiff>& d);

// Each reader continues the item whose head the reader just returned.
std::expected<ReprType, cbor::Error> read_repr_type(cbor::Reader& r, const cbor::Item& head);
std::expected<ReprDiff, cbor::Error> read_repr_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<MapEntry<ReprDiff>, cbor::Error> read_diff_map_entry(cbor::Reader& r, const cbor::Item& head);
std::expected<RgaDiff<ReprDiff>, cbor::Error> read_rga_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<Repr, cbor::Error> read_repr(cbor::Reader& r, const cbor::Item& head);
std::expected<MapEntry<Repr>, cbor::Error> read_doc_map_entry(cbor::Reader& r, const cbor::Item& head);

std::expected<Metadata, cbor::Error> read_metadata(cbor::Reader& r, const cbor::Item& head);

// ---- JSON ----
std::expected<void, cbor::Error> append_json(std::string& out, ReprType t);
std::expected<void, cbor::Error> append_json(std::string& out, const ReprDiff& d);
std::expected<void, cbor::Error> append_json(std::string& out, const MapEntry<ReprDiff>& e);
std::expected<void, cbor::Error> append_json(std::string& out, const Vertex<ReprDiff>& v);
std::expected<void, cbor::Error> append_json(std::string& out, const RgaDiff<ReprDiff>& d);

std::expected<ReprType, cbor::Error> read_repr_type_json(const types::JsonItem& j);
std::expected<ReprDiff, cbor::Error> read_repr_diff_json(const types::JsonItem& j);
std::expected<MapEntry<ReprDiff>, cbor::Error> read_diff_map_entry_json(const types::JsonItem& j);
std::expected<RgaDiff<ReprDiff>, cbor::Error> read_rga_diff_json(const types::JsonItem& j);
std::expected<Repr, cbor::Error> read_repr_json(const types::JsonItem& j);
std::expected<MapEntry<Repr>, cbor::Error> read_doc_map_entry_json(const types::JsonItem& j);
std::expected<Metadata, cbor::Error> read_metadata_json(const types::JsonItem& j);

// Whole items (nothing may follow).
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const MapEntry<ReprDiff>& e);
std::expected<MapEntry<ReprDiff>, cbor::Error> diff_map_entry_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<MapEntry<Repr>, cbor::Error> doc_map_entry_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<std::string, cbor::Error> to_json_string(const MapEntry<ReprDiff>& e);
std::expected<MapEntry<ReprDiff>, cbor::Error> diff_map_entry_from_json(std::string_view text);
std::expected<MapEntry<Repr>, cbor::Error> doc_map_entry_from_json(std::string_view text);

}  // namespace zelto::crdt::v4
