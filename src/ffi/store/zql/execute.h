// Running one ZQL statement for a host: the statement's text and CBOR arguments in, a query-result
// handle or an error record out. The instance's session runs the statement; this turns the host's
// arguments into the session's and the session's answer into what the host receives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/session/parts.h"
#include "core/zelto_core.h"
#include "ffi/errors/error.h"
#include "ffi/store/zql/response.h"
#include "zql/request/execute_response.h"
#include "core/session/argument_documents.h"

namespace zelto::ffi {

// The host's view of what a statement produced: its rows as items, the documents it changed and,
// when it committed a write with a commit id, that id. A row that cannot be handed out (its
// stored document does not decode, or it nests too deeply to read back) fails the statement.
// It is made in the block the host's handle then owns, so it is not moved again on its way out.
std::expected<std::unique_ptr<QueryResult>, FfiError> query_result_from_response(
    zql::request::ExecuteResponse response);

// The statement's arguments from the host's CBOR, none when the host passed none. On a closed
// instance the statement is refused before its arguments are looked at.
std::expected<std::optional<core::session::Arguments>, FfiError> statement_arguments(
    const core::ZeltoCore& core, std::optional<std::span<const std::uint8_t>> args);
// The same with the documents of arrays of objects held in `documents` as their bytes (see
// args_from_cbor_bytes), for a statement run through Statements::execute with them.
std::expected<std::optional<core::session::Arguments>, FfiError> statement_arguments(
    const core::ZeltoCore& core, std::optional<std::span<const std::uint8_t>> args,
    core::session::ArgumentDocuments* documents);

}  // namespace zelto::ffi
