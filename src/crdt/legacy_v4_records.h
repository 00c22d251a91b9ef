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
// Representations are only read (legacy documents are migrated, never written); diffs are read
// from and written for peers of that generation.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cbor/codec.h"
#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/legacy_v4_repr.h"

namespace zelto::crdt::v4 {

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

// Whole items (nothing may follow).
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const MapEntry<ReprDiff>& e);
std::expected<MapEntry<ReprDiff>, cbor::Error> diff_map_entry_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<MapEntry<Repr>, cbor::Error> doc_map_entry_from_cbor(std::span<const std::uint8_t> bytes);

}  // namespace zelto::crdt::v4
