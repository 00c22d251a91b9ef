#include "store_write_transaction_context/write_transaction_context.h"

#include <charconv>

#include <boost/asio/recycling_allocator.hpp>

namespace zelto::store_write_transaction_context {

std::string_view TxnOriginator::text() const noexcept {
  switch (kind_) {
    case Kind::User: return "User";
    case Kind::Replication: return "Replication";
    case Kind::Internal: return "Internal";
    case Kind::OvlReplication: return "OvlReplication";
    case Kind::RemoteQuery: return "RemoteQuery";
  }
  return "User";
}

bool operator==(const TxnOriginator& a, const TxnOriginator& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  if (auto* p = a.ovl_payload()) {
    auto* q = b.ovl_payload();
    if (!*p || !*q) return *p == *q;
    return **p == **q;
  }
  return a.payload_ == b.payload_;
}

// Without the locks: a context moves only while it is its caller's alone, on its way to the store
// (several times), and nothing moves out of one the store shares.
WriteTransactionContext::WriteTransactionContext(WriteTransactionContext&& o) noexcept
    : originator_(o.originator_),
      description_(std::move(o.description_)),
      hint_(std::move(o.hint_)),
      started_(o.started_),
      txn_id_(o.txn_id_) {}

std::optional<std::uint64_t> WriteTransactionContext::txn_id() const {
  std::shared_lock lk(txn_id_mu_);
  return txn_id_;
}

std::optional<time::Duration> WriteTransactionContext::active_for() const {
  std::lock_guard lk(started_mu_);
  if (!started_) return std::nullopt;
  return started_->elapsed();
}

std::optional<std::string> WriteTransactionContext::current_operation_hint() const {
  std::shared_lock lk(hint_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return hint_;
}

std::optional<CurrentOperationHintGuard> WriteTransactionContext::try_set_current_operation_hint(std::string hint) {
  {
    std::unique_lock lk(hint_mu_);
    if (hint_) return std::nullopt;
    hint_ = std::move(hint);
  }
  return CurrentOperationHintGuard(shared_from_this());
}

std::string WriteTransactionContext::to_string() const {
  // Written once into room reserved for all of it: every commit names its originator.
  const auto text = originator_.text();
  const auto id = txn_id();
  std::string out;
  out.reserve(text.size() + (description_ ? description_->size() + 3 : 0) + (id ? 32 : 0));
  out.append(text);
  if (description_) {
    out += " (";
    out += *description_;
    out += ')';
  }
  if (id) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *id).ptr;
    out += " [txn_id: ";
    out.append(digits, end);
    out += ']';
  }
  return out;
}

CurrentOperationHintGuard::~CurrentOperationHintGuard() {
  if (!ctx_) return;
  std::unique_lock lk(ctx_->hint_mu_);
  ctx_->hint_.reset();
}

void RegistrationGuard::release() noexcept {
  bool expected = false;
  if (released_.compare_exchange_strong(expected, true)) waiting_->fetch_sub(1);
}

void WriteTransactionContextHandle::enter_context(std::uint64_t txn_id) const {
  {
    std::unique_lock lk(context_->txn_id_mu_);
    context_->txn_id_ = txn_id;
  }
  {
    std::unique_lock lk(slot_->mu);
    slot_->context = context_;
  }
  {
    std::lock_guard lk(context_->started_mu_);
    context_->started_ = time::Instant::now();
  }
  guard_->release();
}

std::shared_ptr<WriteTransactionContext> WriteTransactionContextHandle::active() const {
  std::shared_lock lk(slot_->mu);
  return slot_->context;
}

WriteTransactionContextHandle SharedWriteTransactionContext::register_context(WriteTransactionContext context) {
  std::shared_ptr<ActiveSlot> slot;
  {
    std::lock_guard lk(holder_mu_);
    slot = holder_.lock();
    if (!slot) {
      // The slot ends with the last handle, wherever that is dropped: from the recycling cache of
      // the thread that made it, it measured as many allocations more as fewer.
      slot = std::make_shared<ActiveSlot>();
      holder_ = slot;
    }
  }
  waiting_->fetch_add(1);
  // Each write transaction registers once: its blocks come from the thread's recycling cache.
  auto ctx = std::allocate_shared<WriteTransactionContext>(
      boost::asio::recycling_allocator<WriteTransactionContext>(), std::move(context));
  auto guard = std::allocate_shared<RegistrationGuard>(boost::asio::recycling_allocator<RegistrationGuard>(), waiting_);
  return WriteTransactionContextHandle(std::move(slot), std::move(ctx), std::move(guard), waiting_);
}

}  // namespace zelto::store_write_transaction_context
