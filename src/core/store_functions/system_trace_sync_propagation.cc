/*
 * Turns the arguments of a function call into a trace request and stages it in the write
 * transaction of the running statement. Evaluation passes its checks in a fixed order: preview
 * flag, store context, arguments, collection name, transaction. The first to fail decides the
 * error, and nothing is staged. Decoding needs neither store nor transaction, so it can be called
 * by itself.
 */
#include "core/store_functions/system_trace_sync_propagation.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/store_access/feature_flags.h"
#include "lume_peer_store/by_id/in_transaction.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/zql_context.h"
#include "zql/execution/execution_context.h"

namespace zelto::core::store_functions {

namespace {

using lume_peer_store::propagation::TraceRequest;
using lume_peer_store::zql_context::LumePeerStoreContext;
using types::Value;

EvalError internal(std::string message) { return EvalError::internal_execution_error(std::move(message)); }

std::string function_name() { return std::string(kFunctionName); }

}  // namespace

EvalError wrong_arguments(std::string message) { return EvalError::wrong_arguments(function_name(), std::move(message)); }

std::expected<TraceRequest, EvalError> decode_request(const std::vector<EvalValue>& args) {
  // The range repeats min_args and max_args because this function can also be called directly, and
  // args[0] below is read without another check.
  if (args.empty() || args.size() > 2) {
    return std::unexpected(wrong_arguments("expected a collection name and optional options object, received " +
                                           std::to_string(args.size()) + " arguments"));
  }
  const Value* name = args[0].get();
  // A MISSING argument holds no value, so the null test has to come before is_string.
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(wrong_arguments("the first argument must be a collection name string"));
  }
  TraceRequest request{name->string_ref(), std::nullopt, std::nullopt};
  // An explicit MISSING counts as leaving the options out, while NULL goes on and is refused as
  // not being an object.
  if (args.size() == 1 || args[1].is_missing()) return request;

  const Value* options = args[1].get();
  if (options->if_object() == nullptr) return std::unexpected(wrong_arguments("the second argument must be an options object"));
  const auto& object = *options->if_object();
  // Every key is checked before a value is looked at, so {"ids": 1, "zzz": 1} reports 'zzz' and
  // not the malformed 'ids'.
  for (const auto& [key, value] : object) {
    if (key != "ids" && key != "max_traces") {
      return std::unexpected(wrong_arguments("unknown option field '" + key + "'; expected 'ids' or 'max_traces'"));
    }
  }
  if (const Value* ids = options->get_field("ids")) {
    if (!ids->is_array()) return std::unexpected(wrong_arguments("the 'ids' option must be an array"));
    std::vector<types::DocumentId> out;
    out.reserve(ids->array_ref().size());
    for (const Value& v : ids->array_ref()) {
      auto id = types::DocumentId::try_from_value(v);
      if (!id) return std::unexpected(wrong_arguments("invalid document ID in 'ids': " + id.error().to_string()));
      out.push_back(std::move(*id));
    }
    // std::unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b. An
    // empty array still sets document_ids, to an empty list, which stays distinct from the option
    // being absent.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    request.document_ids = std::move(out);
  }
  if (const Value* max = options->get_field("max_traces")) {
    // No conversion is tried: -1, 1.5 and "3" are all refused, while 0 is accepted.
    if (max->if_u64() == nullptr) {
      return std::unexpected(wrong_arguments("the 'max_traces' option must be a nonnegative integer"));
    }
    request.max_traces = *max->if_u64();
  }
  return request;
}

runtime::Task<EvalResult> SystemTraceSyncPropagation::eval(std::vector<EvalValue> args, StoreContext store_context) const {
  // The preview check comes first, so that a disabled function tells nothing about its arguments.
  const bool preview = store_context && (store_context->feature_flags().bits() & store_access::kPreviewMode) != 0;
  if (!preview) {
    co_return std::unexpected(internal("function '" + function_name() +
                                       "' requires the existing zql_enable_preview_mode system parameter to be enabled"));
  }
  auto context = LumePeerStoreContext::of(store_context);
  if (!context) co_return std::unexpected(zql::async_expression::detail::incompatible_context_error());

  auto request = decode_request(args);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The name is checked before the transaction is touched, so a bad name is reported even when the
  // statement has no write transaction.
  auto collection = lume_peer_store::traits::collection(context->store, std::string_view(request->collection));
  if (!collection) {
    co_return std::unexpected(
        wrong_arguments("invalid collection name '" + request->collection + "': " + collection.error().message()));
  }
  // The callback takes the request by reference and moves from it, which works because the request
  // lives in this coroutine's frame until the await is over. The ready-made error answers a
  // statement without a write transaction; the last callback words failures of the store itself,
  // such as a transaction id that is no longer registered.
  auto staged = co_await lume_peer_store::by_id::write_in_transaction(
      context->store, context->transaction,
      internal("function '" + function_name() + "' requires an active write transaction"),
      [&request](lume_peer_store::by_id::WriteTxn& txn) -> runtime::Task<std::expected<void, EvalError>> {
        txn.request_propagation_traces(std::move(*request));
        co_return std::expected<void, EvalError>{};
      },
      [](const store::error::Error& error) {
        return internal("failed to register propagation trace request: " + error.message());
      });
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  co_return EvalValue(Value::null());
}

void collect_functions(FunctionDictionary& functions) {
  functions.insert_or_assign(function_name(), std::make_unique<SystemTraceSyncPropagation>());
}

}  // namespace zelto::core::store_functions
