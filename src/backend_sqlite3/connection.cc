#include "backend_sqlite3/connection.h"

#include <utility>

#include <boost/asio/recycling_allocator.hpp>

#include "backend_sqlite3/opening/builder.h"

namespace zelto::backend_sqlite3 {

namespace {
// Answers "interrupt" once the transaction's handle (its strong reference)
// is gone. Reads only the weak count's target, without a lock.
int interrupt_when_abandoned(void* ctx) {
  auto* alive = static_cast<std::weak_ptr<void>*>(ctx);
  return alive->expired() ? 1 : 0;
}
}  // namespace

std::optional<quarvel_sqlite::PooledObject> WriteConnectionSlot::take() {
  std::lock_guard lk(mu_);
  return std::exchange(parked_, std::nullopt);
}

void WriteConnectionSlot::park(quarvel_sqlite::PooledObject object) {
  std::optional<quarvel_sqlite::PooledObject> previous;
  std::lock_guard lk(mu_);
  previous = std::exchange(parked_, std::move(object));
}

PooledConnection::PooledConnection(quarvel_sqlite::PooledObject object, std::weak_ptr<void> alive,
                                   std::shared_ptr<const quarvel_sqlite::ObjectPool> checker,
                                   std::shared_ptr<WriteConnectionSlot> slot, CacheBudget* budget)
    : object_(std::move(object)), checker_(std::move(checker)), slot_(std::move(slot)), budget_(budget) {
  // One a transaction: from the thread's recycling cache.
  auto ctx = std::allocate_shared<std::weak_ptr<void>>(boost::asio::recycling_allocator<std::weak_ptr<void>>(),
                                                       std::move(alive));
  object_->set_progress_handler(kProgressInstructions, &interrupt_when_abandoned, std::move(ctx));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    object_ = std::move(o.object_);
    checker_ = std::move(o.checker_);
    slot_ = std::move(o.slot_);
    budget_ = std::exchange(o.budget_, nullptr);
    suspect_ = std::exchange(o.suspect_, false);
  }
  return *this;
}

void PooledConnection::release() noexcept {
  if (!object_) return;
  object_->remove_progress_handler();
  quarvel_sqlite::PooledObject object = std::move(object_);
  object_ = quarvel_sqlite::PooledObject();
  // A connection left inside a transaction would refuse the next BEGIN.
  bool healthy = object->is_autocommit();
  if (healthy && std::exchange(suspect_, false) && checker_) healthy = checker_->manager().recycle(*object).has_value();
  if (!healthy) {
    object.discard();
    return;
  }
  // Others may have joined while it was lent: idle, it would keep the larger share's pages until
  // its next lending.
  if (budget_) budget_->fit(*object);
  if (slot_) slot_->park(std::move(object));
  // Otherwise `object` goes back to the pool here.
}

}  // namespace zelto::backend_sqlite3
