/*
 * Collects the propagation functions into one dictionary and hands it over for registration as
 * internal functions typed on propagation::StoreContext.
 */
#include "core/zql/internal_functions.h"

#include "core/zql/propagation/system_trace_sync_propagation.h"

namespace zelto::core::zql {

void register_lume_peer_internal_functions() {
  propagation::FunctionDictionary functions;
  propagation::collect_functions(functions);
  (void)::zelto::zql::async_expression::register_internal_functions<propagation::StoreContext>(std::move(functions));
}

}  // namespace zelto::core::zql
