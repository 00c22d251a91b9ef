#pragma once
// The record encodings a stored document member can hold, seen from the versioned document:
// slim records (CBOR or JSON), archives, large records and the legacy records. Each function
// reports failures as the CRDT error the document layer hands on.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crdt/archived/archived_document.h"
#include "crdt/document/document.h"
#include "crdt/error.h"
#include "crdt/document/v5_document.h"
#include "crdt/document/version.h"
#include "tlv/envelope.h"

namespace zelto::crdt::document::codecs {

// The slim record of a member, by its primary encoding (9 CBOR, 8 JSON).
std::expected<v5::document::Document, Error> read_slim(const tlv::TLV& member);
std::expected<std::vector<std::uint8_t>, Error> write_slim_cbor(const v5::document::Document& doc);
// The same record appended to `out`; on failure `out` is as it was.
std::expected<void, Error> append_slim_cbor(const v5::document::Document& doc, std::vector<std::uint8_t>& out);

// The slim CBOR record of an archived member (Arkv or ArkvWithActor) written straight from the
// archive, without decoding it: the bytes append_slim_cbor gives for the decoded document. False,
// with `out` as it was, when the archive holds what this road leaves to the decoded document
// (counters, settable counters, sets, attachments, a value no reader takes back, a set, summary
// or map out of order, an actor id the writers refuse, a body nested past the limit): the caller
// decodes the document then, which also reports whatever error there is.
bool append_slim_cbor_from_archive(const DocTLVMarker& member, std::vector<std::uint8_t>& out);

// Archived documents: the archive bytes (type tag 10) as written by write_arkv.
std::expected<v5::document::Document, Error> read_arkv(std::span<const std::uint8_t> archive);
std::expected<std::vector<std::uint8_t>, Error> write_arkv(const v5::document::Document& doc);
// The (actor, nested complete-diff archive) pair: the nested document with the pair's actor.
std::expected<v5::document::Document, Error> read_arkv_with_actor(std::span<const std::uint8_t> archive);
// The pair itself: the actor and an owned copy of the nested complete-diff archive.
std::expected<std::pair<ActorId, std::vector<std::uint8_t>>, Error> read_actor_pair(std::span<const std::uint8_t> archive);

// Single-TLV forms decoded at once: the large record (versions 5 and 6) and the legacy records
// (versions 3 and 4), by the TLV's primary encoding.
std::expected<v5::document::Document, Error> read_large(const tlv::TLV& tlv);
std::expected<v5::document::Document, Error> read_legacy(const tlv::TLV& tlv, CRDTVersion version);

// Metadata read from a stored member without decoding the whole document.
std::expected<Summary, Error> member_summary(const DocTLVMarker& member);
std::expected<ActorId, Error> member_actor(const DocTLVMarker& member);
std::expected<bool, Error> member_is_tombstone(const DocTLVMarker& member);
// member_is_tombstone, and `summary` set to member_summary's value where the same pass over the
// member reads it too (a slim CBOR member as the writers make it); left empty otherwise.
std::expected<bool, Error> member_is_tombstone_reading_summary(const DocTLVMarker& member,
                                                               std::optional<Summary>& summary);

// The archived document of an archived member (Arkv, or the nested archive of ArkvWithActor),
// opened without a validating walk.
std::expected<v5::document::ArchivedDocument, Error> archived_root(const DocTLVMarker& member);

}  // namespace zelto::crdt::document::codecs
