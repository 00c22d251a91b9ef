#include "backend_sqlite3/connection.h"

#include <utility>

namespace zelto::backend_sqlite3 {

namespace {
// Answers "interrupt" once the transaction's handle (its strong reference)
// is gone. Reads only the weak count's target, without a lock.
int interrupt_when_abandoned(void* ctx) {
  auto* alive = static_cast<std::weak_ptr<void>*>(ctx);
  return alive->expired() ? 1 : 0;
}
}  // namespace

PooledConnection::PooledConnection(quarvel_sqlite::PooledObject object, std::weak_ptr<void> alive)
    : object_(std::move(object)) {
  auto ctx = std::make_shared<std::weak_ptr<void>>(std::move(alive));
  object_->set_progress_handler(kProgressInstructions, &interrupt_when_abandoned, std::move(ctx));
}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    object_ = std::move(o.object_);
  }
  return *this;
}

void PooledConnection::release() noexcept {
  if (!object_) return;
  object_->remove_progress_handler();
  object_ = quarvel_sqlite::PooledObject();
}

}  // namespace zelto::backend_sqlite3
