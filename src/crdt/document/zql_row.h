#pragma once
// A document written as a query-result row for a host: the bytes Document::serialize_zql writes,
// with what the slim member's writer learns of their nesting on its own pass, so that the row's
// reader need not walk the written bytes again to learn it.
#include <cstddef>
#include <expected>
#include <optional>

#include "cbor/writer.h"
#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/ids/document_id.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::crdt::document {

// What doc.serialize_zql(w, type_defs, flag, &value) writes for the value of `id`, and the most
// arrays and maps the written object holds open at once, at most, where the writer knows it (the
// object has definite lengths and no tags then); none where it does not.
std::expected<std::optional<std::size_t>, Error> write_zql_row(const Document& doc, cbor::Writer& w,
                                                               zql_shared::CrdtMapRef type_defs,
                                                               zql_shared::OnUnknownType flag,
                                                               const types::DocumentId& id);

}  // namespace zelto::crdt::document
