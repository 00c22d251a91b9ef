// The internal ZQL function system_trace_sync_propagation(collection, options): run through
// EXECUTE FUNCTION inside a write transaction, it asks the store to trace how changes to the
// collection's documents propagate between peers. The request is staged in the transaction and
// takes effect (or is discarded) with it; the function itself gives NULL.
//
// options: {"ids": [document id, ...], "max_traces": unsigned integer}, both optional.
//
// A preview feature: it runs only while the system parameter zql_enable_preview_mode is on.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "lume_peer_store/propagation.h"
#include "zql/expression/async_expression.h"

namespace zelto::zql::execution {
class ExecutionContext;
}

namespace zelto::core::store_functions {

using StoreContext = std::shared_ptr<zql::execution::ExecutionContext>;
using FunctionDictionary = zql::async_expression::FunctionDictionary<StoreContext>;
using zql::async_expression::EvalResult;
using ::zelto::zql_shared::EvalError;
using ::zelto::zql_shared::EvalValue;

inline constexpr std::string_view kFunctionName = "system_trace_sync_propagation";

class SystemTraceSyncPropagation final : public zql::async_expression::AsyncScalarFunction<StoreContext> {
 public:
  runtime::Task<EvalResult> eval(std::vector<EvalValue> args, StoreContext store_context) const override;
  std::int32_t min_args() const override { return 1; }
  std::int32_t max_args() const override { return 2; }
  bool deterministic() const override { return false; }
  bool allows_index_scan_on_args() const override { return false; }
  // It has a side effect, so it runs only through EXECUTE FUNCTION.
  bool is_read_only() const override { return false; }
};

// The wrong-arguments error of the function with `message`.
EvalError wrong_arguments(std::string message);

// The request the arguments describe: a collection name and optionally the options object.
std::expected<lume_peer_store::propagation::TraceRequest, EvalError> decode_request(const std::vector<EvalValue>& args);

// Adds the function to `functions` under its name, replacing what was there.
void collect_functions(FunctionDictionary& functions);

}  // namespace zelto::core::store_functions
