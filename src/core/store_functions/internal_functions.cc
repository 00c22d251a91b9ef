/*
 * Gathers the core's store-backed functions in a local dictionary and moves it whole into the
 * query engine's registration, ignoring the result.
 */
#include "core/store_functions/internal_functions.h"

#include "core/store_functions/system_trace_sync_propagation.h"

namespace zelto::core::store_functions {

void register_lume_peer_internal_functions() {
  FunctionDictionary functions;
  collect_functions(functions);
  (void)zql::async_expression::register_internal_functions<StoreContext>(std::move(functions));
}

}  // namespace zelto::core::store_functions
