// Opening a database directory as an SQLite/SQLCipher backend: the builder, the facts it reports
// through its callback, and the per-connection set-up every pooled connection gets.
//
// The opening runs, in order: the process-wide SQLite set-up (log routing, durable-sync layer),
// creation of the directory, the encryption of a plain database in place where the builder asks
// for it, an encryption check on a probe connection, the SQLite parameters,
// the connection pool, the database-wide pragmas and an integrity check on the opening
// connection, the WAL hook, the default tables, and the per-path environment the backend wraps.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "backend_sqlite3/opening/encryption.h"
#include "quarvel_sqlite/object_pool.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/error.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::utils {
class TaskExecutor;
}

namespace zelto::backend_sqlite3 {

class Backend;

// The instance's parameter store and task executor from its registry. Their absence is a broken
// invariant that ends the process, as a failed registry look-up does.
std::shared_ptr<configuration::ParameterStore> parameter_store_of(const service_registry::ServiceRegistry& registry);
std::shared_ptr<utils::TaskExecutor> task_executor_of(const service_registry::ServiceRegistry& registry);

// The reclaim statistics of the incremental vacuum task.
struct IncrementalVacuumStats {
  std::uint64_t freed = 0;     // pages reclaimed in total
  std::uint64_t failures = 0;  // failed reclaim attempts in total
  // Start of the last reclaim (UTC); the epoch until one ran.
  std::chrono::sys_time<std::chrono::nanoseconds> last{};
  std::uint64_t duration_us = 0;        // the last incremental_vacuum
  std::uint64_t total_duration_us = 0;  // all of them

  // IncrementalVacuumStats { freed: 1, failures: 0, last: 2024-01-02T03:04:05.000000006Z, ... }
  std::string debug() const;
  friend bool operator==(const IncrementalVacuumStats&, const IncrementalVacuumStats&) = default;
};

// What the backend reports about its database through the builder's callback.
struct BackendInfoEvent {
  enum class Tag : std::uint8_t { AutoVacuum = 0, ReclaimStats = 1, ReclaimableBytes = 2, DbPageCountBytes = 3 };
  struct AutoVacuum {
    std::optional<std::int64_t> mode;  // 0 none, 1 full, 2 incremental; none when unread
    friend bool operator==(const AutoVacuum&, const AutoVacuum&) = default;
  };
  struct ReclaimStats {
    IncrementalVacuumStats stats;
    friend bool operator==(const ReclaimStats&, const ReclaimStats&) = default;
  };
  struct ReclaimableBytes {
    std::optional<std::int64_t> bytes;  // freelist pages times page size
    friend bool operator==(const ReclaimableBytes&, const ReclaimableBytes&) = default;
  };
  struct DbPageCountBytes {
    std::optional<std::int64_t> bytes;  // page count times page size
    friend bool operator==(const DbPageCountBytes&, const DbPageCountBytes&) = default;
  };

  std::variant<AutoVacuum, ReclaimStats, ReclaimableBytes, DbPageCountBytes> event;

  Tag tag() const noexcept { return static_cast<Tag>(event.index()); }
  friend bool operator==(const BackendInfoEvent&, const BackendInfoEvent&) = default;
};

using BackendCallback = std::function<void(const BackendInfoEvent&)>;

// How the open was asked to flush: Full, or NoSync under relaxed durability.
enum class DurabilityMode : std::uint8_t { Full, NoSync };
std::string_view durability_name(DurabilityMode d) noexcept;

// The page cache of all connections of one opened database, `sqlite3_cache_size` KiB in all: a
// connection takes, when it is made, an equal share among the connections then open (the whole
// budget when it is the only one), and gives its place back when it closes. Each join and leave
// moves the budget to a new generation, and a pooled connection with a share of an older one is
// sized again to its share among those open then when it is lent and when it is given back, as is
// the primary store's maintenance connection when its task takes it: an idle connection waits with
// no more than a current share, and one lent across a join holds its older share only until it
// goes back. Without it every connection's cache could grow to the whole size, and with readers
// taking turns on the pool's connections each of them ends up holding the same pages.
//
// With a map size, the budget also keeps the database file's memory map on one of the pool's
// reading connections: the pages of a map count in the process's memory once for every connection
// that maps them, so a scan on one connection while another sits idle with the same file mapped
// would count the file twice. The map stays where it is placed, so that no lending remaps the file
// or runs a pragma: the first connection the pool makes while no connection holds the map is made
// with it and lent for reads before the other idle ones; the others are made without one and read
// through their page cache. A connection lent for a write maps the file as configured, once, and
// keeps its map in the write slot; when the pool had to lend the holder itself for a write, the
// map goes with it and the next reader lent, or made, while none holds it takes it.
class CacheBudget {
 public:
  // A connection's share (KiB, at least 1) and the generation it is current at.
  struct Share {
    std::uint64_t kib = 0;
    std::uint64_t generation = 0;
  };

