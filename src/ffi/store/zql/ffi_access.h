// What every statement-taking C function shares: the statement's arguments decoded from the
// host's CBOR, the statement's errors as the host's error record, and the SELECT statements of
// observers and subscriptions parsed from C.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/session/error.h"
#include "core/session/select.h"
#include "core/store_access/core_error.h"
#include "ffi/errors/error.h"
#include "zql/access/all_errors.h"
#include "core/session/argument_documents.h"

namespace zelto::ffi {

using StatementArguments = core::session::Arguments;

// One CBOR value that must be a map; its entries are the statement's named arguments.
std::expected<StatementArguments, QueryArgsError> args_from_cbor_bytes(std::span<const std::uint8_t> bytes);
// The same, with each argument that is an array of objects held in `documents` as the bytes of
// its objects and standing as null in the arguments until decoded there, where the arguments are
// in the shapes decoded directly with their names each once and in order (otherwise every
// argument is decoded as above and `documents` stays empty).
std::expected<StatementArguments, QueryArgsError> args_from_cbor_bytes(std::span<const std::uint8_t> bytes,
                                                                      core::session::ArgumentDocuments& documents);

// The host's record of a statement's failure: the engine's own error, or the store access's.
FfiError from_all_errors(const zql::access::AllErrors& error);
// The host's record of the core's store-access error.
FfiError from_core_error(const core::store_access::CoreError& error);
// The host's record of a failure of the instance's session.
FfiError from_session_error(const core::session::Error& error);

// The host's statement text: refused unless it is UTF-8 (its bytes reach the parser, the logs and
// the request records as text).
std::expected<std::string_view, FfiError> statement_text(std::string_view bytes);

// A host SELECT the core refused, as the C interface reports it.
FfiError select_refusal_error(core::session::SelectRefusal refusal);

// A SELECT statement handed over by a host for `context` (an observer, a subscription): its
// arguments (none when `args` is absent), parsed and resolved under `feature_flags`; any other
// kind of statement is refused.
std::expected<zql::resolver::Statement, FfiError> ffi_parse_zql(std::string_view text,
                                                                const std::span<const std::uint8_t>* args,
                                                                std::uint64_t feature_flags, std::string_view context);

}  // namespace zelto::ffi
