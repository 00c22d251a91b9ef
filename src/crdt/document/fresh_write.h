#pragma once
// A new document written by an INSERT, built straight from its compiled mutators.
#include "crdt/document/v5_document.h"
#include "types/value/value.h"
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
// document untouched, where that would be false.
bool try_write_fresh_fields(Document& doc, const types::Value::Object& fields, bool objects_as_maps);

// try_write_fresh_fields for fields given up: the same document, its registers taking the values
// over (the keys are copied). When false, the fields are untouched.
bool try_take_fresh_fields(Document& doc, types::Value::Object& fields, bool objects_as_maps);

}  // namespace zelto::crdt::v5::document