  // `map_bytes` is the connections' configured `mmap_size`; 0 leaves every connection's map alone.
  explicit CacheBudget(std::uint64_t total_kib, std::uint64_t map_bytes = 0) noexcept
      : total_kib_(total_kib), map_bytes_(map_bytes) {}
  CacheBudget(const CacheBudget&) = delete;
  CacheBudget& operator=(const CacheBudget&) = delete;

  // Counts `db` in until SQLite closes it and returns the share it takes.
  static std::expected<Share, quarvel_sqlite::SqliteFailure> join(const std::shared_ptr<CacheBudget>& budget,
                                                                  sqlite3* db);
  // `db` is the connection closing; the map it held is free for the next reader.
  void leave(sqlite3* db) noexcept {
    sqlite3* holder = db;
    map_holder_.compare_exchange_strong(holder, nullptr, std::memory_order_acq_rel);
    open_.fetch_sub(1, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_release);
  }

  // Sizes `conn`'s cache to its share among the connections open now when it was sized at an older
  // generation; one atomic read when its share is current. SQLite drops the pages past a smaller
  // size at once. A failure leaves the connection with its old size until its next lending.
  void fit(quarvel_sqlite::Connection& conn) noexcept {
    if (conn.cache_generation != generation_.load(std::memory_order_acquire)) refit(conn);
  }

  // Whether a pooled connection being made takes the file's map (see above), marked so when it
  // does; a connection made outside the pool leaves it alone. Always true without a map size.
  bool place_map(quarvel_sqlite::Connection& conn) noexcept {
    if (map_bytes_ == 0) return true;
    conn.maps_file = take_map(conn);
    return conn.maps_file;
  }
  // A connection made outside the pool, with the configured map, joining its idle ones.
  void place_adopted(quarvel_sqlite::Connection& conn) noexcept {
    if (map_bytes_ == 0) return;
    if (!take_map(conn)) set_map(conn, false);
  }

  // Before `conn` is lent for a read or a write. Nothing but a flag or two and, for a reader that
  // does not hold the map, one atomic read, unless the map has no holder, or `conn` maps the file
  // without holding it after a turn as the write connection. A pragma that fails leaves the
  // connection as it was until its next lending.
  void fit_map(quarvel_sqlite::Connection& conn, bool write) noexcept {
    if (map_bytes_ == 0) return;
    if (write) {
      if (conn.lend_first) give_up_map(conn);
      if (!conn.maps_file) set_map(conn, true);
      return;
    }
    if (conn.lend_first) return;
    if (map_holder_.load(std::memory_order_acquire) == nullptr && take_map(conn)) {
      if (!conn.maps_file) set_map(conn, true);
      return;
    }
    if (conn.maps_file) set_map(conn, false);
  }

 private:
  void refit(quarvel_sqlite::Connection& conn) noexcept;
  void set_map(quarvel_sqlite::Connection& conn, bool on) noexcept;
  // Makes `conn` the map's holder, marked to be lent first, if nobody holds it; whether it does.
  bool take_map(quarvel_sqlite::Connection& conn) noexcept {
    sqlite3* none = nullptr;
    conn.lend_first = map_holder_.compare_exchange_strong(none, conn.raw(), std::memory_order_acq_rel);
    return conn.lend_first;
  }
  void give_up_map(quarvel_sqlite::Connection& conn) noexcept {
    sqlite3* holder = conn.raw();
    map_holder_.compare_exchange_strong(holder, nullptr, std::memory_order_acq_rel);
    conn.lend_first = false;
  }
  std::uint64_t share_among(std::uint64_t open) const noexcept {
    return std::max<std::uint64_t>(1, total_kib_ / std::max<std::uint64_t>(1, open));
  }

