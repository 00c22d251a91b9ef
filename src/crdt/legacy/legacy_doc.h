#pragma once
// Entry points for documents and diffs of the older generations (versions 3 and 4):
//
//  - reading a stored legacy document record (CBOR or JSON; one record serves both versions)
//    and converting it into the current in-memory document. Version 3 first has its replicated
//    arrays rewritten into registers; both then convert their root entry into the current map
//    entry. The caller wraps the result at version 6: nothing is ever written back at 3 or 4;
//  - reading and writing the legacy diff record for peers still on that generation, producing
//    such a diff from a current document (legacy_diff) and turning a received one into a
//    current diff (diff_from_legacy).
//
// Readers fail with the record reader's error (cbor::Error, also for JSON); the callers report
// it as a decoding error. Conversions fail with the CRDT Error. No input ends the process.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_v3_document.h"
#include "crdt/causal/summary.h"
#include "crdt/document/v5_document.h"

namespace zelto::cbor {
class Writer;
}

namespace zelto::crdt::legacy {

// ---- Stored legacy documents ----------------------------------------------------------------

// One whole record, nothing after it.
std::expected<v3::document::Document, cbor::Error> document_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<v3::document::Document, cbor::Error> document_from_json(std::string_view text);
std::expected<v3::document::Document, cbor::Error> document_from_json(std::span<const std::uint8_t> bytes);

// Version 4 (or version 3 after its migration) into the current document: actor and summary of
// the record's metadata, the converted root entry, no version set. InvalidRepr for a root that
// is neither a map nor a register, or holds a replicated array.
std::expected<v5::document::Document, Error> v5_document_from_v4(v3::document::Document&& doc);
// Version 3: migrates the arrays first (InvalidRegisterValue for an array holding an
// attachment), then as version 4.
std::expected<v5::document::Document, Error> v5_document_from_v3(v3::document::Document&& doc);

// ---- Legacy diffs ---------------------------------------------------------------------------

// Writers fail only on a value type that has no record (ReprType::Touched) or an empty actor id.
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const v3::document::DocumentDiff& d);
std::expected<std::vector<std::uint8_t>, cbor::Error> diff_to_cbor(const v3::document::DocumentDiff& d);
std::expected<void, cbor::Error> append_json(std::string& out, const v3::document::DocumentDiff& d);
std::expected<std::string, cbor::Error> diff_to_json(const v3::document::DocumentDiff& d);

std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_json(std::string_view text);
std::expected<v3::document::DocumentDiff, cbor::Error> diff_from_json(std::span<const std::uint8_t> bytes);

// A received legacy diff as a current diff: the root entry converted (InvalidRepr for a root
// that is neither map nor register, or that carries array changes), the two summaries kept, the
// completeness flag dropped.
std::expected<v5::document::DocumentDiff, Error> diff_from_legacy(v3::document::DocumentDiff&& d);

}  // namespace zelto::crdt::legacy

namespace zelto::crdt::v5::document {

// The diff of `doc` for a peer of the older generation that has seen `from`: the root entry's
// full-copy diff converted into the older root diff (none when `from` covers the root), copies
// of both summaries, and the completeness flag set exactly when `from` is empty. Fails with
// UnsupportedDiffTargetVersion(V4) when the root or anything to send holds a kind the older
// generation lacks (settable counter, set).
std::expected<v3::document::DocumentDiff, Error> legacy_diff(const Document& doc, const Summary& from);

// The current diff of a received legacy diff (legacy::diff_from_legacy).
std::expected<DocumentDiff, Error> try_from(v3::document::DocumentDiff&& d);

}  // namespace zelto::crdt::v5::document
