#pragma once
// The in-memory form of a current-generation document and of its diff. Versions 5 and 6 share
// this form; the version only changes which actor ids stamp a write and how removals behave.
//
// The operations that change a document (building from a value, writing at a path, removing,
// deleting, folding in a diff, producing diffs) are declared below the data model.
//
// Every local change becomes one typed operation on the root entry first:
//
//   Value / ZQL mutators / removal  ->  EmbeddedOp or EntryRemove  ->  update()
//
// update() stamps it with the next counter of the document's actor (hybrid-logical-clock time
// unless the summary counts logically) and raises the summary for every actor the write used.
//
// Typed objects: an object holding the marker key "_zelto_internal_type_jkb12973t4b" with a type
// code and "_value" with the content stands for a typed CRDT value when a value is turned into
// operations (0 counter increment, 1 register, 2 attachment, 3 legacy array register, 4 map;
// settable counters, sets and unknown codes are refused).
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"
#include "crdt/causal/actor_id.h"
#include "crdt/error.h"
#include "crdt/map/map_entry.h"
#include "crdt/map/map_ops.h"
#include "crdt/read/path.h"
#include "crdt/causal/summary.h"
#include "crdt/document/version.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/mutators.h"

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt::v5::document {

struct DocumentDiff;

struct Document {
  // The writer identity that stamps local changes.
  ActorId actor_id;
  // A keyless entry holding the body: normally a map, a register only through replicated or
  // migrated data, or absent (a fresh document is absent with type map).
  AWRWMapEntry root = AWRWMapEntry::removed(CrdtType::Map);
  // Every change the document contains, with its clock mode.
  Summary summary;
  // The version the document is being written at; unset means version 5 rules. Never stored.
  std::optional<CRDTVersion> crdt_version;

  friend bool operator==(const Document&, const Document&) = default;

  // ---- Building ----------------------------------------------------------------------------

  // A document of `actor` holding the fields of `value` (an object; anything else gives
  // WrongType, as a map root takes only map operations). Errors of the conversion or of the
  // write are returned and no document is made.
  static std::expected<Document, Error> from_actor_and_value(const ActorId& actor, const types::Value& value);

  // A deep copy (the copy constructor does the same; this names the intent at call sites).
  Document clone() const { return *this; }

  // ---- Local changes -------------------------------------------------------------------------

  // Applies one operation to the root entry. Refusals, before anything is touched:
  //   InvalidIdUpdate  a top-level Update or Remove of the key "_id";
  //   WrongType        an operation that does not fit the root's type (a map root takes map
  //                    operations and root removals; a register root takes map operations,
  //                    which turn it into a map root);
  //   InvalidPointer   a register write on a register root;
  //   the register-value check's error for a register write holding an attachment object,
  //   and InvalidActorIdForUpdate when the actor cannot take a kind's descriptor.
  // Any other error comes from the map (Noop of a remove-wins removal that found nothing live;
  // earlier field operations stay applied then) and keeps the counter taken for the change.
  std::expected<void, Error> update(EntryOp op);

  // Writes `value` at a textual path ("a.b", "@" or "" for the root). Only field names are
  // accepted after the leading current node; an index gives InvalidPointer.
  std::expected<void, Error> update_at(std::string_view path, types::Value value);
  // Adds `amount` to the positive-negative counter at `path`.
  std::expected<void, Error> pn_increment(std::string_view path, double amount);

  // Removes the key at `path` (the root path deletes the document). `crdt_type_code`: a CRDT
  // type code 0 to 5, or 6 for the map, register, counter and attachment variants at once.
  // A remove-wins removal needs every field before the key to exist as a map (InvalidPointer
  // otherwise) and counts a removal that found nothing live as a change.
  std::expected<bool, Error> remove_with_type_and_kind(std::string_view path, std::uint8_t crdt_type_code,
                                                       bool remove_wins);

  // Deletes the document (a root removal). True when something changed: a remove-wins removal
  // is re-applied to a deleted document but reports no change; an add-wins one does nothing
  // there. A root that holds a register (only replicated data makes one) cannot be removed:
  // WrongType, with the document unchanged.
  std::expected<bool, Error> delete_document(bool remove_wins);

  // A deleted document: its root is a pure tombstone (no value, a tombstone, no dots), or a
  // removal recorded at the root is newer than every write the root keeps live. The second is
  // what a delete leaves where it meets writes made concurrently but stamped before it: their
  // fields go with the newer delete, while the root, a map, keeps their dots as maps keep writes
  // their remover had not seen; read as live, it would be a document no write made. A document
  // whose newest write is newer than its removals stands as written, even with no field. Only
  // the root's state is read, so replicas agree in whatever order diffs arrived, and nothing
  // stored or sent changes.
  bool is_tombstone() const noexcept { return root.is_pure_tombstone() || root.removed_after_last_write(); }

  // ---- Replication ---------------------------------------------------------------------------

  // Folds in a diff from another replica; true when the document changed. On any error the
  // document is left exactly as it was:
  //   InvalidDiffReferenceVersion  the diff was computed against a state this document has not
  //                                seen (an empty reference, a complete diff, always passes);
  //   WrongType                    a diff root that is neither a map nor a register, or
  //                                concurrent roots of kinds that cannot be reconciled;
  //   EmptyCRDT                    a counter emptied by a removal while still live, or a root
  //                                register left without a writer (both only from crafted data).
  std::expected<bool, Error> apply_diff(DocumentDiff diff);

  // What a peer whose summary is `seen` lacks; an empty `seen` gives a complete diff.
  DocumentDiff diff(const Summary& seen) const;

  // ---- Reading -------------------------------------------------------------------------------

  // The value at a list of field names: map keys by their most recent variant, register values
  // and plain objects by member, attachments through their untyped object. A CRDT value at the
  // end is shown as a query result. Nothing when the root has no value or a step leads nowhere.
  // Declared types in the segments are not consulted (the archived read does the same).
  std::optional<types::Value> get_value_at_path(std::span<const zql_shared::CrdtPathSegment> steps) const;
  std::optional<types::Value> get_value_at_path(std::span<const std::string> steps) const;

  // "Document { actor_id: E:1 S:5, summary: Summary(...), root: AWRWMapEntry { ... },
  // crdt_version: Some(V6) }"
  std::string debug() const;

 private:
  // Stamps and applies an operation the checks of update() accepted.
  std::expected<void, Error> update_raw(EntryOp op);
};

struct DocumentDiff {
  // The sender's summary when the diff was made.
  Summary version;
  // The summary the diff was computed against; empty for a complete diff.
  Summary reference_version;
  // The root entry's diff; none when nothing of the root changed.
  std::optional<AWRWMapEntry> diff;

  friend bool operator==(const DocumentDiff&, const DocumentDiff&) = default;

  // A complete diff: computed against nothing, so every replica can take it.
  bool is_complete() const noexcept { return reference_version.empty(); }

  // "DocumentDiff { version: Summary(...), reference_version: Summary(...), diff: None }"
  std::string debug() const;
};

// A complete document carried as a diff.
struct FullDocumentDiff {
  Document document;

  friend bool operator==(const FullDocumentDiff&, const FullDocumentDiff&) = default;

  // "FullDocumentDiff(Document { ... })"
  std::string debug() const;
};

std::ostream& operator<<(std::ostream& os, const Document& d);
std::ostream& operator<<(std::ostream& os, const DocumentDiff& d);
std::ostream& operator<<(std::ostream& os, const FullDocumentDiff& d);

// ---- Values and mutators into operations --------------------------------------------------------

// One value as an operation: a non-object is a register write; an object a map operation of its
// members (or an attachment write for the legacy attachment form); a typed object the operation
// its code names. The owned form moves the content into the operation. The first failing member
// ends the conversion.
std::expected<EmbeddedOp, Error> value_to_embedded_op(types::Value&& value);
std::expected<EmbeddedOp, Error> value_to_embedded_op(const types::Value& value);
// The map operation of an object's members, one Update per key in key order.
std::expected<EmbeddedOp, Error> value_object_to_embedded_op(types::Value::Object&& members);
std::expected<EmbeddedOp, Error> value_object_to_embedded_op(const types::Value::Object& members);

// Wraps `op` along a parsed path, last element first: the current node is skipped, a field name
// nests the operation under that key; an index gives InvalidPointer.
std::expected<EmbeddedOp, Error> op_at_path(std::span<const PathElement> path, EmbeddedOp op);
// The same along plain keys; nothing is parsed.
EmbeddedOp op_at_path_parts(std::vector<std::string> keys, EmbeddedOp op);

// The map operation of compiled mutators, one field operation per key in key order. `remove_wins`
// (version 5 documents) refuses the removals without a type (target codes 6 and 7) with
// InvalidCrdtVersion; settable-counter mutators need `target` 6 or later.
std::expected<EmbeddedOp, Error> mutators_to_ops(zql_shared::MapMutators&& mutators, CRDTVersion target,
                                                 bool remove_wins);

// The root entry of a diff record in JSON: null gives none; an entry without a value keeps the
// type map.
std::expected<std::optional<AWRWMapEntry>, cbor::Error> deserialize_diff_root_entry(const types::JsonItem& j);

}  // namespace zelto::crdt::v5::document
