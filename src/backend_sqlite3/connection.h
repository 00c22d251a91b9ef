#pragma once
// The connection types every part of the SQLite backend works with: a
// connection with its prepared-statement cache (`prepare_cached(sql)`), a
// connection on loan from the pool (`PooledConnection`), and the mapping of
// SQLite failures onto `BackendError`.
#include <memory>

#include "quarvel_sqlite/connection.h"
#include "quarvel_sqlite/object_pool.h"
#include "store_backend/error.h"

namespace zelto::backend_sqlite3 {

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

// A connection on loan from the pool, with the liveness progress handler
// installed. Dropping it removes the handler and returns the connection.
class PooledConnection {
 public:
  // SQLite calls the handler every this many virtual-machine instructions.
  static constexpr int kProgressInstructions = 2000;

  PooledConnection() = default;
  // Installs a handler that interrupts the running statement once no strong
  // reference to `alive` is left. A handler the connection carried is replaced.
  PooledConnection(quarvel_sqlite::PooledObject object, std::weak_ptr<void> alive);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { release(); }

  Connection& operator*() const noexcept { return *object_; }
  Connection* operator->() const noexcept { return object_.get(); }
  Connection& get() const noexcept { return *object_; }
  explicit operator bool() const noexcept { return static_cast<bool>(object_); }

  // Removes the handler and returns the connection to the pool now.
  void release() noexcept;

 private:
  quarvel_sqlite::PooledObject object_;
};

}  // namespace zelto::backend_sqlite3
