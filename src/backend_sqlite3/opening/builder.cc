#include "backend_sqlite3/opening/builder.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "backend_sqlite3/opening/db_role.h"
#include "backend_sqlite3/opening/encrypt_in_place.h"
#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/inner.h"
#include "backend_sqlite3/engine/log.h"
#include "backend_sqlite3/engine/maintenance.h"
#include "backend_sqlite3/pool.h"
#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/engine/wal_hook.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "quarvel_sqlite/manager.h"
#include "store_backend/encryption.h"
#include "text_utils/utf8.h"
#include "time/generic.h"
#include "types/ids/persistence_directory.h"
#include "utils/task_executor.h"
#include "quarvel_sqlite/connection.h"

namespace zelto::backend_sqlite3 {

using quarvel_sqlite::Connection;
using quarvel_sqlite::SqliteFailure;
using store_backend::BackendError;
using store_backend::Result;

namespace {

constexpr std::string_view kTarget = "zelto_backend_sqlite3::builder";
constexpr std::string_view kCorruptPrefix = "rebuildable database failed to open cleanly; classified as corrupt for recovery: ";
constexpr std::int64_t kJournalSizeLimit = 134217728;  // 128 MiB

std::expected<void, SqliteFailure> exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  SqliteFailure failure{sqlite3_extended_errcode(db), err != nullptr ? err : sqlite3_errstr(rc)};
  sqlite3_free(err);
  return std::unexpected(std::move(failure));
}

// Keeps the path counted as in use from the first connection of an open until the environment's
// end counts it, so that a deletion of the same database cannot run in between.
class PathReservation {
 public:
  explicit PathReservation(std::filesystem::path path) : path_(std::move(path)) { path_refcounts::acquire(path_); }
  ~PathReservation() { path_refcounts::release(path_); }
  PathReservation(const PathReservation&) = delete;
  PathReservation& operator=(const PathReservation&) = delete;

 private:
  std::filesystem::path path_;
};

// The document store's administrative connection, which the maintenance task works on, kept by the
// environment. It holds a share of the environment's end until the connection is closed. Dropped
// with the environment, after the task was aborted, it closes the connection: at once, or after the
// task's current step where this thread may block (a step never waits while it holds the
// connection). On a runtime worker inside a step it leaves the close to the task's frame, which
// lets go of the connection a moment later; the end waits for that.
class AdministrativeConnection {
 public:
  using Guarded = runtime::Mutex<std::unique_ptr<Connection>>;

  AdministrativeConnection(std::unique_ptr<Connection> conn, std::shared_ptr<EnvEnd> end)
      : end_(std::make_shared<EndShare>(std::move(end))) {
    shared_ = maintenance::SharedConnection(new Guarded(std::move(conn)), [share = end_](Guarded* guarded) {
      delete guarded;
      share->let_go();
    });
  }
  AdministrativeConnection(const AdministrativeConnection&) = delete;
  AdministrativeConnection& operator=(const AdministrativeConnection&) = delete;
  ~AdministrativeConnection() {
    std::optional<Guarded::Guard> guard = on_runtime_worker() ? shared_->try_lock() : shared_->blocking_lock();
    if (!guard) return;
    (**guard).reset();
    end_->let_go();
  }

  const maintenance::SharedConnection& shared() const noexcept { return shared_; }

 private:
  // Let go by whichever comes first: the close here or the last holder's.
  class EndShare {
   public:
    explicit EndShare(std::shared_ptr<EnvEnd> end) : end_(std::move(end)) {}
    void let_go() {
      std::shared_ptr<EnvEnd> last;
      std::lock_guard lock(mu_);
      last = std::move(end_);
    }

   private:
    std::mutex mu_;
    std::shared_ptr<EnvEnd> end_;
  };

