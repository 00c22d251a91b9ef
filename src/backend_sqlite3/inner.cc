#include "backend_sqlite3/inner.h"

#include <fmt/core.h>

#include <thread>

#include "logging/log.h"
#include "runtime/detail/runtime_core.h"
#include "utils/task_executor.h"

namespace zelto::backend_sqlite3 {

namespace {
constexpr std::string_view kTarget = "zelto_backend_sqlite3::inner";

std::mutex& refcount_mutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::filesystem::path, std::size_t>& refcount_map() {
  static std::map<std::filesystem::path, std::size_t> map;
  return map;
}

logging::Level ladder(std::chrono::steady_clock::duration elapsed) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (s == 0) return logging::Level::Trace;
  if (s <= 5) return logging::Level::Debug;
  if (s <= 45) return logging::Level::Warn;
  return logging::Level::Error;
}

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void log_at(logging::Level level, const std::string& text) { ZLOG_EVENT(level, kTarget, text); }

// What outlives the environment object while its workers finish.
struct Remains {
  std::unique_ptr<ConnectionPool> pool;
  std::unique_ptr<TableCache> table_cache;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::shared_ptr<WaitGroup> wait_group;
  std::chrono::steady_clock::time_point started;
  std::chrono::milliseconds limit;
  std::shared_ptr<EnvEnd> end;
};

// A worker or blocking thread of some runtime.
bool on_runtime_thread() noexcept {
  auto* ctx = runtime::detail::thread_context();
  return ctx != nullptr && ctx->core != nullptr && ctx->role != runtime::detail::ThreadRole::none;
}

// Hands `job` to a thread that may block for as long as it needs: a blocking
// job of the calling thread's runtime, which joins it when it shuts down.
// Only outside every runtime, or when the runtime refuses (it is shutting
// down), does it get a thread of its own, as nothing may then wait for it.
void hand_off(std::function<void()> job) {
  if (auto h = runtime::Handle::try_current()) {
    auto shared = std::make_shared<std::function<void()>>(std::move(job));
    auto handle = utils::TaskExecutor(*h).spawn_blocking("sqlite env drop", [shared] { (*shared)(); });
    if (handle.is_running()) return;
    job = std::move(*shared);
  }
  std::thread([job = std::move(job)] {
    runtime::detail::set_thread_name("sqlite env drop");
    job();
  }).detach();
}

// Starts `job` as a blocking job of the calling thread's runtime; false when the runtime refuses
// it (it is shutting down), and `job` is left to the caller.
template <class Job>
bool spawn_beside(Job& job) {
  auto h = runtime::Handle::try_current();
  if (!h) return false;
  auto shared = std::make_shared<Job>(job);
  auto handle = utils::TaskExecutor(*h).spawn_blocking("sqlite env drop", [shared] { (*shared)(); });
  return handle.is_running();
}

// Runs `job` here, unless this is a runtime worker, which must not block.
void run_where_blocking_is_allowed(std::function<void()> job) {
  if (on_runtime_worker()) {
    hand_off(std::move(job));
  } else {
    job();
  }
}

void finish(Remains& r) {
  log_at(ladder(std::chrono::steady_clock::now() - r.started),
         fmt::format("SQLite worker thread unblocked after {}ms)", whole_ms(std::chrono::steady_clock::now() - r.started)));
  // The private runtime's drop joins its (parked) worker threads.
  std::optional<runtime::Runtime> rt;
  if (r.pool) rt = r.pool->take_runtime();
  r.pool.reset();
  // The end waits for the join too, so nothing of the environment runs once it has come. Nothing
  // that is left (the table cache, the administrative connection and its task) runs on those
  // threads, so the join is handed on before the last connection closes and runs beside it where
  // it goes to another thread; the end comes with whichever of the two finishes last. On a thread
  // of another runtime, a blocking one too, it goes to that runtime's blocking threads, which its
  // shutdown joins: run here, it would hold up the close of the last connection by the join's time.
  // Outside every runtime it runs here, as nothing would wait for a thread of its own.
  auto end = std::move(r.end);
  if (rt) {
    const bool beside = on_runtime_thread() && !rt->handle().core().owns_current_thread();
    auto owned = std::make_shared<std::optional<runtime::Runtime>>(std::move(rt));
    auto join = [owned, end]() mutable {
      owned->reset();
      end.reset();
    };
    if (!beside || !spawn_beside(join)) run_where_blocking_is_allowed(std::move(join));
  }
  r.table_cache.reset();
  r.keep_alive.clear();
}

// Waits with the logging ladder. With `bounded`, gives up after the limit
// and answers false.
bool wait_for_workers(Remains& r, bool bounded) {
  auto next_mark = std::chrono::steady_clock::duration::zero();
  std::optional<logging::Level> last_level;
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - r.started;
    auto level = ladder(elapsed);
    if (r.wait_group->live() == 0) return true;
    if (elapsed >= next_mark || level != last_level) {
      log_at(level, fmt::format("SQLite worker thread blocked during drop - looping to try again (elapsed: {}ms)",
                                whole_ms(elapsed)));
      next_mark += std::chrono::seconds(10);
      last_level = level;
    }
    if (bounded && std::chrono::steady_clock::now() - r.started > r.limit) return false;
    // Wakes as soon as the last worker ends; the 10 ms bound only paces the log.
    if (r.wait_group->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(10))) return true;
  }
}
}  // namespace

