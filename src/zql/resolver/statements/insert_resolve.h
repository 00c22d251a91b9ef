// Resolution of INSERT: the target collection, every document of a DOCUMENTS or VALUES list
// evaluated now into its id and payload, the source query of INSERT ... SELECT, the ON ID
// CONFLICT strategy and RETURNING.
//
// A payload is the whole document value, except under legacy DML, where it is a map of
// per-field mutators typed by the statement's CRDT definition. The insert operator builds the
// same mutator maps for the rows an INSERT ... SELECT source produces (resolve_insert_payload).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "types/ids/attachment_handle.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"
#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/insert.h"
#include "zql/resolver/records/parsed.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/insert_fields.h"
#include "zql_shared/mutators.h"

namespace zelto::zql::resolver::modification {

// Legacy DML: the engine asks for it, or the statement's directive "#disable_dml" is true or
// "true".
bool legacy_dml(flags::FeatureFlags flags, const std::optional<types::Value>& directives);

std::expected<Insert, errors::ResolverError> resolve_insert(zql_shared::ast::Insert node, const Parameters& parameters,
                                                            flags::FeatureFlags flags);

using ResolvedEntry = std::pair<types::DocumentId, InsertPayload>;

// One evaluated document: its id ("_id", or a fresh one) and its payload. Given an owned value,
// the payload takes its members over instead of copying them.
std::expected<ResolvedEntry, errors::InvalidInsertASTError> resolve_insert_entry(const types::Value& value,
                                                                                 zql_shared::CrdtMapRef definition,
                                                                                 flags::FeatureFlags flags,
                                                                                 bool legacy);
std::expected<ResolvedEntry, errors::InvalidInsertASTError> resolve_insert_entry(types::Value&& value,
                                                                                 zql_shared::CrdtMapRef definition,
                                                                                 flags::FeatureFlags flags,
                                                                                 bool legacy);
// One document as a map of mutators (without "_id"); from an owned value, without copies.
std::expected<ResolvedEntry, errors::InvalidInsertASTError> resolve_insert_payload(const types::Value& value,
                                                                                   zql_shared::CrdtMapRef definition,
                                                                                   flags::FeatureFlags flags);
std::expected<ResolvedEntry, errors::InvalidInsertASTError> resolve_insert_payload(types::Value&& value,
                                                                                   zql_shared::CrdtMapRef definition,
                                                                                   flags::FeatureFlags flags);
// The same for a document that outlives the write, when none of its fields needs a conversion
// that can fail (no declared field, no typed attachment): its id, or the error of its id, and its
// fields borrowed from it, whose mutators are the ones resolve_insert_payload makes. None for
// any other document, which resolve_insert_payload then resolves.
std::optional<std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, errors::InvalidInsertASTError>>
borrow_insert_payload(const types::Value& value, zql_shared::CrdtMapRef definition, flags::FeatureFlags flags);
// borrow_insert_payload for the object whose CBOR bytes are `object` (held so by
// ArgumentDocuments, outliving the write): the same id and fields, borrowed as those bytes. None
// where it might not borrow the object they decode to (a collection that declares fields, an
// object inside one read as a nested map with a key starting with "_"), which is then to be
// decoded and resolved.
std::optional<std::expected<std::pair<types::DocumentId, zql_shared::InsertFields>, errors::InvalidInsertASTError>>
borrow_insert_bytes(const types::CheckedObject& object, zql_shared::CrdtMapRef definition, flags::FeatureFlags flags);

// The amount a settable counter is set or incremented by: a signed integer as it is, an
// unsigned one capped at the largest signed value (never wrapped to a negative one); nothing
// for any other value, floating-point numbers included. INSERT and UPDATE share this rule.
std::optional<std::int64_t> settable_counter_amount(const types::Value& value) noexcept;

// Adds the mutator of one field, written `value`, to `map`. `definition` declares the map's
// fields; `latest` reads undeclared fields as their latest variant; `objects_as_maps` writes
// objects into undeclared fields as maps. E is std::string for INSERT (a text the caller wraps)
// and ResolverError for UPDATE.
template <class E>
std::expected<void, E> add_to_map_mutators(zql_shared::MapMutators& map, std::string_view name,
                                           const types::Value& value, zql_shared::CrdtMapRef definition, bool latest,
                                           bool objects_as_maps);
extern template std::expected<void, std::string> add_to_map_mutators<std::string>(zql_shared::MapMutators&,
                                                                                  std::string_view,
                                                                                  const types::Value&,
                                                                                  zql_shared::CrdtMapRef, bool, bool);
extern template std::expected<void, errors::ResolverError> add_to_map_mutators<errors::ResolverError>(
    zql_shared::MapMutators&, std::string_view, const types::Value&, zql_shared::CrdtMapRef, bool, bool);

// A value written into a field of unknown type: objects become maps (or attachments when in the
// typed attachment form), anything else a value assignment. Fails with the attachment error.
std::expected<zql_shared::Mutator, std::string> value_to_mutator(const types::Value& value);
// A value written into an ATTACHMENT field, typed or untyped form.
std::expected<types::AttachmentHandle, std::string> resolve_attachment(const types::Value& value);
std::expected<types::AttachmentHandle, std::string> resolve_from_typed_attachment(const types::Value::Object& object);

// Stores `mutator` under `name`, replacing an earlier one.
void insert(zql_shared::MapMutators& map, std::string_view name, zql_shared::Mutator mutator);

}  // namespace zelto::zql::resolver::modification