  std::shared_ptr<EndShare> end_;
  maintenance::SharedConnection shared_;
};

// `file:` URI of an existing database opened as unchanging: read-only, without locks, and
// without its journal or WAL.
std::string immutable_uri(const std::filesystem::path& file) {
  std::string out = "file:";
  for (char c : file.string()) {
    if (c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "?immutable=1";
}

// Reads the header page through a probe connection keyed with the passphrase: the failure of the open
// or the keying, or the outcome of the read. `lock_free` reads an existing file as unchanging.
Result<std::expected<void, SqliteFailure>> read_schema(const std::filesystem::path& file, const Passphrase* passphrase,
                                                       std::chrono::milliseconds busy_timeout, bool lock_free) {
  auto opened = lock_free ? Connection::open(immutable_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX)
                          : Connection::open(file.string(), quarvel_sqlite::Manager::kOpenFlags);
  if (!opened) return std::unexpected(convert_sqlite_error(opened.error()));
  sqlite3* db = (*opened)->raw();
  if (passphrase != nullptr) {
    if (auto keyed = apply_key(db, *passphrase); !keyed) return std::unexpected(convert_sqlite_error(keyed.error()));
  }
  // Another connection in the middle of a write must not pass for a wrong key.
  sqlite3_busy_timeout(db, static_cast<int>(std::min<std::int64_t>(busy_timeout.count(), INT_MAX)));
  // The header's schema cookie: reading it decrypts page 1, which tells a right key from a wrong
  // one, without loading and parsing the whole schema as any statement naming a table would.
  const std::string count = "PRAGMA schema_version;";
  auto counted = exec(db, count);
  // Read without locks, a header page caught in the middle of another connection's write can
  // fail to decrypt once; a wrong key fails every time.
  if (lock_free && !counted && counted.error().primary_code() == SQLITE_NOTADB) counted = exec(db, count);
  return counted;
}

struct OpenParams {
  std::string journal_mode;
  ConnectionSettings settings;
  std::int64_t configured_synchronous = 1;
  std::chrono::milliseconds connection_timeout{30'000};
  std::size_t max_connections = 60;
  std::chrono::milliseconds workers_ttl{5'000};
};

}  // namespace

// ------------------------------------------------------------------ small helpers

std::string_view durability_name(DurabilityMode d) noexcept { return d == DurabilityMode::Full ? "Full" : "NoSync"; }

std::shared_ptr<configuration::ParameterStore> parameter_store_of(const service_registry::ServiceRegistry& registry) {
  return registry.get<configuration::ParameterStore>();
}

std::shared_ptr<utils::TaskExecutor> task_executor_of(const service_registry::ServiceRegistry& registry) {
  return registry.get<utils::TaskExecutor>();
}

bool is_encrypted(const Backend& backend) { return is_encrypted_file(backend.env()->path()); }

BackendError convert_sqlite_error(const SqliteFailure& failure) {
  if (failure.is_corruption()) return BackendError::corrupt(failure.extended_code, failure.message);
  return BackendError::sqlite(failure.extended_code, failure.message);
}

std::optional<std::string_view> checked_journal_mode(std::string_view mode) noexcept {
  static constexpr std::array<std::string_view, 6> kModes{"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"};
  for (auto m : kModes)
    if (m == mode) return m;
  return std::nullopt;
}

std::string IncrementalVacuumStats::debug() const {
  auto secs = std::chrono::floor<std::chrono::seconds>(last);
  auto nanos = (last - secs).count();
  return fmt::format(
      "IncrementalVacuumStats {{ freed: {}, failures: {}, last: {:%Y-%m-%dT%H:%M:%S}.{:09}Z, duration_us: {}, "
      "total_duration_us: {} }}",
      freed, failures, secs, nanos, duration_us, total_duration_us);
}

namespace {

// A connection's place in its budget. SQLite destroys the user data of a function registered on
// the connection when it closes it, which is where the place is given back.
constexpr const char* kCacheShareFunction = "__zelto_cache_share";

struct CachePlace {
  std::shared_ptr<CacheBudget> budget;
  std::uint64_t kib;
  sqlite3* db;
};

void cache_share_value(sqlite3_context* context, int, sqlite3_value**) {
  const auto* place = static_cast<const CachePlace*>(sqlite3_user_data(context));
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(place->kib));
}

void leave_cache_budget(void* data) {
  auto* place = static_cast<CachePlace*>(data);
  place->budget->leave(place->db);
  delete place;
}

}  // namespace

std::expected<CacheBudget::Share, SqliteFailure> CacheBudget::join(const std::shared_ptr<CacheBudget>& budget,
                                                                   sqlite3* db) {
  const std::uint64_t n = budget->open_.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t generation = budget->generation_.fetch_add(1, std::memory_order_release) + 1;
  const std::uint64_t share = budget->share_among(n);
  auto* place = new CachePlace{budget, share, db};
  // On a failure SQLite may have destroyed the place already: it is not touched again.
  const int rc = sqlite3_create_function_v2(db, kCacheShareFunction, 0, SQLITE_UTF8, place, &cache_share_value,
                                            nullptr, nullptr, &leave_cache_budget);
  if (rc != SQLITE_OK) return std::unexpected(SqliteFailure{sqlite3_extended_errcode(db), quarvel_sqlite::failure_message(db, rc)});
  return Share{share, generation};
}

namespace {

// Runs "`prefix``n`" on `db`, the text written without an allocation: only numbers reach this
// SQL. Whether SQLite took it.
bool exec_number_pragma(sqlite3* db, std::string_view prefix, std::uint64_t n) noexcept {
  std::array<char, 64> sql{};
  if (prefix.size() + 24 > sql.size()) return false;
  std::copy(prefix.begin(), prefix.end(), sql.begin());
  auto end = std::to_chars(sql.data() + prefix.size(), sql.data() + sql.size() - 1, n).ptr;
  *end = '\0';
  return sqlite3_exec(db, sql.data(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

void CacheBudget::refit(Connection& conn) noexcept {
  // The generation before the count: a join or leave between the two leaves the generation read
  // behind, and the next lending sizes the connection again.
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  const std::uint64_t share = share_among(open_.load(std::memory_order_relaxed));
  if (exec_number_pragma(conn.raw(), "PRAGMA cache_size = -", share)) conn.cache_generation = generation;
}

void CacheBudget::set_map(Connection& conn, bool on) noexcept {
  // Outside a transaction SQLite drops a connection's map at once when its size changes, and maps
  // the file again lazily, at the first read that wants it.
  if (exec_number_pragma(conn.raw(), "PRAGMA mmap_size = ", on ? map_bytes_ : 0)) conn.maps_file = on;
}

namespace {

// configure_connection, keeping the generation of the connection's share in `generation` when the
// settings have a budget. `pooled`, when given, is the connection, made for the pool, that the
// budget places the file's map on or not, once it has joined: a connection that failed to join
// never holds the map, as no close would give it back.
Result<void> configure(sqlite3* db, const ConnectionSettings& settings, std::uint64_t* generation,
                       Connection* pooled = nullptr) {
  auto ms = settings.busy_timeout.count();
  int rc = sqlite3_busy_timeout(db, static_cast<int>(std::min<std::int64_t>(ms, INT_MAX)));
  if (rc != SQLITE_OK) return std::unexpected(convert_sqlite_error({sqlite3_extended_errcode(db), quarvel_sqlite::failure_message(db, rc)}));
  if (settings.passphrase) {
    if (auto keyed = apply_key(db, *settings.passphrase); !keyed) return std::unexpected(convert_sqlite_error(keyed.error()));
  }
  std::uint64_t cache_kib = settings.cache_size;
  std::uint64_t map_size = settings.mmap_size;
  if (settings.cache_budget) {
    auto share = CacheBudget::join(settings.cache_budget, db);
    if (!share) return std::unexpected(convert_sqlite_error(share.error()));
    cache_kib = share->kib;
    if (generation != nullptr) *generation = share->generation;
    if (pooled != nullptr && !settings.cache_budget->place_map(*pooled)) map_size = 0;
  }
  // Numbers only: nothing from outside reaches this SQL as text.
  const std::string pragmas[] = {
      fmt::format("PRAGMA synchronous = {}", settings.synchronous),
      fmt::format("PRAGMA mmap_size = {}", map_size),
      fmt::format("PRAGMA cache_size = -{}", cache_kib),
      fmt::format("PRAGMA temp_store = {}", settings.temp_store),
      fmt::format("PRAGMA wal_autocheckpoint = {}", settings.wal_autocheckpoint),
      fmt::format("PRAGMA fullfsync = {}", settings.fullfsync),
  };
  for (const auto& sql : pragmas) {
    if (auto done = exec(db, sql); !done) return std::unexpected(convert_sqlite_error(done.error()));
  }
  return {};
}

}  // namespace

Result<void> configure_connection(sqlite3* db, const ConnectionSettings& settings) {
  return configure(db, settings, nullptr);
}

quarvel_sqlite::PostCreateHook make_post_create_hook(ConnectionSettings settings, bool pooled) {
  return [settings = std::move(settings), pooled](Connection& conn) -> std::expected<void, std::string> {
    if (auto done = configure(conn.raw(), settings, &conn.cache_generation, pooled ? &conn : nullptr); !done)
      return std::unexpected(done.error().message());
    conn.set_statement_cache_capacity(kStatementCacheCapacity);
    return {};
  };
}

std::optional<BackendError> refuse_non_file(const std::filesystem::path& file) {
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found ||
      status.type() == std::filesystem::file_type::regular) {
    return std::nullopt;
  }
  const char* what = status.type() == std::filesystem::file_type::directory ? "a directory" : "a special file";
  return BackendError::other(fmt::format("{} is {}, not a database file", file.string(), what));
}

store_backend::Result<bool> settle_passphrase(const std::filesystem::path& dir, const Passphrase* passphrase,
                                              std::chrono::milliseconds busy_timeout) {
  if (passphrase != nullptr && passphrase->expose().empty()) return std::unexpected(BackendError::invalid_passphrase());
  const std::filesystem::path file = dir / kDatabaseFileName;
  if (auto refused = refuse_non_file(file)) return std::unexpected(std::move(*refused));
  const EncryptionProbe probe = check_encryption_file(file);
  if (probe == EncryptionProbe::Undetermined) return false;
  if (probe == EncryptionProbe::Encrypted && passphrase == nullptr) {
    return std::unexpected(BackendError::passphrase_not_given());
  }
  if (probe == EncryptionProbe::Plain && passphrase != nullptr) {
    return std::unexpected(BackendError::extraneous_passphrase_given());
  }
  if (passphrase == nullptr) return true;
  ensure_process_setup();
  // Only the read without locks, which never recovers or checkpoints a WAL: the usual probe the
  // open falls back to for other failures would.
  auto counted = read_schema(file, passphrase, busy_timeout, true);
  if (counted && !*counted && counted->error().primary_code() == SQLITE_NOTADB) {
    return std::unexpected(BackendError::invalid_passphrase());
  }
  return true;
}

// ------------------------------------------------------------------ builder

namespace builder {

// What an opening made before its environment, kept from the opening to its finish. The members
// go in the reverse of their order here, as a refused opening's locals went: the opening
// connection, then the pool, which waits for the opens it started, then the path's reservation.
struct Prepared::State {
  std::filesystem::path file;
  std::unique_ptr<PathReservation> reservation;
  service_registry::ServiceRegistry registry;
  std::shared_ptr<configuration::ParameterStore> params;
  std::shared_ptr<quarvel_sqlite::ObjectPool> objects;
  std::unique_ptr<ConnectionPool> pool;
  std::unique_ptr<Connection> conn;
  ConnectionSettings settings;
  bool primary_store = false;
  bool opened_ahead = false;
  std::optional<EmptyTablesAtCommit> empty_tables_at_opening;
  // The builder's callback, which what is reported goes to at once unless it is held.
  std::shared_ptr<const BackendCallback> callback;
  bool hold = false;
  std::vector<std::function<void(const BackendCallback*)>> held;

  void say(std::function<void(const BackendCallback*)> report) {
    if (hold) {
      held.push_back(std::move(report));
    } else {
      report(callback.get());
    }
  }
};

Prepared::Prepared(std::unique_ptr<State> state) : state_(std::move(state)) {}
Prepared::Prepared(Prepared&&) noexcept = default;
Prepared& Prepared::operator=(Prepared&&) noexcept = default;
Prepared::~Prepared() = default;

namespace {

// 21-22: the environment, after what was held is said.
std::shared_ptr<Backend> finish_state(Prepared::State& s, std::shared_ptr<const BackendCallback> callback) {
  for (auto& report : s.held) report(callback.get());
  s.held.clear();
  std::vector<std::shared_ptr<void>> keep_alive;
  auto end = std::make_shared<EnvEnd>(s.file);
  if (s.primary_store) {
    s.conn->remove_progress_handler();
    auto admin = std::make_shared<AdministrativeConnection>(std::move(s.conn), end);
    auto executor = task_executor_of(s.registry);
    auto handle = executor->spawn_scoped(
        utils::TaskSpan::named(maintenance::kTaskName),
        maintenance::IncrementalVacuumTask::execute(admin->shared(), s.registry, std::move(callback),
                                                    s.settings.cache_budget));
    // The task first, so that dropping the environment aborts it before the connection is closed.
    keep_alive.push_back(std::make_shared<utils::KronTaskHandle<void>>(std::move(handle)));
    keep_alive.push_back(std::move(admin));
    if (!s.opened_ahead) (void)s.pool->open_ahead();
  } else {
    // The pool's first transaction takes the opening connection instead of opening the file a
    // second time. The WAL hook above was the opening's own: from now on this connection
    // checkpoints as the pool's others do.
    sqlite3_wal_autocheckpoint(s.conn->raw(), static_cast<int>(s.settings.wal_autocheckpoint));
    s.settings.cache_budget->place_adopted(*s.conn);
    s.objects->adopt(std::move(s.conn));
  }
  auto env = std::make_shared<EnvInner>(s.file, std::move(s.pool), s.registry, std::move(s.params),
                                        std::move(keep_alive), std::move(end));
  if (s.empty_tables_at_opening) env->keep_empty_tables_at_opening(std::move(*s.empty_tables_at_opening));
  return std::make_shared<Backend>(std::move(env));
}

}  // namespace

std::shared_ptr<Backend> Prepared::finish(std::optional<BackendCallback> callback) && {
  std::shared_ptr<const BackendCallback> shared;
  if (callback) shared = std::make_shared<const BackendCallback>(std::move(*callback));
  auto state = std::move(state_);
  return finish_state(*state, std::move(shared));
}


Builder::Builder(std::filesystem::path dir, service_registry::ServiceRegistry registry)
    : dir_(std::move(dir)), registry_(std::move(registry)) {}

Builder Builder::with_callback(Callback callback) && {
  callback_ = std::make_shared<const Callback>(std::move(callback));
  return std::move(*this);
}

Builder Builder::with_relaxed_durability_watch(runtime::watch::Receiver<bool> watch) && {
  relaxed_durability_ = *watch.borrow();
  relaxed_durability_watch_ = std::make_unique<runtime::watch::Receiver<bool>>(std::move(watch));
  return std::move(*this);
}

Builder Builder::with_encryption(std::string passphrase) && {
  passphrase_.reset();  // wiped by its destructor
  passphrase_.emplace(std::string(passphrase));
  store_backend::wipe_secret(passphrase);
  return std::move(*this);
}

Builder Builder::rebuildable() && {
  rebuildable_ = true;
  return std::move(*this);
}

Builder Builder::encrypt_plain_in_place() && {
  encrypt_plain_ = true;
  return std::move(*this);
}

Builder Builder::primary_store() && {
  primary_store_ = true;
  return std::move(*this);
}

runtime::Task<Result<std::shared_ptr<Backend>>> Builder::build() && {
  // The builder moves into the task's frame at once: the task may start after the builder the
  // caller held is gone. Everything it holds, the passphrase above all, goes with that frame.
  return open(std::move(*this));
}

runtime::Task<Result<Prepared>> Builder::prepare() && { return open_prepared(std::move(*this), true); }

struct OpeningAhead::State {
  std::filesystem::path dir;
  std::optional<utils::KronTaskHandle<Result<Prepared>>> task;
  bool taken = false;
};

OpeningAhead::OpeningAhead(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpeningAhead::~OpeningAhead() = default;

std::shared_ptr<OpeningAhead> OpeningAhead::start(Builder builder, const service_registry::ServiceRegistry& registry,
                                                  std::string_view task_name) {
  auto state = std::make_unique<State>();
  state->dir = builder.dir();
  auto executor = task_executor_of(registry);
  state->task.emplace(
      executor->spawn_scoped(utils::TaskSpan::named(task_name, logging::Level::Debug), std::move(builder).prepare()));
  return std::make_shared<OpeningAhead>(std::move(state));
}

const std::filesystem::path& OpeningAhead::dir() const noexcept { return state_->dir; }

runtime::Task<std::optional<Result<Prepared>>> OpeningAhead::take() {
  if (state_->taken) co_return std::nullopt;
  state_->taken = true;
  auto joined = co_await state_->task->join();
  if (!joined) co_return std::nullopt;
  co_return std::move(*joined);
}

runtime::Task<void> OpeningAhead::let_go() {
  // The prepared database closes its connections as it goes, here.
  (void)co_await take();
}

runtime::Task<Result<std::shared_ptr<Backend>>> Builder::open(Builder self) {
  auto callback = self.callback_;
  auto prepared = co_await open_prepared(std::move(self), false);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return finish_state(*prepared->state_, std::move(callback));
}

runtime::Task<Result<Prepared>> Builder::open_prepared(Builder self, bool hold) {
  ensure_process_setup();
  // The cipher takes an empty key for no key at all: refused before anything is made on disk.
  if (self.passphrase_ && self.passphrase_->expose().empty()) {
    co_return std::unexpected(BackendError::invalid_passphrase());
  }

  // 1-3: the directory, the file, the parameters.
  auto dir = types::PersistenceDirectory::create_from_path(self.dir_);
  if (!dir) co_return std::unexpected(BackendError::other(dir.error().message));
  const std::filesystem::path file = dir->path() / kDatabaseFileName;
  if (!text_utils::is_utf8(file.native())) co_return std::unexpected(BackendError::other("DB path should be valid UTF-8"));
  if (auto refused = refuse_non_file(file)) co_return std::unexpected(std::move(*refused));
  auto state = std::make_unique<Prepared::State>();
  state->file = file;
  state->reservation = std::make_unique<PathReservation>(file);
  state->registry = self.registry_;
  state->params = parameter_store_of(self.registry_);
  state->callback = self.callback_;
  state->hold = hold;
  state->primary_store = self.primary_store_;
  const std::shared_ptr<configuration::ParameterStore>& params = state->params;

  // 4-10: the encryption check on a probe connection.
  const bool open_failure_is_corruption = self.rebuildable_ || self.relaxed_durability_;
  EncryptionProbe probe = check_encryption_file(file);
  const auto busy_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      configuration::to_duration(params->get<configuration::Seconds>("sqlite3_busy_timeout_secs")));
  if (self.encrypt_plain_ && self.passphrase_) {
    // The file is rewritten only while this opening is its one user.
    if (path_refcounts::count(file) > 1) {
      if (probe == EncryptionProbe::Plain) co_return std::unexpected(BackendError::backend_in_use());
    } else {
      auto converted = encrypt_in_place(dir->path(), *self.passphrase_, busy_timeout);
      if (!converted) co_return std::unexpected(std::move(converted.error()));
      if (*converted) probe = check_encryption_file(file);
    }
  }
  {
    std::optional<BackendError> failed;
    bool convertible = false;
    if (probe != EncryptionProbe::Undetermined && !self.passphrase_ && probe == EncryptionProbe::Encrypted) {
      failed = BackendError::passphrase_not_given();
      convertible = true;
    } else if (probe != EncryptionProbe::Undetermined && self.passphrase_ && probe == EncryptionProbe::Plain) {
      failed = BackendError::extraneous_passphrase_given();
    } else {
      const Passphrase* passphrase = self.passphrase_ ? &*self.passphrase_ : nullptr;
      auto read = [&](bool lock_free) { return read_schema(file, passphrase, busy_timeout, lock_free); };
      // An existing file is read first without locks and without its journal or WAL: a usual
      // connection would recover a WAL or journal left by a killed process, and one that closes
      // last checkpoints and deletes the WAL, so even a refused open would rewrite the files.
      // The header page alone tells a right key from a wrong one. Any other failure of that read
      // is pages caught in the middle of another connection's write: the usual probe, which waits
      // for writers, decides then (the key opened the header page, so the open goes on anyway).
      // A new file is made by the usual probe.
      const bool existing = probe != EncryptionProbe::Undetermined;
      auto counted = read(existing);
      if (existing && counted && !*counted && counted->error().primary_code() != SQLITE_NOTADB) counted = read(false);
      if (!counted) co_return std::unexpected(std::move(counted.error()));
      if (!*counted) {
        int primary = counted->error().primary_code();
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
          failed = convert_sqlite_error(counted->error());
        } else {
          failed = BackendError::invalid_passphrase();
          convertible = true;
        }
      }
    }
    if (failed) {
      if (convertible && open_failure_is_corruption) {
        co_return std::unexpected(BackendError::corrupt(SQLITE_NOTADB, std::string(kCorruptPrefix) + failed->message()));
      }
      co_return std::unexpected(std::move(*failed));
    }
  }

  // 11-13: the parameters of every pooled connection.
  OpenParams p;
  p.settings.busy_timeout = busy_timeout;
  p.settings.cache_size = params->get<std::uint64_t>("sqlite3_cache_size");
  p.configured_synchronous = static_cast<std::int64_t>(params->get<std::uint64_t>("sqlite3_synchronous"));
  p.settings.mmap_size = params->get<std::uint64_t>("sqlite3_mmap_size");
  p.settings.cache_budget = std::make_shared<CacheBudget>(p.settings.cache_size, p.settings.mmap_size);
  p.settings.temp_store = params->get<std::uint64_t>("sqlite3_temp_store");
  p.settings.wal_autocheckpoint = params->get<std::uint64_t>("sqlite3_wal_autocheckpoint");
  std::uint64_t fullfsync = params->get<std::uint64_t>("sqlite3_fullfsync");
  p.settings.synchronous = self.relaxed_durability_ ? 0 : p.configured_synchronous;
  p.settings.fullfsync = self.relaxed_durability_ ? 0 : fullfsync;
  p.journal_mode = params->get<std::string>("sqlite3_journal_mode");
  if (self.passphrase_) p.settings.passphrase = std::make_shared<const Passphrase>(*self.passphrase_);
  const DurabilityMode durability = self.relaxed_durability_ ? DurabilityMode::NoSync : DurabilityMode::Full;
  state->say([journal_mode = p.journal_mode, synchronous = p.settings.synchronous, mmap_size = p.settings.mmap_size,
              cache_size = p.settings.cache_size, temp_store = p.settings.temp_store,
              wal_autocheckpoint = p.settings.wal_autocheckpoint, fullfsync = p.settings.fullfsync,
              durability](const BackendCallback*) {
    ZLOG_INFO(kTarget, "Setting Sqlite3 backend pragmas", logging::field("journal_mode", journal_mode),
              logging::field("synchronous", synchronous), logging::field("mmap_size", mmap_size),
              logging::field("cache_size_negative", -static_cast<std::int64_t>(cache_size)),
              logging::field("temp_store", temp_store), logging::field("wal_autocheckpoint", wal_autocheckpoint),
              logging::field("fullfsync", fullfsync), logging::display("durability", durability_name(durability)));
  });
  p.connection_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      configuration::to_duration(params->get<configuration::Seconds>("sqlite3_connection_timeout_secs")));
  p.max_connections = static_cast<std::size_t>(params->get<std::uint64_t>("sqlite3_max_connections"));
  const bool file_is_new = probe == EncryptionProbe::Undetermined;

  // 14: the object pool of connections. Making it cannot fail (it needs no runtime of its own,
  // and its capacity, `sqlite3_max_connections`, is at least 32), so an open never reports
  // PoolBuild; a pool that yields no connection is Pool (step 15).
  quarvel_sqlite::PoolConfig config;
  config.max_size = p.max_connections;
  config.create_timeout = p.connection_timeout;
  config.recycle_timeout = p.connection_timeout;
  config.post_create = make_post_create_hook(p.settings, true);
  // A connection is checked when its transaction fails to begin or end (PooledConnection), not
  // with a statement of its own before every transaction.
  config.check_before_reuse = false;
  state->objects = quarvel_sqlite::ObjectPool::create(quarvel_sqlite::Manager(file.string()), std::move(config));
  const std::shared_ptr<quarvel_sqlite::ObjectPool>& objects = state->objects;

  // The pool is made before the opening connection, so that the primary store's can open its first
  // connection beside it (below).
  p.workers_ttl = std::chrono::duration_cast<std::chrono::milliseconds>(
      configuration::to_duration(params->get<configuration::Seconds>("sqlite3_workers_ttl_secs")));
  std::optional<runtime::watch::Receiver<bool>> watch;
  if (self.relaxed_durability_watch_) watch.emplace(std::move(*self.relaxed_durability_watch_));
  Durability pool_durability{std::move(watch), p.configured_synchronous};
  // The pool's write connections checkpoint at SQLite's threshold, on a thread of the pool.
  const WalCheckpointing checkpointing{
      static_cast<int>(std::min<std::uint64_t>(p.settings.wal_autocheckpoint, INT_MAX)), classify_db_role(file)};
  state->pool = std::make_unique<ConnectionPool>(objects, p.max_connections, p.workers_ttl, std::move(pool_durability),
                                                 p.settings.busy_timeout, checkpointing, p.settings.cache_budget);
  ConnectionPool* pool = state->pool.get();
  // The opening connection stays outside the pool, so the primary store's first read would open a
  // connection on the caller's road: the pool opens one on a thread of its own instead. Opening a
  // file and loading its schema is most of what the opening connection costs too, so for a file
  // that is there the two open side by side, and the store's first read, which comes right after
  // the opening, finds one ready. A new file is made and set up by the opening connection alone
  // first (its page size, journal mode and vacuum want nobody else on it).
  // Right after the opening, the store's background readers of the start-up (the attachments'
  // changes scan and collector) take their turn on one connection just as the host's first read
  // wants one, so a reopened store has a second opened ahead: otherwise one of them opens the
  // file on its own road, most often the host's read.
  const bool open_ahead_now = self.primary_store_ && !file_is_new;
  // An opening that fails after this drops the pool, which waits for those opens to end, and the
  // connections go with the pool's last holder: nothing of a refused opening keeps the file.
  state->opened_ahead = open_ahead_now;
  if (open_ahead_now) (void)pool->open_ahead(2);

  // 15: the opening connection, made as the pool makes its connections but never counted by it,
  // and never the one its readers are lent first (it maps the file as configured).
  std::unique_ptr<Connection>& conn = state->conn;
  {
    auto created = co_await time::timeout(p.connection_timeout, objects->manager().create());
    if (!created) co_return std::unexpected(BackendError::pool(quarvel_sqlite::PoolError::timeout().message()));
    if (!*created) {
      co_return std::unexpected(
          BackendError::pool(quarvel_sqlite::PoolError::backend(std::move(created->error())).message()));
    }
    conn = std::move(**created);
    if (auto hooked = make_post_create_hook(p.settings)(*conn); !hooked)
      co_return std::unexpected(BackendError::pool(quarvel_sqlite::PoolError::hook(hooked.error()).message()));
  }
  sqlite3* db = conn->raw();

  // 16: integrity, where the data can be rebuilt or was written without flushing.
  if (self.relaxed_durability_ || self.rebuildable_) {
    auto stmt = conn->prepare("PRAGMA quick_check");
    if (!stmt) co_return std::unexpected(convert_sqlite_error(stmt.error()));
    auto row = stmt->step();
    if (!row) co_return std::unexpected(convert_sqlite_error(row.error()));
    std::string first = *row ? stmt->column_text(0).value_or("") : "";
    if (first != "ok") {
      co_return std::unexpected(BackendError::corrupt(SQLITE_CORRUPT, "PRAGMA quick_check reported: " + first));
    }
  }

  // 17-18: the database-wide pragmas. The page size of a new file takes effect only while the file
  // is still empty, before the journal mode writes its first page.
  auto mode = checked_journal_mode(p.journal_mode);
  if (!mode) co_return std::unexpected(BackendError::other("unknown journal mode " + p.journal_mode));
  if (self.primary_store_ && file_is_new && !self.passphrase_) {
    if (auto done = exec(db, fmt::format("PRAGMA page_size = {}", kNewPlainStorePageSize)); !done)
      co_return std::unexpected(convert_sqlite_error(done.error()));
  }
  if (auto done = exec(db, fmt::format("PRAGMA journal_mode = {}", *mode)); !done)
    co_return std::unexpected(convert_sqlite_error(done.error()));
  if (self.primary_store_) {
    if (auto done = exec(db, fmt::format("PRAGMA journal_size_limit = {}", kJournalSizeLimit)); !done)
      co_return std::unexpected(convert_sqlite_error(done.error()));
    if (file_is_new) {
      if (auto done = exec(db, "PRAGMA auto_vacuum = 2"); !done) co_return std::unexpected(convert_sqlite_error(done.error()));
      if (auto done = exec(db, "VACUUM"); !done) co_return std::unexpected(convert_sqlite_error(done.error()));
    }
    std::optional<std::int64_t> auto_vacuum;
    if (auto stmt = conn->prepare("PRAGMA auto_vacuum"); stmt) {
      for (;;) {
        auto row = stmt->step();
        if (!row || !*row) break;
        std::int64_t value = stmt->column_int64(0);
        state->say([value](const BackendCallback*) {
          ZLOG_DEBUG(kTarget, "auto_vacuum", logging::field("auto_vacuum", value), logging::field("backend", "sqlite3"));
        });
        if (!auto_vacuum) auto_vacuum = value;
      }
    }
    state->say([auto_vacuum](const BackendCallback* callback) {
      if (callback != nullptr) (*callback)(BackendInfoEvent{BackendInfoEvent::AutoVacuum{auto_vacuum}});
    });
  }

  // 19-20: the WAL hook and the default tables.
  install_wal_hook(db, classify_db_role(file));
  if (auto tables = init_default_tables(*conn); !tables) co_return std::unexpected(std::move(tables.error()));
  // A reopened store's opening asks every collection table whether it is empty, one statement
  // each, on its caller's road; read here, beside the rest of an opening ahead, the answer is
  // ready for it. Nobody writes the file before the environment exists.
  if (self.primary_store_ && !file_is_new) state->empty_tables_at_opening = read_empty_tables_at_commit(*conn);

  state->settings = p.settings;
  co_return Prepared(std::move(state));
}

}  // namespace builder

Backend::Builder Backend::builder(std::filesystem::path dir, service_registry::ServiceRegistry registry) {
  return Builder(std::move(dir), std::move(registry));
}

}  // namespace zelto::backend_sqlite3
