#pragma once
// A new document written by an INSERT, built straight from its compiled mutators.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "crdt/document/v5_document.h"
#include "crdt/document/version.h"
#include "crdt/error.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
#include "zql_shared/mutators.h"

namespace zelto::crdt::v5::document {

// Writes compiled mutators into a document that holds nothing yet (no value and no removal at
// the root), when they only set values and nested maps: the root's map is built straight from
// them in key order, with the entries, dots and summary that update() of mutators_to_ops()
// gives, but without the operations in between, a search per key or the register values checked
// three times. False, with the document and the mutators untouched, for anything else (a
// removal, a counter, an attachment, "_id", a refused register value, an actor that cannot take
// the kind); the general road then reports whatever it refuses.
bool try_write_fresh(Document& doc, zql_shared::MapMutators& mutators);

// The same for the fields an INSERT reads where they lie (see zql_shared::InsertFields), with the
// entries, dots and summary that try_write_fresh of their mutators gives; false, with the
// document untouched, where that would be false. With `slim_record`, the document's slim CBOR
// record (the bytes write_cbor gives for it) is written there as the map is filled, behind `room`
// bytes left at its start; `slim_record` is left empty where the record would not be written from
// the document so (a value the record writers refuse, a body nested deeper than a stored document
// may be).
bool try_write_fresh_fields(Document& doc, const types::Value::Object& fields, bool objects_as_maps,
                            std::vector<std::uint8_t>* slim_record = nullptr, std::size_t room = 0);

// try_write_fresh_fields for fields given up: the same document (and record), its registers
// taking the values over (the keys are copied). When false, the fields are untouched.
bool try_take_fresh_fields(Document& doc, types::Value::Object& fields, bool objects_as_maps,
                           std::vector<std::uint8_t>* slim_record = nullptr, std::size_t room = 0);

// try_write_fresh_fields for a document that is to be held as its record: the same record is
// written, the fields only read, and the root's map is left without entries. True when the record
// was written; false otherwise (`slim_record` then empty), and the document, stamped or not, is
// then to be dropped.
bool try_write_fresh_record(Document& doc, const types::Value::Object& fields, bool objects_as_maps,
                            std::vector<std::uint8_t>& slim_record, std::size_t room);

// try_write_fresh_record for the fields of an object whose CBOR bytes the direct road's walk
// checked (types::check_direct_cbor_object), read where they lie from the top level the walk read:
// the same record as for the object those bytes decode to, the decoded object never built. False
// (`slim_record` then empty) for what that call would refuse, and for what this reading leaves to
// the decoder: equal keys, a key starting with "_" below the top, a value the record writers
// refuse, a body nested deeper than a stored document may be; the object is then to be decoded
// and written from its fields.
bool try_write_fresh_record(Document& doc, const types::CheckedObject& object, bool objects_as_maps,
                            std::vector<std::uint8_t>& slim_record, std::size_t room);

}  // namespace zelto::crdt::v5::document

namespace zelto::crdt::document {

// The stored row of a new document from the slim record its build wrote (try_write_fresh_fields):
// the bytes to_container_bytes(false) gives for the document, made around the record where it
// lies. The record is written behind fresh_row_room() bytes, left for the container's headers
// (the room the last row on this thread took, so that it seldom moves); close_fresh_row then
// turns `row`, the room and the record, into the row.
std::size_t fresh_row_room();
std::expected<void, Error> close_fresh_row(CRDTVersion version, std::vector<std::uint8_t>& row, std::size_t room);

}  // namespace zelto::crdt::document
