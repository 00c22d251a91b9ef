#include "lume_peer_store/sender.h"

#include "logging/log.h"
#include "lume_peer_store/metrics.h"

namespace zelto::lume_peer_store::sender {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::sender";
using SendResult = std::expected<void, DatabaseEvent>;
}  // namespace

runtime::Task<MonotonicSenderGuard> MonotonicSender::lock() {
  auto self = shared_from_this();
  auto permit = co_await self->lock_.acquire(1);
  // The lock's semaphore is never closed.
  co_return MonotonicSenderGuard(self, std::move(*permit));
}

void MonotonicSenderGuard::record(const DatabaseEvent& event) {
  if (auto* m = event.modification()) {
    touched_.insert(m->collection);
  } else if (auto* c = event.as_committed()) {
    auto changed = std::exchange(touched_, {});
    sender_->commit_info_.send_modify(
        [&](CommitInfo& info) { info.record_commit(c->txn_id, std::move(changed)); });
  } else if (event.as_rolled_back()) {
    touched_.clear();
  }
}

std::optional<SendResult> MonotonicSenderGuard::try_queue(DatabaseEvent& event) {
  auto r = sender_->events_.try_send(std::move(event));
  if (r) return SendResult{};
  if (r.error().kind == backpress::SendError<DatabaseEvent>::Kind::Full) {
    event = std::move(r.error().value);
    return std::nullopt;
  }
  return SendResult(std::unexpect, std::move(r.error().value));
}

runtime::Task<SendResult> MonotonicSenderGuard::queue_waiting(DatabaseEvent event) {
  ZLOG_DEBUG(kTarget, "database monotonic sender channel full - awaiting capacity");
  auto start = time::Instant::now();
  auto r = co_await sender_->events_.send(std::move(event));
  metrics::EVENT_DELAY_HIST.record(metrics::secs(start.elapsed()));
  if (!r) co_return SendResult(std::unexpect, std::move(r.error().value));
  ZLOG_DEBUG(kTarget, "database monotonic sender channel received capacity - event sent");
  co_return SendResult{};
}

runtime::Task<SendResult> MonotonicSenderGuard::send(DatabaseEvent event) {
  record(event);
  if (auto done = try_queue(event)) co_return std::move(*done);
  co_return co_await queue_waiting(std::move(event));
}

runtime::Task<SendResult> MonotonicSenderGuard::send_final(MonotonicSenderGuard guard, DatabaseEvent event) {
  guard.record(event);
  if (auto done = guard.try_queue(event)) co_return std::move(*done);
  // The wait for room must outlive a cancelled caller: otherwise the lock would pass to the next
  // writer before this transaction's end was published.
  auto handle = guard.sender_->executor_.runtime().handle();
  auto task = handle.spawn("database_send_event",
                           [](MonotonicSenderGuard g, DatabaseEvent e) -> runtime::Task<SendResult> {
                             co_return co_await g.queue_waiting(std::move(e));
                           }(std::move(guard), std::move(event)));
  auto r = co_await task.join();
  if (!r) co_return SendResult{};  // the runtime is shutting down; nobody is left to tell
  co_return std::move(*r);
}

void MonotonicSenderGuard::send_rollback_or_spawn_on_drop(
    MonotonicSenderGuard guard, std::uint64_t txn_id,
    std::optional<store_write_transaction_context::WriteTransactionContextHandle> handle) {
  auto event = DatabaseEvent::rolled_back(txn_id);
  guard.record(event);
  if (guard.try_queue(event)) return;
  ZLOG_DEBUG(kTarget, "database monotonic sender channel full - spawning send");
  auto rt = guard.sender_->executor_.runtime().handle();
  rt.spawn("database_send_rollback",
           [](MonotonicSenderGuard g, DatabaseEvent e,
              std::optional<store_write_transaction_context::WriteTransactionContextHandle> h) -> runtime::Task<void> {
             co_await g.queue_waiting(std::move(e));
             h.reset();
           }(std::move(guard), std::move(event), std::move(handle)));
}

}  // namespace zelto::lume_peer_store::sender
