#pragma once
// The warm-up every write transaction of a session's metadata starts with: it makes sure that
// the id-subscription filters, the session sync record and both scan continuities are in the
// transaction's cache view, so that the operations the transaction runs afterwards find them
// there instead of reading the database. A read transaction is never warmed.
#include <expected>

#include "runtime/task.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::sync_docs::metadata {

// Loads into the transaction's cache view each of the three values it does not hold yet, in
// the order id-subscription filters, session sync record, scan continuities. The first failing
// read ends the warm-up with its error; what was loaded before goes with the transaction's view.
runtime::Task<std::expected<void, WriteTransactionError>> warm_up(Transaction& txn);

}  // namespace zelto::sync_docs::metadata
