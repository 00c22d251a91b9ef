#include "ffi/store/zql/execute.h"

#include <atomic>
#include <span>
#include <typeinfo>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "ffi/blocking_bridge.h"
#include "ffi/result.h"
#include "ffi/store/zql/ffi_access.h"
#include "ffi/zelto_instance.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/tables/store_caches.h"
#include "movel_ffi/checks.h"
#include "zelto.h"
#include "zql/engine/engine.h"

namespace zelto::ffi::detail {

// The value of "zql_enable_filter_pushdown" the instance's statements last ran with; kept in the
// instance's registry, so each instance has its own.
struct FilterPushdownSeen {
  static constexpr std::string_view kServiceName = "zeltoffi::store::zql::FilterPushdownSeen";
  std::shared_ptr<std::atomic<bool>> value = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zelto::ffi::detail

template <>
struct zelto::shutdown::IsPlain<zelto::ffi::detail::FilterPushdownSeen> : std::true_type {};

namespace zelto::ffi {

namespace {

using core::store_access::CoreAccess;
using detail::FilterPushdownSeen;

constexpr std::string_view kFilterPushdown = "zql_enable_filter_pushdown";

bool filter_pushdown(const service_registry::ServiceRegistry& registry) {
  auto parameters = registry.try_get<configuration::ParameterStore>();
  if (!parameters) return false;
  auto value = parameters->get_value(kFilterPushdown);
  if (!value) return false;
  const auto* on = value->if_bool();
  return on != nullptr && *on;
}

}  // namespace

QueryResult query_result_from_response(zql::request::ExecuteResponse response) {
  QueryResult result;
  const auto& outcome = response.transaction_outcome;
  if (outcome.kind() == zql::access::TransactionOutcome::Kind::Committed && outcome.commit_id().value_or(0) != 0) {
    result.commit_id.emplace(QueryResult::committed(*outcome.commit_id()));
  }
  result.mutated_document_ids.reserve(response.mutated_document_ids.size());
  for (const auto& id : response.mutated_document_ids) result.mutated_document_ids.push_back(FfiId::from(*id));
  result.items.reserve(response.items.size());
  for (const auto& row : response.items) result.items.push_back(QueryResultItem::from_query_item(row));
  return result;
}

runtime::Task<std::expected<crdt::CRDTVersion, FfiError>> target_crdt_version(core::ZeltoCore::Store store) {
  if (auto cached = crdt::version_from_number(store.caches().target_version.get())) co_return *cached;
  auto read = co_await CoreAccess::current_target_crdt_version(std::move(store));
  if (!read) co_return std::unexpected(FfiError::store_database(std::move(read.error())));
  co_return *read;
}

std::shared_ptr<CoreAccess> make_core_access(const core::ZeltoCore& core, core::ZeltoCore::Store store,
                                             crdt::CRDTVersion target_crdt_version,
                                             std::optional<core::store_access::TransactionRef> explicit_transaction) {
  auto registry = core.registry();
  const bool push_filters = filter_pushdown(registry);
  auto seen = registry.get_or_register_with<FilterPushdownSeen>([] { return FilterPushdownSeen{}; });
  if (seen->value->exchange(push_filters) != push_filters) {
    if (auto engine = registry.try_get<zql::engine::Engine>()) engine->statement_cache()->bump_cache_counter();
  }
  CoreAccess::Options options;
  options.push_filters = push_filters;
  options.explicit_transaction = explicit_transaction;
  options.app_id = std::make_shared<const std::string>(core.app_id());
  options.post_evict_hook = [core](std::vector<std::pair<std::string, types::DocumentId>> evicted) {
    core.enqueue_post_evict_doc_sync_gc(std::move(evicted));
  };
  return std::make_shared<CoreAccess>(std::move(store), registry, target_crdt_version, std::move(options));
}

runtime::Task<std::expected<QueryResult, FfiError>> try_exec_statement(core::ZeltoCore core, std::string text,
                                                                     std::optional<std::vector<std::uint8_t>> args) {
  std::optional<ExplicitTransaction> none;
  auto result = co_await try_exec_statement_in(std::move(core), std::move(text), std::move(args), std::move(none));
  co_return result;
}

runtime::Task<std::expected<QueryResult, FfiError>> try_exec_statement_in(core::ZeltoCore core, std::string text,
                                                                        std::optional<std::vector<std::uint8_t>> args,
                                                                        std::optional<ExplicitTransaction> transaction) {
  // Held until the statement is done: closing the instance waits for it.
  auto store = core.store(kExecuteAction);
  if (!store) co_return std::unexpected(FfiError::unknown());
  auto version = co_await target_crdt_version(**store);
  if (!version) co_return std::unexpected(std::move(version.error()));
  std::optional<core::store_access::TransactionRef> ref;
  if (transaction) ref = transaction->ref;
  auto access = make_core_access(core, **store, *version, ref);

  std::optional<StatementArguments> arguments;
  if (args) {
    auto decoded = args_from_cbor_bytes(std::span<const std::uint8_t>(*args));
    if (!decoded) co_return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
    arguments = std::move(*decoded);
  }

  auto engine = core.registry().try_get<zql::engine::Engine>();
  if (!engine) zelto::panic("no " + std::string(zql::engine::Engine::kServiceName));
  std::optional<zql::request::RequestParent> no_parent;
  const bool limit = false;
  auto outcome = co_await engine->execute(std::move(access), std::move(text), std::move(arguments), kRequestTypeSdk,
                                          std::move(no_parent), limit);
  if (!outcome) co_return std::unexpected(from_all_errors(outcome.error()));
  QueryResult result = query_result_from_response(std::move(*outcome));
  if (transaction) {
    // The statement committed nothing itself: its writes count from the transaction's commit.
    result.commit_id.reset();
    if (transaction->commit_id) result.commit_id.emplace(*transaction->commit_id);
  }
  co_return result;
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

zelto::runtime::Task<std::expected<FfiQueryResult_t*, zf::FfiError>> exec_to_handle(
    zelto::core::ZeltoCore core, std::string text, std::optional<std::vector<std::uint8_t>> args) {
  auto result = co_await zf::try_exec_statement(std::move(core), std::move(text), std::move(args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return zf::QueryResult::into_c(std::move(*result));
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
  std::optional<std::vector<std::uint8_t>> args;
  if (args_cbor.ptr != nullptr) args.emplace(args_cbor.ptr, args_cbor.ptr + args_cbor.len);
  // The instance stays alive for the call even if the host frees its handle meanwhile.
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  // The statement's arguments are the host's data: the span names the call only.
  auto span = zelto::logging::Span(zelto::logging::Level::Debug, "zeltoffi_try_exec_statement");
  return zf::block_on_record<FfiResult_FfiQueryResult_ptr_t>(
      instance->runtime_handle(), std::move(span),
      exec_to_handle(instance->core(), std::string(*text), std::move(args)));
}

ZELTO_EXPORT char const* zeltoffi_DEFAULT_DATABASE_ID(void) { return kDefaultDatabaseId; }

}  // extern "C"
