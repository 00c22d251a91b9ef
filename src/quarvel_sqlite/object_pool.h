#pragma once
// A bounded pool of reusable connections: at most `max_size` exist at once,
// idle ones are reused first in, first out after the manager's health check
// (unless the pool's user checks a connection itself when it fails),
// new ones are opened by the manager and pass the post-create hook before
// their first use. An idle connection marked `lend_first` goes before the
// others, or after them for a user that spares it. Waiting for a free slot
// has no time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "quarvel_sqlite/connection.h"
#include "quarvel_sqlite/manager.h"
#include "runtime/channel.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::quarvel_sqlite {

// Runs once on every newly opened connection; a failure discards it.
using PostCreateHook = std::function<std::expected<void, std::string>(Connection&)>;

struct PoolConfig {
  std::size_t max_size = 1;
  std::chrono::milliseconds create_timeout{30'000};
  std::chrono::milliseconds recycle_timeout{30'000};
  PostCreateHook post_create;
  // The manager's health check of an idle connection before it is handed
  // out again. A user that checks a connection after a failure instead
  // (Manager::recycle) turns it off and spares a statement per use.
  bool check_before_reuse = true;
};

// Why the pool handed out no connection. `message()` is the text users see.
class PoolError {
 public:
  enum class Kind { Timeout, Backend, PostCreateHook };
  static PoolError timeout() { return PoolError(Kind::Timeout, "Timeout occurred while creating a new object", {}); }
  static PoolError backend(Error e) {
    std::string text = "Error occurred while creating a new object: " + e.message();
    return PoolError(Kind::Backend, std::move(text), std::move(e));
  }
  static PoolError hook(const std::string& text) {
    return PoolError(Kind::PostCreateHook, "`post_create` hook failed: " + text, {});
  }
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The manager's failure, for Backend.
  const std::optional<Error>& source() const noexcept { return source_; }

 private:
  PoolError(Kind k, std::string m, std::optional<Error> s) : kind_(k), message_(std::move(m)), source_(std::move(s)) {}
  Kind kind_;
  std::string message_;
  std::optional<Error> source_;
};

class ObjectPool;

// A connection on loan; dropping it returns the connection as the newest
// idle one and frees its slot.
class PooledObject {
 public:
  PooledObject() = default;
  PooledObject(PooledObject&&) noexcept = default;
  PooledObject& operator=(PooledObject&& o) noexcept;
  PooledObject(const PooledObject&) = delete;
  PooledObject& operator=(const PooledObject&) = delete;
  // Most are moved from, holding nothing: those end here without a call.
  ~PooledObject() {
    if (conn_) give_back();
  }

  Connection& operator*() const noexcept { return *conn_; }
  Connection* operator->() const noexcept { return conn_.get(); }
  Connection* get() const noexcept { return conn_.get(); }
  explicit operator bool() const noexcept { return conn_ != nullptr; }

  // Closes the connection instead of returning it (its slot is freed).
  void discard() noexcept;

 private:
  friend class ObjectPool;
  PooledObject(std::weak_ptr<ObjectPool> pool, std::unique_ptr<Connection> conn, runtime::Permit slot)
      : pool_(std::move(pool)), conn_(std::move(conn)), slot_(std::move(slot)) {}
  void give_back() noexcept;

  std::weak_ptr<ObjectPool> pool_;
  std::unique_ptr<Connection> conn_;
  runtime::Permit slot_;
};

class ObjectPool : public std::enable_shared_from_this<ObjectPool> {
 public:
  static std::shared_ptr<ObjectPool> create(Manager manager, PoolConfig config);
  ObjectPool(Manager manager, PoolConfig config);

  // A connection: waits for a slot, then reuses the oldest idle connection
  // that passes the health check, or, while `open_idle` is opening one, waits
  // for that one rather than opening the file beside it, or opens a new one.
  // An idle connection marked `lend_first` goes before the others, or, with
  // `spare_lend_first`, only when no other is idle.
  runtime::Task<std::expected<PooledObject, PoolError>> get(bool spare_lend_first = false);
  // As get, when a slot is free and an idle connection passes its check at once; none (nothing
  // taken) when get would wait for either or open a connection.
  std::optional<PooledObject> try_get_idle(bool spare_lend_first = false);

  // Keeps a connection made as the pool makes its own (its post-create hook applied) among the
  // idle ones, so that the next `get` takes it rather than opening the file again.
  void adopt(std::unique_ptr<Connection> conn) { put_back(std::move(conn)); }

  // Opens one connection as `get` does and keeps it idle, when a slot is free, so that a later
  // `get` finds it ready instead of opening the file then; a `get` that finds nothing idle while
  // it opens waits for it. Blocks the calling thread while the file opens. False when no slot
  // was free or the open failed: a failure is the next `get`'s to meet and report.
  bool open_idle();

  const Manager& manager() const noexcept { return manager_; }
  const PoolConfig& config() const noexcept { return config_; }
  std::size_t max_size() const noexcept { return config_.max_size; }
  std::size_t idle_count() const;
  // The connections idle now, taken out of the pool (their slots were free already): a later
  // `get` opens what it needs.
  std::deque<std::unique_ptr<Connection>> take_idle();
  // How many connections `get` has opened since the pool was made (adopted ones not counted).
  std::uint64_t opened_count() const noexcept { return opened_.load(std::memory_order_relaxed); }

 private:
  friend class PooledObject;
  void put_back(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> take_oldest_idle(bool spare_lend_first);
  // The oldest idle connection that passes the health check (when it is on), or none.
  std::unique_ptr<Connection> take_usable_idle(bool spare_lend_first);

  Manager manager_;
  PoolConfig config_;
  runtime::Semaphore slots_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_;  // front: returned earliest
  std::atomic<std::uint64_t> opened_{0};
  // How many `open_idle` calls are opening a connection.
  runtime::watch::Sender<std::size_t> opening_{runtime::watch::channel<std::size_t>(0).first};
};

}  // namespace zelto::quarvel_sqlite
