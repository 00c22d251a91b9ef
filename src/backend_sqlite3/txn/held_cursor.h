#pragma once
// What a cursor that its reader steps shares with every other such cursor (index spans, table
// ranges): its statement is held by the transaction's lane, which drops it wherever the
// transaction ends; a step runs with the connection on the reader's thread, under the lane's lock,
// when the connection is free there, and on the worker, between a stream's batches, when a
// stream of the same transaction holds it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend_sqlite3/txn/transaction.h"
#include "backend_sqlite3/txn/worker.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::backend_sqlite3 {

class HeldCursor {
 public:
  // `ended_text`: the failure of a step once the transaction has ended.
  HeldCursor(std::shared_ptr<TxnLane> lane, std::weak_ptr<Transaction* const> txn,
             std::shared_ptr<TxnLane::HeldStatement> state, std::string ended_text)
      : lane_(std::move(lane)), txn_(std::move(txn)), state_(std::move(state)), ended_text_(std::move(ended_text)) {
    lane_->hold(state_);
  }
  ~HeldCursor() { lane_->release(std::move(state_)); }
  HeldCursor(const HeldCursor&) = delete;
  HeldCursor& operator=(const HeldCursor&) = delete;

  BackendError ended() const { return BackendError::other(ended_text_); }

  // Runs `step(connection)` on this thread: its answer; std::nullopt when the connection is in
  // use elsewhere at the moment (nothing ran); the ended failure once the transaction is gone.
  template <class T, class F>
  std::optional<Result<T>> here(F&& step) {
    // A handle rolled back or dropped has let its transaction go, even where its worker is still
    // winding it up.
    if (auto self = txn_.lock(); !self || !(*self)->worker().is_open()) return Result<T>(std::unexpect, ended());
    std::optional<Result<T>> got;
    auto ran = lane_->run_here([&](Connection& conn) { got.emplace(step(conn)); });
    if (ran == TxnLane::Here::Busy) return std::nullopt;
    if (ran == TxnLane::Here::Ended) {
      state_->ended = true;
      return Result<T>(std::unexpect, ended());
    }
    return got;
  }

  // Sends `step(connection)` to the worker: the receiver of its answer, which is dropped
  // unanswered when the transaction ends before the worker comes to it. A plain function, not a
  // coroutine: g++ 12 let a coroutine's by-value parameter go while the worker still ran the step
  // moved out of it, so the step is moved into the request here.
  template <class T, class F>
  Result<runtime::oneshot::Receiver<T>> to_worker(F step) {
    auto self = txn_.lock();
    if (!self) return std::unexpected(ended());
    auto [tx, rx] = runtime::oneshot::channel<T>();
    signal::Run run{[step = std::move(step), tx = std::move(tx)](Connection& conn) mutable {
      (void)std::move(tx).send(step(conn));
    }};
    if (auto sent = (*self)->worker().signal(std::move(run)); !sent) return std::unexpected(sent.error());
    return std::move(rx);
  }

 private:
  std::shared_ptr<TxnLane> lane_;
  std::weak_ptr<Transaction* const> txn_;
  std::shared_ptr<TxnLane::HeldStatement> state_;
  std::string ended_text_;
};

}  // namespace zelto::backend_sqlite3
