/*
 * Queues requests for a transaction's worker and turns the row batches coming back into a pull
 * stream. Producers push batches through send_row_batch, and the source built by row_stream takes
 * them in order as fill is called. When a completion channel is supplied, its outcome is awaited
 * only after the row channel has ended.
 */
#include "backend_sqlite3/worker.h"

#include <chrono>

#include "runtime/runtime.h"
#include "runtime/select.h"

namespace zelto::backend_sqlite3 {

Result<void> TxnWorkerHandle::signal(TxnWorkerSignal sig) const {
  if (!tx_) return std::unexpected(BackendError::send_error());
  if (auto sent = tx_->try_send(std::move(sig)); !sent) return std::unexpected(BackendError::send_error());
  return {};
}

runtime::Task<bool> send_row_batch(const RowSender& tx, std::vector<KvRow> batch) {
  auto sent = co_await tx.send(RowMessage(std::move(batch)));
  co_return sent.has_value();
}

}  // namespace zelto::backend_sqlite3

namespace zelto::backend_sqlite3 {
namespace {
class RowChannelSource final : public store_backend::StreamSource<KvRow> {
 public:
  RowChannelSource(RowReceiver rows, std::optional<runtime::oneshot::Receiver<Result<void>>> done)
      : rows_(std::move(rows)), done_(std::move(done)) {}

  runtime::Task<std::expected<bool, BackendError>> fill(std::vector<KvRow>& out) override {
    for (;;) {
      auto msg = co_await rows_.recv();
      if (!msg) {
        // The producer is gone. With a completion channel its outcome tells
        // a finished stream from one cut short.
        if (!done_) co_return false;
        auto outcome = co_await done_->recv();
        // Clearing it makes the outcome a one-time read: a fill after a reported failure finds the
        // rows ended and returns false.
        done_.reset();
        if (!outcome) co_return std::unexpected(BackendError::recv_disconnected());
        if (!*outcome) co_return std::unexpected(outcome->error());
        co_return false;
      }
      if (!*msg) co_return std::unexpected(std::move(msg->error()));
      // True is returned only when rows were added, so an empty batch means waiting for the next
      // message.
      if ((*msg)->empty()) continue;
      // Rows already in out stay in front: 3 held plus a batch of 64 gives 67.
      if (out.empty()) {
        out = std::move(**msg);
      } else {
        out.insert(out.end(), std::make_move_iterator((*msg)->begin()), std::make_move_iterator((*msg)->end()));
      }
      co_return true;
    }
  }

 private:
  RowReceiver rows_;
  std::optional<runtime::oneshot::Receiver<Result<void>>> done_;
};
}  // namespace

store_backend::RowStream row_stream(RowReceiver rows, std::optional<runtime::oneshot::Receiver<Result<void>>> done) {
  return store_backend::RowStream(std::make_unique<RowChannelSource>(std::move(rows), std::move(done)));
}

}  // namespace zelto::backend_sqlite3