  const std::uint64_t total_kib_;
  const std::uint64_t map_bytes_;
  // The reading connection that keeps the file's map, or none.
  std::atomic<sqlite3*> map_holder_{nullptr};
  std::atomic<std::uint64_t> open_{0};
  // Moved after `open_` at each join and leave: a connection that reads it reads a count at least
  // as new.
  std::atomic<std::uint64_t> generation_{0};
};

// The per-connection set-up, fixed when the database is opened.
struct ConnectionSettings {
  std::chrono::milliseconds busy_timeout{60'000};
  std::shared_ptr<const Passphrase> passphrase;  // none: a plain database
  std::int64_t synchronous = 1;
  std::uint64_t mmap_size = 1'073'741'824;  // 1 GiB: a store of that size is read without copying a page
  std::uint64_t cache_size = 32'000;  // applied negated: a size in KiB
  // When set, the connection's cache is its share of this budget instead of `cache_size`.
  std::shared_ptr<CacheBudget> cache_budget;
  std::uint64_t temp_store = 2;
  std::uint64_t wal_autocheckpoint = 5000;
  std::uint64_t fullfsync = 0;  // accepted and kept; flushing on this platform ignores it
};

// Runs on every connection the pool creates, in this order: the busy time-out, the key (when a
// passphrase is set), then the pragmas synchronous, mmap_size, cache_size, temp_store,
// wal_autocheckpoint and fullfsync. The first failure ends it with that SQLite error.
store_backend::Result<void> configure_connection(sqlite3* db, const ConnectionSettings& settings);

// Prepared statements a pooled connection keeps: the statements of a transaction's begin and
// end, and those of every table and index a store's reads and writes touch, without one
// collection's statements pushing out another's.
inline constexpr std::size_t kStatementCacheCapacity = 128;

// configure_connection as the object pool's post-create hook, which also sizes the
// connection's statement cache. With `pooled`, a connection the budget does not give the file's
// map to is made with `mmap_size` 0 (CacheBudget::place_map).
quarvel_sqlite::PostCreateHook make_post_create_hook(ConnectionSettings settings, bool pooled = false);

// Whether the open backend's database file is encrypted: true only when its first 16 bytes were
// read and are not the plain SQLite header.
bool is_encrypted(const Backend& backend);

// SQLite failure -> `Corrupt` for SQLITE_CORRUPT / SQLITE_NOTADB, else `Sqlite`.
store_backend::BackendError convert_sqlite_error(const quarvel_sqlite::SqliteFailure& failure);

// The text that reaches the SQL of `PRAGMA journal_mode`, or none for a mode SQLite does not
// know (the parameter's validator admits only these).
std::optional<std::string_view> checked_journal_mode(std::string_view mode) noexcept;

// The page size of a new plain document store. A stored document with its CRDT state is often
// over a kilobyte: pages of SQLite's default 4096 bytes hold two of them and leave a quarter
// unused, pages of 8192 hold five. Larger pages gain little more there and cost every small
// collection, whose b-trees take a page each, the more. The page size is in a plain file's
// header, so files made with another size open as before; an encrypted file keeps the cipher's
// default page size, which is not stored in the clear and must be known before the key can be
// checked, so a file made with another would not open.
inline constexpr std::int64_t kNewPlainStorePageSize = 8192;

// The database file of a builder over a directory, in that directory.
inline constexpr std::string_view kDatabaseFileName = "db.sql";

// The refusal of a database path that is there but is no regular file (a directory, a socket, a
// pipe): `Other`, naming the path and what it is. SQLite could only say it cannot open it, and
// reading a pipe's header would wait for a writer. Nothing when the path is a regular file (or a
// link to one) or is missing.
std::optional<store_backend::BackendError> refuse_non_file(const std::filesystem::path& file);

// What the database file a builder over `dir` would open says of `passphrase`, asked without
// making or changing anything on disk (the file is read without locks, its journal and WAL
// ignored): InvalidPassphrase for an empty passphrase or one under which the header page does not
// open, PassphraseNotGiven for an encrypted file and none, ExtraneousPassphraseGiven for a plain
// file and one, the refusal of refuse_non_file for a path that is no file. True when the file
// settled it, false when there is no file to ask (a new store). Any other failure of the read
// leaves the decision to the open.
store_backend::Result<bool> settle_passphrase(const std::filesystem::path& dir, const Passphrase* passphrase,
                                              std::chrono::milliseconds busy_timeout);

namespace builder {

class Builder;

// A database opened by Builder::prepare: its connections made, its pragmas set and its default
// tables in place, while what the opening logs and reports through its callback is held and
// nothing runs on it yet. `finish` says what was held, in order, as build() would have said it,
// starts the maintenance and makes the backend. Dropped unfinished, it closes its connections
// before the destructor returns, as a refused build does.
class Prepared {
 public:
  struct State;

