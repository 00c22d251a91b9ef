#pragma once
// Reads of an archived v5 document in place: the value at field steps, the evaluation of an
// expression pair, and the diff against a peer's summary. Each gives what the decoded document
// gives, converting only what it reaches.
#include <expected>
#include <optional>
#include <span>

#include "crdt/archived/archived_document.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/query_expr.h"

namespace zelto::crdt::arkv_document {

using v5::document::ArchivedDocument;

// The value at field steps: map keys by their most recent variant, registers and plain objects
// by member, attachments through their untyped object; a CRDT value at the end as its query
// result (its untyped view, with a warning, when it has none). Nothing when the root has no
// value or a step does not apply; DeserializationError when the value reached cannot be
// converted.
std::expected<std::optional<types::Value>, Error> get_value_at_path(const ArchivedDocument& doc,
                                                                    std::span<const zql_shared::CrdtPathSegment> steps);

// The pair evaluated against the overlay and the archived root (eval_document.h).
std::expected<types::Value, Error> eval_with_overlay_to_value(const ArchivedDocument& doc, const types::Value& overlay,
                                                              const zql_shared::QueryExprPair& pair);

// What a peer with summary `from` lacks: the document's summary as `version`, the root entry's
// add-wins diff, and `from` as the reference.
std::expected<v5::document::DocumentDiff, Error> diff(const ArchivedDocument& doc, const Summary& from);

}  // namespace zelto::crdt::arkv_document
