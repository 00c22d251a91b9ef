// The store's live query behind the live-query store's plug-in interface, and what the core
// hands the store to build it: the maker that turns a registered query into a live query over
// the observer accesses of the factory the store lends it, and that factory. Both are given the
// engine the core built; neither looks it up.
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
namespace zelto::zql::engine {
class Engine;
}

namespace zelto::core::live_query {

// Makes the store's live query for ZQL selects (run on `engine` through the observer accesses of
// the store's factory), single documents and older-language queries; none for an older-language
// text that does not compile. `services` gives the feature flags of ZQL selects.
LiveQueryMaker store_live_query_maker(std::shared_ptr<zql::engine::Engine> engine,
                                      service_registry::ServiceRegistry services);

// The observer accesses over the store that every run of a live ZQL query reads through: the
// "system" datasource of `engine` (its system collections and the store's), and the requests
// recorded under the application id of the identity source in `services` once there is one.
DatasourceFactory observer_access_factory(lume_peer_store::lume_peer_store::LumePeerStore store,
                                          std::shared_ptr<zql::engine::Engine> engine,
                                          service_registry::ServiceRegistry services);

}  // namespace zelto::core::live_query
