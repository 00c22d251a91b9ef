#pragma once
// The per-database environment shared by a backend handle, its clones and
// every live transaction: the connection pool, the table cache, the wait
// group of live worker threads, and the process-wide count of live
// environments per database path.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend_sqlite3/pool.h"
#include "backend_sqlite3/schema/schema.h"
#include "backend_sqlite3/schema/table_set.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "service_registry/service_registry.h"

namespace zelto::backend_sqlite3 {

// Counts live worker threads; a worker holds a Guard for its whole life.
class WaitGroup {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<WaitGroup> wg) : wg_(std::move(wg)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        reset();
        wg_ = std::move(o.wg_);
      }
      return *this;
    }
    ~Guard() { reset(); }
    void reset() noexcept;

   private:
    std::shared_ptr<WaitGroup> wg_;
  };

  static Guard add(const std::shared_ptr<WaitGroup>& wg);
  std::size_t live() const;
  // Waits until no worker is live, or until `deadline`; true when none is.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t live_ = 0;
};

// Whether this thread is a worker of a runtime, which must never block.
bool on_runtime_worker() noexcept;

// The process-wide count of live environments per database path.
namespace path_refcounts {
void acquire(const std::filesystem::path& path);
void release(const std::filesystem::path& path);
std::size_t count(const std::filesystem::path& path);
// Runs `f` while no environment on `path` can be created or dropped;
// `f` learns the current count.
void with_locked(const std::filesystem::path& path, const std::function<void(std::size_t)>& f);
}  // namespace path_refcounts

// Where an environment is in its life: in use; let go by its last handle,
// with connections still closing; or ended, every connection closed and its
// path no longer counted.
enum class EnvStage : std::uint8_t { Live, Ending, Ended };

// The end of one environment: it holds the path's count from the making of
// the environment until the last piece that uses the database has closed,
// then releases the count and tells whoever watches. Every such piece holds
// a share: the environment's pool until its connections are closed, and an
// administrative connection until it is closed, which may be a moment after
// the environment went when a task that was aborted still holds it.
class EnvEnd {
 public:
  explicit EnvEnd(std::filesystem::path path);
  EnvEnd(const EnvEnd&) = delete;
  EnvEnd& operator=(const EnvEnd&) = delete;
  ~EnvEnd();

  // Holding a receiver keeps nothing open.
  runtime::watch::Receiver<EnvStage> stage() const { return stage_.second; }
  // The environment's last handle has gone; its connections are closing.
  void ending() const { stage_.first.send_replace(EnvStage::Ending); }

 private:
  std::filesystem::path path_;
  std::pair<runtime::watch::Sender<EnvStage>, runtime::watch::Receiver<EnvStage>> stage_;
};

class EnvInner {
 public:
  // `keep_alive`: objects dropped with the environment after its workers
  // have ended (the builder's administrative connection and the handle of
  // its maintenance task). `end`: the environment's end, made by the caller
  // so that it can hand a share of it to an administrative connection first.
  EnvInner(std::filesystem::path path, std::unique_ptr<ConnectionPool> pool, service_registry::ServiceRegistry registry,
           std::shared_ptr<const configuration::ParameterStore> params,
           std::vector<std::shared_ptr<void>> keep_alive, std::shared_ptr<EnvEnd> end);
  EnvInner(const EnvInner&) = delete;
  EnvInner& operator=(const EnvInner&) = delete;
  // Waits until every worker thread of this environment has ended, then
  // closes the pool and lets its share of the end go. The wait never runs on a runtime
  // worker thread (it is handed to a thread of its own), and a wait longer
  // than `sqlite3_env_drop_timeout_secs` is logged as an error and goes on in
  // the background instead of ending the process.
  ~EnvInner();

  const std::filesystem::path& path() const noexcept { return path_; }
  ConnectionPool& pool() const noexcept { return *pool_; }
  TableCache& table_cache() const noexcept { return *table_cache_; }
  DocumentWriteTextCache& document_write_texts() const noexcept { return *document_write_texts_; }
  const service_registry::ServiceRegistry& registry() const noexcept { return registry_; }
  const configuration::ParameterStore& params() const noexcept { return *params_; }
  // The current `sqlite_batch_size`, read on every batched operation.
  std::uint64_t batch_size() const { return batch_size_.get(); }
  // The current `sqlite3_begin_txn_timeout_secs`, read on every begin.
  configuration::Seconds begin_timeout() const { return begin_timeout_.get(); }
  const std::shared_ptr<WaitGroup>& wait_group() const noexcept { return wait_group_; }
  // Closes the pool's idle connections now, on a thread of the pool, while what they cached is
  // still warm, for an owner that knows its last transactions are over; the environment's end
  // waits for them as for a worker, so that the administrative connection still closes last.
  void close_idle_connections() const;
  // Where the environment is in its life (see EnvStage).
  runtime::watch::Receiver<EnvStage> stage() const { return end_->stage(); }
  // The empty tables the opening found, kept before the environment is shared and never changed
  // after; none when the opening did not read them.
  void keep_empty_tables_at_opening(EmptyTablesAtCommit tables) { empty_tables_at_opening_.emplace(std::move(tables)); }
  const EmptyTablesAtCommit* empty_tables_at_opening() const noexcept {
    return empty_tables_at_opening_ ? &*empty_tables_at_opening_ : nullptr;
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<ConnectionPool> pool_;
  service_registry::ServiceRegistry registry_;
  std::shared_ptr<const configuration::ParameterStore> params_;
  configuration::CachedParameter<std::uint64_t> batch_size_;
  configuration::CachedParameter<configuration::Seconds> begin_timeout_;
  std::shared_ptr<WaitGroup> wait_group_ = std::make_shared<WaitGroup>();
  std::unique_ptr<TableCache> table_cache_ = std::make_unique<TableCache>();
  std::unique_ptr<DocumentWriteTextCache> document_write_texts_ = std::make_unique<DocumentWriteTextCache>();
  std::vector<std::shared_ptr<void>> keep_alive_;
  std::shared_ptr<EnvEnd> end_;
  std::optional<EmptyTablesAtCommit> empty_tables_at_opening_;
};

}  // namespace zelto::backend_sqlite3
