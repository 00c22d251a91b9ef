// The store-backed internal ZQL functions of the core.
#pragma once

namespace zelto::core::store_functions {

// Offers the core's functions to the query engine's process-wide registry. The registry is
// filled once per process: a later call leaves the first registration in place (its entries
// are equal to these).
void register_lume_peer_internal_functions();

}  // namespace zelto::core::store_functions