bool on_runtime_worker() noexcept {
  auto* ctx = runtime::detail::thread_context();
  return ctx != nullptr && ctx->role == runtime::detail::ThreadRole::worker;
}

// ------------------------------------------------------------------ WaitGroup

WaitGroup::Guard WaitGroup::add(const std::shared_ptr<WaitGroup>& wg) {
  {
    std::lock_guard lk(wg->mu_);
    ++wg->live_;
  }
  return Guard(wg);
}

void WaitGroup::Guard::reset() noexcept {
  if (!wg_) return;
  {
    std::lock_guard lk(wg_->mu_);
    --wg_->live_;
  }
  wg_->cv_.notify_all();
  wg_.reset();
}

std::size_t WaitGroup::live() const {
  std::lock_guard lk(mu_);
  return live_;
}

bool WaitGroup::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_until(lk, deadline, [&] { return live_ == 0; });
}

// ------------------------------------------------------------------ path counts

namespace path_refcounts {
void acquire(const std::filesystem::path& path) {
  std::lock_guard lk(refcount_mutex());
  ++refcount_map()[path];
}
void release(const std::filesystem::path& path) {
  std::lock_guard lk(refcount_mutex());
  auto& map = refcount_map();
  auto it = map.find(path);
  if (it == map.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    map.erase(it);
  }
}
std::size_t count(const std::filesystem::path& path) {
  std::lock_guard lk(refcount_mutex());
  auto& map = refcount_map();
  auto it = map.find(path);
  return it == map.end() ? 0 : it->second;
}
void with_locked(const std::filesystem::path& path, const std::function<void(std::size_t)>& f) {
  std::lock_guard lk(refcount_mutex());
  auto& map = refcount_map();
  auto it = map.find(path);
  f(it == map.end() ? 0 : it->second);
}
}  // namespace path_refcounts

// ------------------------------------------------------------------ EnvEnd

EnvEnd::EnvEnd(std::filesystem::path path)
    : path_(std::move(path)), stage_(runtime::watch::channel<EnvStage>(EnvStage::Live)) {
  path_refcounts::acquire(path_);
}

EnvEnd::~EnvEnd() {
  path_refcounts::release(path_);
  stage_.first.send_replace(EnvStage::Ended);
}

// ------------------------------------------------------------------ EnvInner

EnvInner::EnvInner(std::filesystem::path path, std::unique_ptr<ConnectionPool> pool,
                   service_registry::ServiceRegistry registry,
                   std::shared_ptr<const configuration::ParameterStore> params,
                   std::vector<std::shared_ptr<void>> keep_alive, std::shared_ptr<EnvEnd> end)
    : path_(std::move(path)),
      pool_(std::move(pool)),
      registry_(std::move(registry)),
      params_(std::move(params)),
      batch_size_(params_->cached<std::uint64_t>("sqlite_batch_size")),
      begin_timeout_(params_->cached<configuration::Seconds>("sqlite3_begin_txn_timeout_secs")),
      keep_alive_(std::move(keep_alive)),
      end_(std::move(end)) {}

void EnvInner::close_idle_connections() const {
  (void)pool_->close_idle(std::make_shared<WaitGroup::Guard>(WaitGroup::add(wait_group_)));
}

EnvInner::~EnvInner() {
  end_->ending();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      configuration::to_duration(params_->get<configuration::Seconds>("sqlite3_env_drop_timeout_secs")));
  auto r = std::make_shared<Remains>(Remains{std::move(pool_), std::move(table_cache_),
                                             std::move(keep_alive_), wait_group_, std::chrono::steady_clock::now(),
                                             limit, std::move(end_)});
  // The common case: every worker has ended, nothing to wait for.
  if (r->wait_group->live() == 0) {
    finish(*r);
    return;
  }
  if (!on_runtime_worker() && wait_for_workers(*r, true)) {
    finish(*r);
    return;
  }
  if (!on_runtime_worker()) {
    ZLOG_ERROR(kTarget, "SQLite worker thread blocked for too long during drop()");
  }
  // A runtime worker must not block, and a stuck worker must not hold the
  // dropping thread for ever: the rest of the wait goes to a thread that may.
  hand_off([r] {
    wait_for_workers(*r, false);
    finish(*r);
  });
}

}  // namespace zelto::backend_sqlite3
