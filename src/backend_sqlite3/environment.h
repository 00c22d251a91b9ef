#pragma once
// The SQLite backend: a shared handle to one database's environment, and the
// transaction entry points. An asynchronous caller's write runs on a worker
// thread of its own; reads, and a blocking caller's writes, begin on the
// caller's thread and get a worker only for what needs one.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/txn/transaction.h"
#include "backend_sqlite3/txn/worker.h"
#include "store_backend/backend.h"

namespace zelto::backend_sqlite3 {

namespace builder {
class Builder;
}

// Runs one transaction's requests on its worker thread until it commits, its
// request channel closes (with no stream running) or a request fails. The
// transaction is in `lane`, which the requester may also use for short
// requests while the worker is idle (a commit made there ends the
// transaction; the worker then only finishes up once the channel closes).
runtime::Task<Result<void>> run_txn_worker(std::shared_ptr<TxnLane> lane,
                                           runtime::mpsc::Receiver<TxnWorkerSignal> requests,
                                           WaitGroup::Guard alive_worker, bool is_write);

class Backend final : public store_backend::Backend, public std::enable_shared_from_this<Backend> {
 public:
  // The builder, existence check and deletion are the opening part's.
  using Builder = builder::Builder;
  static Builder builder(std::filesystem::path dir, service_registry::ServiceRegistry registry);
  static runtime::Task<bool> exists(std::filesystem::path dir);
  static runtime::Task<Result<void>> delete_(std::filesystem::path dir);
  // Whether an environment on the database in `dir` is alive, or let go and still closing its
  // connections: until it is not, delete_ refuses.
  static bool in_use(const std::filesystem::path& dir);

  explicit Backend(std::shared_ptr<EnvInner> env) : env_(std::move(env)) {}

  Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> read_transaction() override;
  std::optional<Result<std::unique_ptr<store_backend::ReadTransaction>>> try_read_transaction_now() override;
  // A read for work nobody waits on: such readers take turns on one connection (see
  // ConnectionPool::background_turn) instead of each opening one.
  Task<Result<std::unique_ptr<store_backend::ReadTransaction>>> background_read_transaction() override;
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction() override;
  Task<Result<std::unique_ptr<store_backend::WriteTransaction>>> write_transaction_no_timeout() override;
  std::optional<Result<std::unique_ptr<store_backend::WriteTransaction>>> try_write_transaction_no_timeout_now() override;
  std::uint64_t max_batch_size() const override;

  // The same transactions with their concrete type.
  // A read given a background `turn` holds it until its connection is back in the pool.
  Task<Result<std::unique_ptr<Transaction>>> begin(bool write, bool with_timeout, runtime::Permit turn = {});

  const std::shared_ptr<EnvInner>& env() const noexcept { return env_; }

 private:
  // The begin when a permit and an idle connection are at hand (for a write, only on a thread
  // that may block): none when it would have to wait, `turn` then untouched. `wait_on_busy` as
  // for ConnectionPool::begin_here.
  std::optional<Result<std::unique_ptr<Transaction>>> begin_now(bool write, runtime::Permit& turn,
                                                                bool wait_on_busy = false) const;
  std::unique_ptr<Transaction> started(bool write, std::shared_ptr<TxnLane> lane, KeepTransactionAlive alive,
                                       TxnStartInfo info) const;

  std::shared_ptr<EnvInner> env_;
};

}  // namespace zelto::backend_sqlite3
