// The store's live query behind the live-query store's plug-in interface, and what the core
// hands the store to build it: the maker that turns a registered query into a live query over
// the observer access, and the factory of observer accesses.
//
// Each event reaches the host's handler as a `lume_peer_store::live_query::DeliveredEvent`
// (inside the `LiveQueryEvent`), carrying the event and the declared CRDT types of its documents.
#pragma once

#include <memory>

#include "core/live_query/live_query.h"
#include "service_registry/service_registry.h"

namespace zelto::lume_peer_store::live_query {
struct DeliveredEvent;
}

namespace zelto::core::live_query {

// Makes the store's live query for ZQL selects, single documents and older-language queries;
// none for an older-language text that does not compile.
LiveQueryMaker store_live_query_maker(service_registry::ServiceRegistry services);

// Observer accesses over the store, with the "system" datasource of the engine registered in
// `services`, no feature flags and the given diff-scan state.
DatasourceFactory observer_access_factory(lume_peer_store::lume_peer_store::LumePeerStore store,
                                          service_registry::ServiceRegistry services);

}  // namespace zelto::core::live_query
