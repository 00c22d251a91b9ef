#pragma once
// The connection manager of the SQLite connection pool: opens connections to
// one database file and health-checks idle ones before they are reused.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "quarvel_sqlite/connection.h"
#include "runtime/task.h"

namespace zelto::quarvel_sqlite {

// Why a connection could not be made.
class Error {
 public:
  enum class Kind { Sqlite, Join };
  static Error sqlite(SqliteFailure f) { return Error(Kind::Sqlite, std::move(f)); }
  static Error join(std::string message) { return Error(Kind::Join, SqliteFailure{SQLITE_ERROR, std::move(message)}); }

  Kind kind() const noexcept { return kind_; }
  // The wrapped failure (for Join, its message only).
  const SqliteFailure& failure() const noexcept { return failure_; }
  // The wrapped failure's own text.
  const std::string& message() const noexcept { return failure_.message; }
  // "Sqlite(...)" / "Join(...)".
  std::string debug() const;

 private:
  Error(Kind k, SqliteFailure f) : kind_(k), failure_(std::move(f)) {}
  Kind kind_;
  SqliteFailure failure_;
};

class Manager {
 public:
  static constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

  explicit Manager(std::string path) : path_(std::move(path)) {}
  const std::string& path() const noexcept { return path_; }

  // Opens a new connection on a blocking thread of the calling runtime (or
  // inline outside every runtime, and where the calling thread may block).
  runtime::Task<std::expected<std::unique_ptr<Connection>, Error>> create() const;
  // The same open, on the calling thread.
  std::expected<std::unique_ptr<Connection>, Error> create_blocking() const;

  // Health check of an idle connection: "SELECT $1" must echo a fresh value
  // of the shared recycle counter.
  std::expected<void, std::string> recycle(Connection& conn) const;

  std::uint64_t recycle_count() const noexcept { return recycle_count_->load(); }

 private:
  std::string path_;
  std::shared_ptr<std::atomic<std::uint64_t>> recycle_count_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace zelto::quarvel_sqlite
