// The instance's one facade over its local database, as a client context of an embedded SQL
// engine is: everything a host (the C interface, and later the network side) asks of the local
// database goes through one Session. The core builds it and owns it (ZeltoCore::session()).
//
//   auto response = co_await core.session().statements.execute("SELECT * FROM cars", std::nullopt);
//   auto begun = co_await core.session().transactions.begin(/*is_read_only=*/false, std::nullopt);
//
// A member is one more line below, built from the shared parts.
#pragma once

#include <memory>
#include <utility>

#include "core/session/documents.h"
#include "core/session/legacy_transactions.h"
#include "core/session/parts.h"
#include "core/session/subscriptions.h"
#include "core/session/statements.h"
#include "core/session/transactions.h"

namespace zelto::core::session {

class Session {
 public:
  explicit Session(Parts parts) : parts_(std::make_shared<const Parts>(std::move(parts))) {}

  const Parts& parts() const noexcept { return *parts_; }

 private:
  // Declared before the members, which are built from it.
  std::shared_ptr<const Parts> parts_;

 public:
  // ZQL statements, alone or inside the host's explicit transaction.
  const Statements statements{parts_};
  // The host's explicit transactions: begin, execute, complete, list.
  const Transactions transactions{parts_, statements};
  // The older document calls: reads, writes, removal and eviction in the host's older transactions
  // or in write transactions of their own, hashes, the encryption check, timeseries events.
  const Documents documents{parts_};
  // The older transaction handles: opened on the instance's store, committed, rolled back, dropped.
  const LegacyTransactions legacy_transactions{parts_};
  // The compiling of subscriptions' queries under the instance's parameters.
  const Subscriptions subscriptions{parts_};
};

}  // namespace zelto::core::session
