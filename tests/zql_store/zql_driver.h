// Runs one ZQL statement end to end over a store access: the text is parsed and resolved, checked
// by the store access, which opens the transaction the statement needs; the statement is planned,
// the plan instantiated with this build's operators and run, the rows that leave the root are
// collected, and the store access closes the transaction, committing when the statement succeeded.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/zql/access/core_access.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "types/value/value.h"
#include "zql/engine/store_access.h"

namespace zelto::zql_store {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using core::zql::access::CoreAccess;

struct Outcome {
  // Each row as an object, in the order the root sent them (the end of stream left out).
  std::vector<types::Value> rows;
  // Plan node kinds of the statement that this build has no operator for; when not empty the
  // statement did not run (its transaction was rolled back).
  std::vector<std::string> missing_operators;
  // How the statement's transaction ended.
  std::optional<zql::engine::TransactionOutcome> transaction;
};

using Arguments = std::map<std::string, types::Value, std::less<>>;

// The outcome, or the text of the first failure (of parsing, checking, opening, planning,
// instantiating, running or closing). Runs on the current runtime. The store access serves this
// one statement.
runtime::Task<std::expected<Outcome, std::string>> run_statement(std::shared_ptr<zql::engine::StoreAccess> access,
                                                                 std::string text, Arguments arguments = {});

// The core's store access for one statement on the store, at the store's current target version.
runtime::Task<std::shared_ptr<CoreAccess>> core_access(Store store, service_registry::ServiceRegistry services);

// run_statement over a fresh core store access.
runtime::Task<std::expected<Outcome, std::string>> run_statement(Store store, service_registry::ServiceRegistry services,
                                                                 std::string text, Arguments arguments = {});

}  // namespace zelto::zql_store
