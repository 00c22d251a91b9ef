#pragma once
// How deeply a document may nest: one rule for every write, whatever road the document came by
// (statements, their arguments, the older document calls, received diffs).
//
// A stored document is a slim CBOR record read back with a nesting budget of 127 levels (the
// TLV payload reader's). The record spends four levels on every map of the body (the typed
// value, the map record, its entries, the entry) and, around them, the record itself, the root
// entry and the innermost value's register record with its dot. Thirty levels of objects and
// arrays fill that budget to 125 at most, with every kind of value and tombstones included;
// thirty-one maps no longer read back. Diffs of a document nest as the document does, and a
// query result that shows the body is well inside the value reader's own 127 levels.
#include <cstddef>
#include <expected>

#include "crdt/archived/archived_crdt.h"
#include "crdt/document/v5_document.h"
#include "crdt/error.h"
#include "types/value/value.h"

namespace zelto::crdt::document {

// The body counts one level, and so does every object and array below it.
inline constexpr std::size_t kMaxDocumentDepth = 30;

// Objects and arrays nested in the value, itself included: 0 for a scalar, 1 for {} or [1].
std::size_t value_depth(const types::Value& value);

// The levels of the document's body as a plain value shows them: a map one more than its
// deepest entry, a register its value's depth, an attachment its handle object with metadata
// (2), counters and sets the depth of their typed values. 0 without a body.
std::size_t body_depth(const v5::document::Document& doc);

// The levels of one value of the body (a map one more than its deepest entry).
std::size_t embedded_depth(const EmbeddedCrdt& value);
// The levels of a stored value read in place, counted as body_depth counts the decoded one (a map
// of the body one more than its deepest entry).
std::size_t archived_value_depth(const types::ArchivedValue& value);
std::size_t archived_embedded_depth(const ArchivedEmbeddedCrdt& value);

// SerializationError naming the limit when the body nests deeper than kMaxDocumentDepth.
std::expected<void, Error> check_depth(const v5::document::Document& doc);

}  // namespace zelto::crdt::document
