#include "quarvel_sqlite/object_pool.h"

#include <utility>

#include "runtime/select.h"
#include "runtime/time.h"

namespace zelto::quarvel_sqlite {

PooledObject& PooledObject::operator=(PooledObject&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

void PooledObject::give_back() noexcept {
  if (conn_) {
    if (auto pool = pool_.lock()) {
      pool->put_back(std::move(conn_));
    } else {
      conn_.reset();
    }
  }
  slot_.release();
}

void PooledObject::discard() noexcept {
  conn_.reset();
  slot_.release();
}

std::shared_ptr<ObjectPool> ObjectPool::create(Manager manager, PoolConfig config) {
  return std::make_shared<ObjectPool>(std::move(manager), std::move(config));
}

ObjectPool::ObjectPool(Manager manager, PoolConfig config)
    : manager_(std::move(manager)), config_(std::move(config)), slots_(config_.max_size == 0 ? 1 : config_.max_size) {}

std::size_t ObjectPool::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

std::deque<std::unique_ptr<Connection>> ObjectPool::take_idle() {
  std::lock_guard lk(mu_);
  return std::exchange(idle_, {});
}

void ObjectPool::put_back(std::unique_ptr<Connection> conn) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(conn));
}

std::unique_ptr<Connection> ObjectPool::take_oldest_idle(bool spare_lend_first) {
  std::lock_guard lk(mu_);
  if (idle_.empty()) return nullptr;
  // A few idle connections at most: looking through them is cheaper than keeping two lists.
  auto at = idle_.begin();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->lend_first != spare_lend_first) {
      at = it;
      break;
    }
  }
  auto c = std::move(*at);
  idle_.erase(at);
  return c;
}

// The health check is one cached "SELECT $1" on an idle connection; it is run inline, its time
// limit cannot be exceeded by a statement that never touches the database file. A connection
// that fails it is closed and the next one tried.
std::unique_ptr<Connection> ObjectPool::take_usable_idle(bool spare_lend_first) {
  while (auto idle = take_oldest_idle(spare_lend_first)) {
    if (!config_.check_before_reuse || manager_.recycle(*idle)) return idle;
  }
  return nullptr;
}

bool ObjectPool::open_idle() {
  auto slot = slots_.try_acquire(1);
  if (!slot) return false;
  opening_.send_modify([](std::size_t& n) { ++n; });
  // Told after the connection is idle (or the open failed), whichever way this returns.
  struct Opened {
    const runtime::watch::Sender<std::size_t>& opening;
    ~Opened() {
      opening.send_modify([](std::size_t& n) { --n; });
    }
  } told{opening_};
  auto opened = manager_.create_blocking();
  if (!opened) return false;
  std::unique_ptr<Connection> conn = std::move(*opened);
  if (config_.post_create && !config_.post_create(*conn)) return false;
  opened_.fetch_add(1, std::memory_order_relaxed);
  put_back(std::move(conn));
  return true;
}

std::optional<PooledObject> ObjectPool::try_get_idle(bool spare_lend_first) {
  auto slot = slots_.try_acquire(1);
  if (!slot) return std::nullopt;
  if (auto idle = take_usable_idle(spare_lend_first)) return PooledObject(shared_from_this(), std::move(idle), std::move(*slot));
  return std::nullopt;
}

runtime::Task<std::expected<PooledObject, PoolError>> ObjectPool::get(bool spare_lend_first) {
  auto self = shared_from_this();
  // Slots are never closed: the wait cannot fail.
  auto slot = co_await slots_.acquire(1);
  if (!slot) co_return std::unexpected(PoolError::timeout());

  if (auto idle = take_usable_idle(spare_lend_first)) co_return PooledObject(self, std::move(idle), std::move(*slot));
  // A connection opening ahead is most of the way open: this waits for it rather than opening
  // the file again beside it, and opens one only when another `get` took it or its open failed.
  // The first connection that comes idle is taken, though the opens ahead go on with the next
  // one. The count is read before the idle ones are looked at: a connection is idle before its
  // open stops counting, so one that comes idle after the look always wakes the wait.
  if (*opening_.borrow() > 0) {
    auto opening = opening_.subscribe();
    for (;;) {
      const std::size_t still_opening = *opening.borrow_and_update();
      if (auto idle = take_usable_idle(spare_lend_first)) co_return PooledObject(self, std::move(idle), std::move(*slot));
      if (still_opening == 0) break;
      if (!co_await opening.changed()) break;
    }
  }
  if (auto idle = take_usable_idle(spare_lend_first)) co_return PooledObject(self, std::move(idle), std::move(*slot));

  auto created = co_await runtime::select(manager_.create(), runtime::sleep_for(config_.create_timeout));
  if (created.index == 1 && !created.first) co_return std::unexpected(PoolError::timeout());
  auto& opened = *created.first;
  if (!opened) co_return std::unexpected(PoolError::backend(std::move(opened.error())));
  std::unique_ptr<Connection> conn = std::move(*opened);
  opened_.fetch_add(1, std::memory_order_relaxed);
  if (config_.post_create) {
    if (auto hooked = config_.post_create(*conn); !hooked) co_return std::unexpected(PoolError::hook(hooked.error()));
  }
  co_return PooledObject(self, std::move(conn), std::move(*slot));
}

}  // namespace zelto::quarvel_sqlite
