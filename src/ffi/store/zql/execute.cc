#include "ffi/store/zql/execute.h"

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core/session/session.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/zql/ffi_access.h"
#include "logging/log.h"
#include "movel_ffi/checks.h"
#include "runtime/thread_cache.h"
#include "zelto.h"

namespace zelto::ffi {

std::expected<std::unique_ptr<QueryResult>, FfiError> query_result_from_response(
    zql::request::ExecuteResponse response) {
  auto made = std::make_unique<QueryResult>();
  QueryResult& result = *made;
  const auto& outcome = response.transaction_outcome;
  if (outcome.kind() == zql::access::TransactionOutcome::Kind::Committed && outcome.commit_id().value_or(0) != 0) {
    result.commit_id.emplace(QueryResult::committed(*outcome.commit_id()));
  }
  result.mutated_document_ids.reserve(response.mutated_document_ids.size());
  for (const auto& id : response.mutated_document_ids) result.mutated_document_ids.push_back(FfiId::from(*id));
  result.items.reserve(response.items.size());
  for (auto& row : response.items) {
    auto item = QueryResultItem::from_query_item(std::move(row));
    if (!item) return std::unexpected(std::move(item.error()));
    result.items.push_back(std::move(*item));
  }
  return made;
}

std::expected<std::optional<core::session::Arguments>, FfiError> statement_arguments(
    const core::ZeltoCore& core, std::optional<std::span<const std::uint8_t>> args) {
  core::session::ArgumentDocuments* none = nullptr;
  return statement_arguments(core, args, none);
}

std::expected<std::optional<core::session::Arguments>, FfiError> statement_arguments(
    const core::ZeltoCore& core, std::optional<std::span<const std::uint8_t>> args,
    core::session::ArgumentDocuments* documents) {
  if (!args) return std::nullopt;
  auto decoded = documents != nullptr ? args_from_cbor_bytes(*args, *documents) : args_from_cbor_bytes(*args);
  if (decoded) return std::move(*decoded);
  if (!core.store(core::session::kExecuteAction)) return std::unexpected(FfiError::unknown());
  return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

// The host's handle of a statement's response. A plain call, so that the result it builds stays
// off the frame of the task that waited for the response.
std::expected<FfiQueryResult_t*, zf::FfiError> handle_of(
    std::expected<zelto::zql::request::ExecuteResponse, zelto::core::session::Error> response) {
  if (!response) return std::unexpected(zf::from_session_error(response.error()));
  auto result = zf::query_result_from_response(std::move(*response));
  if (!result) return std::unexpected(std::move(result.error()));
  return zf::QueryResult::into_c(std::move(*result));
}

// Whether the statement may be an INSERT: its first word, after any white space, reads so.
bool may_insert(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text.size() - start < 6) return false;
  constexpr std::string_view kWord = "insert";
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    if ((text[start + i] | 0x20) != kWord[i]) return false;
  }
  return true;
}

zelto::runtime::Task<std::expected<FfiQueryResult_t*, zf::FfiError>> exec_to_handle(
    zelto::core::ZeltoCore core, std::string text, std::optional<std::span<const std::uint8_t>> args) {
  // Only an INSERT takes documents as bytes: any other statement's arguments are decoded at once,
  // without a first look for arrays of objects.
  zelto::core::session::ArgumentDocuments documents;
  auto arguments = zf::statement_arguments(core, args, may_insert(text) ? &documents : nullptr);
  if (!arguments) co_return std::unexpected(std::move(arguments.error()));
  // The response's rows are only ever written out as the host's CBOR (query_result_from_response).
  auto response = co_await core.session().statements.execute(std::move(text), std::move(*arguments), std::nullopt,
                                                             true, std::move(documents));
  co_return handle_of(std::move(response));
}

constexpr char kDefaultDatabaseId[] = "00000000-0000-0000-0000-000000000000";

}  // namespace

extern "C" {

ZELTO_EXPORT FfiResult_FfiQueryResult_ptr_t zeltoffi_try_exec_statement(Zelto_t const* zelto, char_p_ref_t statement,
                                                                        slice_ref_uint8_t args_cbor) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool statement_ok = mf::check_non_null(statement, "statement", "char_p_ref");
  if (!zelto_ok || !statement_ok) return zf::to_record<FfiResult_FfiQueryResult_ptr_t>(
      std::expected<FfiQueryResult_t*, zf::FfiError>(std::unexpected(zf::FfiError::unknown())));
  auto text = zf::statement_text(std::string_view(statement));
  if (!text) {
    return zf::to_record<FfiResult_FfiQueryResult_ptr_t>(
        std::expected<FfiQueryResult_t*, zf::FfiError>(std::unexpected(std::move(text.error()))));
  }
  // The host's bytes stay its own and alive for the call, which waits for the statement.
  std::optional<std::span<const std::uint8_t>> args;
  if (args_cbor.ptr != nullptr) args.emplace(args_cbor.ptr, args_cbor.len);
  // The instance stays alive for the call even if the host frees its handle meanwhile.
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  // The frames of the statement's work are made here, before the call blocks on them.
  zelto::runtime::ThreadCacheScope cache;
  // The statement's arguments are the host's data: the span names the call only.
  auto span = zelto::logging::Span(zelto::logging::Level::Debug, "zeltoffi_try_exec_statement");
  return zf::block_on_record<FfiResult_FfiQueryResult_ptr_t>(
      instance->runtime_handle(), std::move(span),
      exec_to_handle(instance->core(), std::string(*text), std::move(args)));
}

ZELTO_EXPORT char const* zeltoffi_DEFAULT_DATABASE_ID(void) { return kDefaultDatabaseId; }

}  // extern "C"
