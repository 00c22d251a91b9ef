#pragma once
// What a transaction holds between its request and its worker: the liveness
// token, the permit with its pooled connection, and the start report.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/recycling_allocator.hpp>

#include "backend_sqlite3/connection.h"
#include "runtime/semaphore.h"

namespace zelto::backend_sqlite3 {

// The requester's strong reference keeps the transaction's statements
// running; the connection's progress handler holds only a weak one and
// interrupts the running statement once it is gone.
class KeepTransactionAlive {
 public:
  // From the thread's recycling cache: one is made and let go with every transaction.
  static KeepTransactionAlive create() {
    return KeepTransactionAlive(std::allocate_shared<Token>(boost::asio::recycling_allocator<Token>()));
  }
  KeepTransactionAlive() = default;

  std::weak_ptr<void> weak() const { return std::weak_ptr<void>(std::static_pointer_cast<void>(token_)); }
  bool is_alive() const noexcept { return token_ != nullptr; }
  void reset() noexcept { token_.reset(); }

 private:
  struct Token {};
  explicit KeepTransactionAlive(std::shared_ptr<Token> t) : token_(std::move(t)) {}
  std::shared_ptr<Token> token_;
};

// Reported by the worker once the SQLite transaction has begun.
struct TxnStartInfo {
  std::uint64_t commit_id = 0;
  std::int32_t schema_version = 0;
};

// A transaction permit with its pooled connection.
struct TransactionPermit {
  // Set on the connection (pragma synchronous) before BEGIN.
  std::optional<std::int64_t> synchronous_override;
  runtime::Permit permit;
  // A background reader's turn (empty for every other transaction): held
  // until the connection is back among the idle ones, so the next reader in
  // turn finds it there instead of opening another.
  runtime::Permit turn;
  PooledConnection connection;
  bool is_write = false;
  // A write whose commit syncs the WAL (synchronous FULL or EXTRA): its commit waits for the disk.
  bool commit_syncs = false;
  // The busy time-out every pooled connection is configured with, which a
  // waiting begin puts back after its own; none: read from the connection.
  std::optional<std::chrono::milliseconds> busy_timeout;
};

}  // namespace zelto::backend_sqlite3
