#pragma once
// Single fields of slim records read where they lie, without decoding the rest: the summary,
// actor and tombstone state of a slim document record, the reference summary of a slim diff.
// Stored documents answer these for every document that replication and the collections look
// at, so they must not pay for decoding the whole body.
//
// The record is indexed once with the zero-copy CBOR reader (ucbor::Atom, which also checks
// that the bytes are one well-formed item); members are then found by key, and only the
// member asked for is decoded. Summaries of records as the writers make them are read straight
// from the bytes instead (slim_direct.h), with the same results. Members are found the way the full readers find them: by text
// key or by the field's position as an unsigned key, tags in front of any item skipped,
// definite or indefinite maps; a field that occurs twice is refused like a full decode refuses
// it. A key of the record itself that is neither text nor a position is refused, as the full
// readers refuse it; keys of other types in the members' own maps are passed over, as their
// full readers pass over them. Bytes after the record and members not asked for are not looked
// at: these readers answer for records that were stored or checked whole, they are not
// validators.
//
// A document record without "a", "v" or "r" is InvalidEvalCbor; every other failure is
// InvalidCbor (the CBOR reader's error as its cause when a member's own reader refused it).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/causal/actor_id.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "ucbor/ucbor.h"

namespace zelto::crdt {

// The summary ("v") of a slim document record.
std::expected<Summary, Error> v5_document_slim_cbor_summary(std::span<const std::uint8_t> bytes);
// The actor id ("a") of a slim document record.
std::expected<ActorId, Error> v5_document_slim_cbor_actor(std::span<const std::uint8_t> bytes);
// Whether a slim document record is of a deleted document: its root entry ("r") is a pure
// tombstone (no value, a non-empty tombstone and no dots), or one of its removals is newer than
// every dot it keeps live (v5::document::Document::is_tombstone).
std::expected<bool, Error> v5_document_slim_cbor_is_tombstone(std::span<const std::uint8_t> bytes);
// Both of the two above from one pass over a record as the writers make it, with the values each
// gives; none for any other record, which is then to be asked each apart.
std::optional<std::pair<bool, Summary>> v5_document_slim_cbor_deleted_and_summary(std::span<const std::uint8_t> bytes);
// The reference summary ("r") of a slim diff record; empty when absent (a complete diff).
std::expected<Summary, Error> v5_diff_slim_cbor_reference_summary(std::span<const std::uint8_t> bytes);

namespace slim_cbor {

// Indexes one record with the zero-copy reader and checks the types of its keys. The entries
// live in the caller's vector, which the returned atom borrows.
std::expected<ucbor::Atom, Error> parse(std::span<const std::uint8_t> bytes, std::vector<ucbor::PartLink>& entries);

// The value of a record map's member named `key` or numbered `position`; none when absent.
// Fails when `record` is not a map, or when the field occurs twice.
std::expected<std::optional<ucbor::Atom>, Error> record_member(const ucbor::Atom& record, std::string_view key,
                                                              std::uint64_t position);
// The same, with an absent member refused as "missing field".
std::expected<ucbor::Atom, Error> required_member(const ucbor::Atom& record, std::string_view key,
                                                  std::uint64_t position);

bool is_null(const ucbor::Atom& a);
// Whether an array has at least one element; false for any other item.
bool is_non_empty_array(const ucbor::Atom& a);

// The record of one item decoded in place with the CBOR reader (nesting limit 128, nothing
// after the item looked at).
std::expected<Summary, Error> read_summary_at(const ucbor::Atom& a);
std::expected<ActorId, Error> read_actor_at(const ucbor::Atom& a);

// Whether a slim map entry record is a pure tombstone (see v5_document_slim_cbor_is_tombstone).
// A tombstone whose parts hold no dots counts as none, as the full reader drops it.
std::expected<bool, Error> entry_is_pure_tombstone(const ucbor::Atom& entry);
// Whether the slim root entry of a document record is that of a deleted document (see
// v5_document_slim_cbor_is_tombstone). Only the dot sets are decoded, and only when the entry
// has both live dots and a tombstone.
std::expected<bool, Error> root_reads_deleted(const ucbor::Atom& entry);

}  // namespace slim_cbor

}  // namespace zelto::crdt
