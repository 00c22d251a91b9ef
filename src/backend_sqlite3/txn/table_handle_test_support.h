// Table handles for the tests of statement texts and producers that run without a store. A
// handle is made only by a transaction, after the name rule, so these come from one too: the
// table is created in a scratch store whose transaction is then rolled back. And work done with a
// transaction's connection, for tests that look at or steer the connection itself.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "backend_sqlite3/opening/builder.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/txn/transaction.h"

namespace zelto::backend_sqlite3::testing {

inline store_backend::Table table_handle(std::string_view name, bool commit_id_indexed, bool collection) {
  Instance inst;
  TempDir dir;
  auto backend = inst.run(Backend::builder(dir / "db", inst.registry()).build());
  if (!backend) throw std::runtime_error("scratch store: " + backend.error().debug());
  auto txn = inst.run((*backend)->begin(true, true));
  if (!txn) throw std::runtime_error("scratch transaction: " + txn.error().debug());
  auto made = collection ? inst.run((*txn)->create_collection_table(name))
                         : inst.run((*txn)->create_table(name, commit_id_indexed));
  if (!made) throw std::runtime_error("scratch table: " + made.error().debug());
  (void)inst.run((*txn)->rollback());
  txn->reset();
  backend->reset();
  return std::move(*made);
}

// Runs `work` with the transaction's connection on its worker thread.
template <class T>
T with_connection(Instance& inst, Transaction& txn, std::function<T(Connection&)> work) {
  auto [tx, rx] = runtime::oneshot::channel<T>();
  EXPECT_TRUE(txn.worker().signal(signal::Run{[reply = std::move(tx), work = std::move(work)](Connection& conn) mutable {
    (void)std::move(reply).send(work(conn));
  }}));
  return inst.run(rx.recv()).value();
}

}  // namespace zelto::backend_sqlite3::testing