  explicit Prepared(std::unique_ptr<State> state);
  Prepared(Prepared&&) noexcept;
  Prepared& operator=(Prepared&&) noexcept;
  ~Prepared();

  // With `callback`, the database reports to it from here on, the held reports first; without,
  // they are dropped, as a build without a callback makes none.
  std::shared_ptr<Backend> finish(std::optional<BackendCallback> callback) &&;

 private:
  friend class Builder;
  std::unique_ptr<State> state_;
};

class Builder {
 public:
  using Callback = BackendCallback;

  Builder(std::filesystem::path dir, service_registry::ServiceRegistry registry);
  Builder(Builder&&) noexcept = default;
  Builder& operator=(Builder&&) noexcept = default;

  // Replaces any previous callback.
  Builder with_callback(Callback callback) &&;
  // Reads the watch's current value as the durability setting and keeps the watch for the pool.
  Builder with_relaxed_durability_watch(runtime::watch::Receiver<bool> watch) &&;
  // Wipes a passphrase set earlier, then keeps this one; the argument's bytes are wiped.
  Builder with_encryption(std::string passphrase) &&;
  // The data can be rebuilt elsewhere: a failed open is reported as corruption, and the
  // database's integrity is checked at open.
  Builder rebuildable() &&;
  // The document store's database: journal size limit, incremental auto-vacuum, the vacuum task.
  Builder primary_store() &&;
  // With a passphrase: a plain database found in the directory is encrypted under it where it
  // lies before it is opened (encrypt_in_place), instead of refused as ExtraneousPassphraseGiven.
  // For a database an earlier build wrote in the clear beside encrypted ones.
  Builder encrypt_plain_in_place() &&;

  // Opens or creates the database; the builder is consumed.
  runtime::Task<store_backend::Result<std::shared_ptr<Backend>>> build() &&;
  // Opens the database as build() does but holds what would be logged or reported on the way (a
  // callback given here is not used) and starts nothing on it: an opening made ahead of the point
  // where its caller takes it up. Refusals are build()'s.
  runtime::Task<store_backend::Result<Prepared>> prepare() &&;

  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  static runtime::Task<store_backend::Result<std::shared_ptr<Backend>>> open(Builder self);
  static runtime::Task<store_backend::Result<Prepared>> open_prepared(Builder self, bool hold);

  std::filesystem::path dir_;
  std::optional<Passphrase> passphrase_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<const Callback> callback_;
  std::unique_ptr<runtime::watch::Receiver<bool>> relaxed_durability_watch_;  // boxed: receivers do not assign
  bool primary_store_ = false;
  bool relaxed_durability_ = false;
  bool rebuildable_ = false;
  bool encrypt_plain_ = false;
};

// A database's opening begun before the point where its owner takes it up, as a task of the
// registry's executor (Builder::prepare), so that it runs beside what comes before that point;
// what it logs and reports is held until the owner finishes it there.
class OpeningAhead {
 public:
  struct State;

  explicit OpeningAhead(std::unique_ptr<State> state);
  ~OpeningAhead();
  OpeningAhead(const OpeningAhead&) = delete;
  OpeningAhead& operator=(const OpeningAhead&) = delete;

  // Starts the builder's opening as the task `task_name`, a name that lives as long as the process.
  static std::shared_ptr<OpeningAhead> start(Builder builder, const service_registry::ServiceRegistry& registry,
                                             std::string_view task_name);

  const std::filesystem::path& dir() const noexcept;

  // The opening's outcome, once; none after that, nor when its task never ran to its end (the
  // runtime refused or cancelled it, and nothing of it holds the database): the owner then opens
  // the database itself, as it would have.
  runtime::Task<std::optional<store_backend::Result<Prepared>>> take();

  // When the owner did not take it: waits for the opening and lets it go, so that nothing of it
  // holds the database once this returns. Nothing when it was taken.
  runtime::Task<void> let_go();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace builder
}  // namespace zelto::backend_sqlite3
