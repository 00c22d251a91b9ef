#pragma once
// The record encodings a diff member can hold, seen from the versioned diff: slim and large v5
// diff records (CBOR or JSON), archived diffs and archived complete diffs, and the legacy diff
// record. Every function reports its failure as the CRDT error the diff layer hands on: reading
// failures as DeserializationError holding the envelope error, writing failures as
// SerializationError. None of them ends the process, whatever the bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_v3_document.h"
#include "crdt/causal/summary.h"
#include "crdt/document/v5_document.h"
#include "tlv/envelope.h"

namespace zelto::crdt::document::diff_codecs {

// Error wrapping shared by the diff code.
Error read_error(cbor::Error e, tlv::TypeTag format);
Error write_error(cbor::Error e);
Error message_error(std::string text);

// Record bytes as text (JSON members).
std::string_view as_text(std::span<const std::uint8_t> b);
// Records are read from CBOR and JSON members only; anything else is a DeserializationError.
std::expected<void, Error> require_record_format(const tlv::TLV& t);

// ---- Slim v5 diff records (members 76 and 77), by the member's primary encoding -------------
std::expected<v5::document::DocumentDiff, Error> read_slim(const tlv::TLV& member);
std::expected<std::vector<std::uint8_t>, Error> write_slim_cbor(const v5::document::DocumentDiff& d);
// Single fields read without decoding the rest of a CBOR record (a JSON record is decoded).
std::expected<Summary, Error> slim_version(const tlv::TLV& member);
std::expected<Summary, Error> slim_reference_version(const tlv::TLV& member);
std::expected<bool, Error> slim_is_complete(const tlv::TLV& member);

// ---- Large v5 diff records (single TLVs 71 and 72) ------------------------------------------
// The root entry is converted from its large form (a root entry without value stays as it is).
std::expected<v5::document::DocumentDiff, Error> read_large(const tlv::TLV& tlv);
std::expected<std::vector<std::uint8_t>, Error> write_large_cbor(const v5::document::DocumentDiff& d);

// ---- Archived diffs (member 103) ------------------------------------------------------------
// Full check of an archive from outside: every offset, length and count inside the bytes, and
// every record in it readable. Only archives that passed it are read with the functions below.
std::expected<void, Error> validate_arkv(std::span<const std::uint8_t> archive);
std::expected<v5::document::DocumentDiff, Error> read_arkv(std::span<const std::uint8_t> archive);
std::expected<std::vector<std::uint8_t>, Error> write_arkv(const v5::document::DocumentDiff& d);
std::expected<Summary, Error> arkv_version(std::span<const std::uint8_t> archive);
std::expected<Summary, Error> arkv_reference_version(std::span<const std::uint8_t> archive);
std::expected<bool, Error> arkv_is_complete(std::span<const std::uint8_t> archive);

// ---- Archived complete diffs (member 104): a whole v5 document archive ----------------------
std::expected<void, Error> validate_full_arkv(std::span<const std::uint8_t> archive);
std::expected<v5::document::FullDocumentDiff, Error> read_full_arkv(std::span<const std::uint8_t> archive);
std::expected<std::vector<std::uint8_t>, Error> write_full_arkv(const v5::document::FullDocumentDiff& d);
std::expected<Summary, Error> full_arkv_summary(std::span<const std::uint8_t> archive);
// The archived pair (actor id, nested complete-diff archive) that a stored document member of
// kind ArkvWithActor holds.
std::expected<std::vector<std::uint8_t>, Error> write_arkv_with_actor(const ActorId& actor,
                                                                      std::span<const std::uint8_t> nested);

// ---- Legacy diff record (single TLVs 52 and 53) ---------------------------------------------
std::expected<v3::document::DocumentDiff, Error> read_legacy(const tlv::TLV& tlv);
std::expected<std::vector<std::uint8_t>, Error> write_legacy_cbor(const v3::document::DocumentDiff& d);

}  // namespace zelto::crdt::document::diff_codecs
