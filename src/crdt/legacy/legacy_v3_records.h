#pragma once
// CBOR and JSON record forms of the oldest generations' document and diff.
//
//   Document      {"m": Metadata, "r": MapEntry<Repr>}                 both required; read only
//   DocumentDiff  {"v": summary, "r": reference summary, "c": bool, "d": MapEntry<ReprDiff>}
//                 "v" and "c" required; "r" left out when empty; "d" left out when absent
//
// The rules of legacy_v4_records.h apply: definite maps when written, keys in the listed order;
// readers take definite or indefinite maps, keys in any order or as their position, skip unknown
// keys, refuse keys of another kind, repeated and missing required fields; JSON readers also
// take the array form ("struct Document with 2 elements", "struct DocumentDiff with 4
// elements"), CBOR readers refuse arrays.
#include <expected>
#include <string>

#include "cbor/error.h"
#include "crdt/legacy/legacy_v3_document.h"

namespace zelto::cbor {
class Reader;
class Writer;
struct Item;
}  // namespace zelto::cbor

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt::v3::document {

// Each reader continues the item whose head the reader just returned.
std::expected<Document, cbor::Error> read_document(cbor::Reader& r, const cbor::Item& head);
std::expected<DocumentDiff, cbor::Error> read_document_diff(cbor::Reader& r, const cbor::Item& head);
std::expected<Document, cbor::Error> read_document_json(const types::JsonItem& j);
std::expected<DocumentDiff, cbor::Error> read_document_diff_json(const types::JsonItem& j);

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const DocumentDiff& d);
std::expected<void, cbor::Error> append_json(std::string& out, const DocumentDiff& d);

}  // namespace zelto::crdt::v3::document
