#pragma once
// The slim document and diff records decoded straight from their bytes: the CBOR heads are read
// where they lie and the values are built in place, with no reader item per field.
//
// Only what these readers can settle whole is taken: the shapes the writers produce (definite
// lengths, one-letter text keys, each field once, no tags, byte-string actor ids, valid UTF-8,
// finite floats, map, register and counter values, nesting well within the reader's budget),
// filling the bytes exactly. Anything else, every fault included, gives false and is left to
// the item-wise readers of v5_records.h, which alone give the errors; what both roads take they
// decode to the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "cbor/error.h"
#include "crdt/causal/summary.h"
#include "crdt/document/v5_document.h"

namespace zelto::crdt::slim_direct {

// false: not decoded here; `out` is then unspecified and is to be read the item-wise way.
bool read_document(std::span<const std::uint8_t> bytes, v5::document::Document& out);
bool read_document_diff(std::span<const std::uint8_t> bytes, v5::document::DocumentDiff& out);

// The summary under the one-letter key `field` of a slim record, as the single-field readers of
// slim_cbor.h find it: the record only has to be well-formed, which the other members are
// checked for without being decoded, and bytes after it are not looked at. `found` says whether
// the record has the field. false: left to those readers, `out` unspecified.
bool read_record_summary(std::span<const std::uint8_t> bytes, char field, Summary& out, bool& found);

// Whether the root entry ("r") of a slim document record reads as deleted, as
// slim_cbor::root_reads_deleted tells it, under the same conditions as read_record_summary; the
// root's value is only passed over. false: left to that reader (the record has no root, or is in
// a form this road does not take), `deleted` unspecified.
bool read_record_root_deleted(std::span<const std::uint8_t> bytes, bool& deleted);

// Both of the above in one pass over the record, for a reader that asks both: true only where
// each of them takes the record, and then with the values each gives. false: ask them apart,
// `deleted` and `summary` unspecified (`summary` is to be given empty).
bool read_record_root_deleted_and_summary(std::span<const std::uint8_t> bytes, bool& deleted, Summary& summary);

// A summary record at the start of `bytes`, nothing after it looked at: the bytes it took, or
// none when it is left to read_summary.
std::optional<std::size_t> read_summary_prefix(std::span<const std::uint8_t> bytes, Summary& out);

// The actor of a document record whose first member it is, as the writer of slim records puts
// it; none otherwise. Nothing after it is looked at: for records this system has just written.
std::optional<ActorId> leading_actor(std::span<const std::uint8_t> bytes);

// Whether a slim record may hold an attachment value: false only where the bytes the writer
// gives every one, {"a": ...}, occur nowhere in it.
bool may_hold_attachment(std::span<const std::uint8_t> bytes);

// A document record read in part: the actor, the summary, the root's own parts and the entries
// of the root map under the names in `names` (each kind of each name) decoded into `out`, every
// other entry of the root map passed over and kept in `kept` as its bytes (key and entry) in
// record order. Taken only where the record is in the shape the writer of slim records gives a
// document whose root holds a map: the three members in its order, the root's members in its
// order, the map's entries strictly in its order. false: read the whole record, `out` and `kept`
// unspecified. A root map `out` holds already is reused, emptied, with its storage.
struct KeptEntry {
  std::string_view key;
  CrdtType type = CrdtType::Register;
  std::span<const std::uint8_t> bytes;
};
// Room for the entries of a document of an application's size without a heap block.
using KeptEntries = boost::container::small_vector<KeptEntry, 24>;
bool read_document_in_part(std::span<const std::uint8_t> bytes, std::span<const std::string_view> names,
                           v5::document::Document& out, KeptEntries& kept);

// The record of `doc`, whose root holds a map, with the kept entries of read_document_in_part
// placed among its own in the map's order: the bytes the writer of slim records gives the whole
// document. `doc`'s map holds none of the kept entries' keys and kinds.
std::expected<void, cbor::Error> write_document_in_part(std::vector<std::uint8_t>& out,
                                                        const v5::document::Document& doc,
                                                        std::span<const KeptEntry> kept);

}  // namespace zelto::crdt::slim_direct
