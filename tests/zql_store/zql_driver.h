// Runs one ZQL statement end to end as the C interface does, through the instance's session
// (core/session/): the session makes the statement's store access and hands it to the query
// engine, which parses, has the store access check the statement and open the transaction it
// needs, plans, runs the operators, collects the rows and has the store access close the
// transaction, committing when the statement succeeded. Tests of the engine over a store access of
// their own run it through the engine directly.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/session/session.h"
#include "core/store_access/core_access.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"
#include "zql/engine/engine.h"
#include "zql/access/store_access.h"

namespace zelto::zql_store {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using core::store_access::CoreAccess;

struct Outcome {
  // Each row as an object, in the order the root sent them (the end of stream left out).
  std::vector<types::Value> rows;
  // Plan node kinds of the statement that this build has no operator for; when not empty the
  // statement did not run (its transaction was rolled back).
  std::vector<std::string> missing_operators;
  // How the statement's transaction ended.
  std::optional<zql::access::TransactionOutcome> transaction;
};

using Arguments = std::map<std::string, types::Value, std::less<>>;

// The outcome, or the text of the first failure (of parsing, checking, opening, planning,
// instantiating, running or closing). Runs on the current runtime. The store access serves this
// one statement.
runtime::Task<std::expected<Outcome, std::string>> run_statement(zql::engine::Engine engine,
                                                                 std::shared_ptr<zql::access::StoreAccess> access,
                                                                 std::string text, Arguments arguments = {});

// The engine registered in `services`; one made from the registered parameter store is
// registered first when there is none, as the core does when it builds itself.
zql::engine::Engine engine_of(service_registry::ServiceRegistry services);

// The core's store access for one statement on the store, at the store's current target version,
// serving the system collections of the engine registered in `services` (none without one).
runtime::Task<std::shared_ptr<CoreAccess>> core_access(Store store, service_registry::ServiceRegistry services);

// The session over the store with the engine of `services` (engine_of), as the core builds its
// own: the statements' options come from the system parameters in `services`. Runs on the
// runtime the session's background work runs on.
runtime::Task<core::session::Session> session_of(Store store, service_registry::ServiceRegistry services);

// One statement through the session.
runtime::Task<std::expected<Outcome, std::string>> run_statement(const core::session::Session& session,
                                                                 std::string text, Arguments arguments = {});

}  // namespace zelto::zql_store
