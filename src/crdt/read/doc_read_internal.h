#pragma once
// Pieces shared by the document reads: opening a stored member's archive and the walks over slim
// CBOR bytes.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crdt/archived/archived_document.h"
#include "crdt/document/document.h"
#include "crdt/error.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/query_expr.h"

namespace zelto::crdt::document::detail {

// The document archive of an Arkv member, or the nested archive of an ArkvWithActor member,
// opened in place (the member is trusted: its digest was checked when it was read). A nested
// archive shorter than its root is an error.
std::expected<v5::document::ArchivedDocument, Error> open_member_archive(const DocTLVMarker& m);

// The slim member's CBOR bytes; none for a member of another kind or encoding.
std::optional<std::span<const std::uint8_t>> slim_cbor_bytes(const DocTLVMarker& m);

// The typed-path walk over a slim document record. Nothing when the walk hands over to the
// decoded walk (a key whose variant the latest-variant rule must choose, a kind the walk does not
// enter).
std::expected<std::optional<types::EvalValue<types::Value>>, Error> slim_materialize_crdt_path(
    std::span<const std::uint8_t> record, std::span<const zql_shared::CrdtPathSegment> path,
    zql_shared::CrdtMapRef declared, zql_shared::OnUnknownType rule);

// The same read by a walk that enters only the root member the path names and keeps nothing for
// later reads; nothing where slim_materialize_crdt_path reads the record's table of members or
// the decoded document instead. It gives what that gives wherever it answers, on records whose
// members after the root's map record are not damaged.
std::optional<types::EvalValue<types::Value>> slim_root_member(std::span<const std::uint8_t> record,
                                                               std::span<const zql_shared::CrdtPathSegment> path,
                                                               zql_shared::CrdtMapRef declared,
                                                               zql_shared::OnUnknownType rule);

// How many first reads of a record slim_materialize_crdt_path has answered on this thread by
// slim_root_member's walk rather than by keeping and listing the record: for the tests of when
// the walk is taken.
std::uint64_t slim_first_reads_walked();

// The slim document record's root map appended to `out` as the query-result object of the
// latest-variant rule (the bytes Document::serialize_zql writes of the decoded document), with
// `id` under "_id" when given. False, with `out` as it was, when the record holds what only the
// decoded document answers (a key with several live variants, a kind other than a register or a
// map, a deleted document) or does not read.
bool slim_write_zql_object(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                           const types::Value* id, std::vector<std::uint8_t>& out);
// slim_write_zql_object, and where it writes the object, the most arrays and maps the object holds
// open at once, at most (its lengths are definite and it has no tags).
std::optional<std::size_t> slim_write_zql_row(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                              const types::Value* id, std::vector<std::uint8_t>& out);
// The same with the id given as its CBOR, which must be in the value writer's form
// (slim_written_value): written as it is, without reading it into a value.
std::optional<std::size_t> slim_write_zql_row(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                              std::span<const std::uint8_t> id_cbor, std::vector<std::uint8_t>& out);
// Whether `cbor` is one value in the form the value writer gives it (an integer, a text, true,
// false, null, or an array of such, with shortest heads and valid text): its bytes then are the
// writer's bytes for the value they read as.
bool slim_written_value(std::span<const std::uint8_t> cbor);
// Keeps the record on this thread with its table of root members, as a record read for several
// members is kept: for the tests of the reads from that table.
void slim_keep_listed(std::span<const std::uint8_t> record);

// The same object written from the table of the record's root members (the road of a record that
// is kept listed for other reads); slim_write_zql_object first writes in one pass without one, and
// gives what this gives wherever that pass answers.
bool slim_write_zql_object_listed(std::span<const std::uint8_t> record, zql_shared::CrdtMapRef declared,
                                  const types::Value* id, std::vector<std::uint8_t>& out);

// A slim document record read for its index keys with one index of its bytes: whether it is a
// tombstone and, for a live one, the value at each field-step path by the rule of
// get_value_at_path (MISSING where a path leads nowhere). Nothing when any of it needs the
// decoded document (or the bytes do not read): the caller reads the decoded document then.
struct SlimFieldValues {
  bool tombstone = false;
  std::vector<types::EvalValue<types::Value>> values;  // one per path; empty for a tombstone
};
std::optional<SlimFieldValues> slim_field_values(std::span<const std::uint8_t> record,
                                                 std::span<const zql_shared::CrdtPath> paths);
// The same read on an index of the whole record only: slim_field_values first walks the bytes
// without one, and gives what this gives wherever that walk answers.
std::optional<SlimFieldValues> slim_field_values_indexed(std::span<const std::uint8_t> record,
                                                         std::span<const zql_shared::CrdtPath> paths);

// The pair evaluated on a slim document record; nothing when it cannot be evaluated there
// (ZQL expressions, and whatever the bytes alone do not answer).
std::expected<std::optional<types::Value>, Error> slim_eval_with_overlay(std::span<const std::uint8_t> record,
                                                                        const types::Value& overlay,
                                                                        const zql_shared::QueryExprPair& pair);

}  // namespace zelto::crdt::document::detail
