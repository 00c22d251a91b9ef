// Running one ZQL statement for a host: the statement's text and CBOR arguments in, a query-result
// handle or an error record out. The engine does the statement's work; this supplies the store, the
// store access and the arguments, and turns the outcome into what the host receives.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/zelto_core.h"
#include "core/store_access/core_access.h"
#include "crdt/document/version.h"
#include "ffi/error.h"
#include "ffi/store/zql/response.h"
#include "runtime/task.h"
#include "zql/request/execute_response.h"

namespace zelto::ffi {

// What a statement of the C interface records as its request type.
inline constexpr std::string_view kRequestTypeSdk = "SDK";
// What the store is borrowed for while a statement runs; named in the refusal after close.
inline constexpr std::string_view kExecuteAction = "execute ZQL statement";

// The host's view of what a statement produced: its rows as items, the documents it changed and,
// when it committed a write with a commit id, that id.
QueryResult query_result_from_response(zql::request::ExecuteResponse response);

// The store's target CRDT version: the one the store keeps once known, else read in a read
// transaction of its own.
runtime::Task<std::expected<crdt::CRDTVersion, FfiError>> target_crdt_version(core::ZeltoCore::Store store);

// The local store's access for one statement of `core`. A change of "zql_enable_filter_pushdown"
// since the instance's previous statement makes every cached plan stale first.
// `explicit_transaction` is the host's transaction the statement runs in, none for a statement
// that opens and finishes its own.
std::shared_ptr<core::store_access::CoreAccess> make_core_access(
    const core::ZeltoCore& core, core::ZeltoCore::Store store, crdt::CRDTVersion target_crdt_version,
    std::optional<core::store_access::TransactionRef> explicit_transaction = std::nullopt);

// A host's transaction a statement runs in: the store's registration, and for a write
// transaction the watch on which its commit id is published.
struct ExplicitTransaction {
  core::store_access::TransactionRef ref;
  std::optional<runtime::watch::Receiver<std::uint64_t>> commit_id;
};

// One statement on the instance's store, outside any explicit transaction. `text` has been checked
// to be UTF-8; `args` is the host's CBOR, absent when the host passed none. The request limiter is
// not applied: statements of the C interface never wait for a permit.
runtime::Task<std::expected<QueryResult, FfiError>> try_exec_statement(core::ZeltoCore core, std::string text,
                                                                     std::optional<std::vector<std::uint8_t>> args);
// The same inside the host's transaction, which the statement neither commits nor rolls back.
// The result of a write transaction reads the transaction's commit id once it is published.
runtime::Task<std::expected<QueryResult, FfiError>> try_exec_statement_in(core::ZeltoCore core, std::string text,
                                                                        std::optional<std::vector<std::uint8_t>> args,
                                                                        std::optional<ExplicitTransaction> transaction);

}  // namespace zelto::ffi
