#pragma once
// The connection types every part of the SQLite backend works with: a
// connection with its prepared-statement cache (`prepare_cached(sql)`), a
// connection on loan from the pool (`PooledConnection`), and the mapping of
// SQLite failures onto `BackendError`.
#include <memory>
#include <mutex>
#include <optional>

#include "quarvel_sqlite/connection.h"
#include "quarvel_sqlite/object_pool.h"
#include "store_backend/error.h"

namespace zelto::backend_sqlite3 {

class CacheBudget;

using quarvel_sqlite::Connection;
using quarvel_sqlite::SqliteFailure;
using quarvel_sqlite::Statement;
using store_backend::BackendError;
using store_backend::Result;

// SQLite failure -> `Sqlite`.
inline BackendError sqlite_error(const SqliteFailure& f) { return BackendError::sqlite(f.extended_code, f.message); }
// SQLite failure -> `Corrupt` when it says the file is damaged or not a
// database, else `Sqlite`.
inline BackendError sqlite_or_corrupt(const SqliteFailure& f) {
  return f.is_corruption() ? BackendError::corrupt(f.extended_code, f.message) : sqlite_error(f);
}

// Where the write transactions' connection waits between them. Writes take
// turns on one connection: its page cache and memory map stay valid across
// its own commits, where another connection would find the file changed and
// drop both. Only the holder of the write permit takes or parks it.
class WriteConnectionSlot {
 public:
  // The parked connection; none before the first write or after a failure.
  std::optional<quarvel_sqlite::PooledObject> take();
  void park(quarvel_sqlite::PooledObject object);

 private:
  std::mutex mu_;
  std::optional<quarvel_sqlite::PooledObject> parked_;
};

// A connection on loan from the pool, with the liveness progress handler
// installed. Dropping it removes the handler and returns the connection: to
// the write slot when it came for a write, else to the pool. A connection
// whose transaction failed to begin or end is health-checked first (the
// pool checks none before reuse) and closed when the check fails or it is
// still inside a transaction. One that goes back is fitted to its share of
// the page-cache budget first, so that it waits idle with no more than that.
class PooledConnection {
 public:
  // SQLite calls the handler every this many virtual-machine instructions.
  static constexpr int kProgressInstructions = 2000;

  PooledConnection() = default;
  // Installs a handler that interrupts the running statement once no strong
  // reference to `alive` is left. A handler the connection carried is replaced.
  // `checker` runs the health check; `slot`, when given, takes the connection
  // back instead of the pool. `budget`, when given, is the one the connection
  // is counted in (its place there keeps the budget while it is open).
  PooledConnection(quarvel_sqlite::PooledObject object, std::weak_ptr<void> alive,
                   std::shared_ptr<const quarvel_sqlite::ObjectPool> checker = nullptr,
                   std::shared_ptr<WriteConnectionSlot> slot = nullptr, CacheBudget* budget = nullptr);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  // Most are moved from, holding nothing: those end here without a call.
  ~PooledConnection() {
    if (object_) release();
  }

  Connection& operator*() const noexcept { return *object_; }
  Connection* operator->() const noexcept { return object_.get(); }
  Connection& get() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }

  // Removes the handler and returns the connection now.
  void release() noexcept;
  // A statement that begins or ends its transaction failed: the connection is
  // checked before it goes back.
  void mark_suspect() noexcept { suspect_ = true; }

 private:
  quarvel_sqlite::PooledObject object_;
  std::shared_ptr<const quarvel_sqlite::ObjectPool> checker_;
  std::shared_ptr<WriteConnectionSlot> slot_;
  CacheBudget* budget_ = nullptr;
  bool suspect_ = false;
};

}  // namespace zelto::backend_sqlite3
