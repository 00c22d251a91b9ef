/*
 * Opens, uses, ends and lists transactions that the store keeps registered under an id. begin
 * registers one and puts its id and commit id in a shared Transaction; execute passes them to a
 * statement as a reference, and complete ends the transaction by its id. The completed flag ties
 * complete to the destructor: a record destroyed without it has its transaction rolled back. A
 * successful commit also publishes the commit id on the record's watch. Each operation borrows the
 * store for itself, so after a close begin and complete are refused and list is empty.
 */
#include "core/session/transactions.h"

#include <utility>

#include "logging/log.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "utils/kron.h"

namespace zelto::core::session {

namespace {

using lume_peer_store::by_id::StoreTransactionHandle;
using StoreError = store::error::Error;

constexpr std::string_view kBeginAction = "begin a transaction";
constexpr std::string_view kCompleteAction = "complete a transaction";
constexpr std::string_view kAbandonAction = "roll back an abandoned transaction";
constexpr std::string_view kListAction = "enumerate all transactions";

// Store and id are taken by value, because the Transaction that started this may be gone before it
// runs. The two error kinds let through mean that there is nothing left to roll back, so they are
// not logged.
runtime::Task<void> roll_back_abandoned(Store store, store::error::Uuid id) {
  StoreTransactionHandle handle(std::move(store));
  auto rolled_back = co_await handle.write_transaction_rollback(id);
  if (!rolled_back && rolled_back.error().kind() != StoreError::Kind::NoWriteTransactionFoundWithId &&
      rolled_back.error().kind() != StoreError::Kind::NoWriteTransactionActive) {
    ZLOG_ERROR(kTransactionTarget, "rollback of an abandoned transaction failed",
               logging::field("error", rolled_back.error().log_text()),
               logging::field("transaction_id", store::error::uuid_text(id)));
  }
}

// Separates errors saying that the transaction had already ended from errors in ending it;
// complete treats the first as done.
bool transaction_gone(const StoreError& error) {
  const auto kind = error.kind();
  return kind == StoreError::Kind::NoReadTransactionFoundWithId || kind == StoreError::Kind::NoWriteTransactionFoundWithId ||
         kind == StoreError::Kind::NoWriteTransactionActive;
}

}  // namespace

std::string_view completion_action_text(CompletionAction action) noexcept {
  return action == CompletionAction::Commit ? "commit" : "rollback";
}

Transaction::Transaction(std::shared_ptr<const Parts> parts, bool is_read_only, std::optional<std::string> hint,
                         store::error::Uuid id, std::uint64_t commit_id)
    : parts_(std::move(parts)), is_read_only_(is_read_only), hint_(std::move(hint)), id_(id), commit_id_(commit_id) {
  // The watch starts at 0 and gets the commit id only after a successful commit. A read
  // transaction keeps both ends null, which is what commit_id_receiver and publish_commit_id test
  // for.
  if (!is_read_only_) {
    auto [sender, receiver] = runtime::watch::channel<std::uint64_t>(0);
    commit_sender_ = std::make_unique<runtime::watch::Sender<std::uint64_t>>(std::move(sender));
    commit_receiver_ = std::make_unique<runtime::watch::Receiver<std::uint64_t>>(std::move(receiver));
  }
}

Transaction::~Transaction() {
  // complete sets the flag once the store has answered, even with an error, so no second rollback
  // is tried here. A completion refused before it reached the store leaves the flag unset.
  if (completed_.load()) return;
  ZLOG_WARN(kTransactionTarget, "transaction handle freed without completing the transaction; rolling it back",
            logging::field("transaction_id", store::error::uuid_text(id_)));
  auto store = parts_->store->try_borrow_to(kAbandonAction);
  // A closed instance has ended its transactions itself.
  if (!store) return;
  // A read rollback is a plain call and can finish here. A write rollback has to be awaited, which
  // a destructor cannot do, so it goes to the executor as a task.
  if (is_read_only_) {
    (void)StoreTransactionHandle(**store).read_transaction_rollback(id_);
    return;
  }
  // An unscoped task is not aborted when its handle goes: it runs to its end.
  (void)parts_->executor.spawn_unscoped(utils::TaskSpan::named("transaction_abandoned_rollback"),
                                        roll_back_abandoned(**store, id_));
}

store_access::TransactionRef Transaction::ref() const noexcept {
  store_access::TransactionRef ref;
  ref.id = id_;
  ref.commit_id = commit_id_;
  ref.kind = is_read_only_ ? store_access::TransactionKind::Read : store_access::TransactionKind::Write;
  return ref;
}

std::optional<runtime::watch::Receiver<std::uint64_t>> Transaction::commit_id_receiver() const {
  if (!commit_sender_) return std::nullopt;
  return commit_sender_->subscribe();
}

void Transaction::publish_commit_id() const {
  if (commit_sender_) (void)commit_sender_->send_replace(commit_id_);
}

Transactions::Transactions(std::shared_ptr<const Parts> parts, Statements statements)
    : parts_(std::move(parts)), statements_(std::move(statements)) {}

runtime::Task<std::expected<std::shared_ptr<Transaction>, session::Error>> Transactions::begin(
    bool is_read_only, std::optional<std::string> hint) const {
  std::optional<Store> store;
  {
    // The borrow ends with this block and only the copied store is used afterwards. Closing waits
    // for borrows, and opening a write transaction may itself have to wait for the single write
    // slot.
    auto borrowed = parts_->store->try_borrow_to(kBeginAction);
    if (!borrowed) co_return std::unexpected(session::Error(session::Error::Closed{borrowed.error()}));
    store.emplace(**borrowed);
  }
  StoreTransactionHandle handle(*store);
  store::error::Result<store_transaction_handle::transaction_handle::RegisteredIds> opened;
  if (is_read_only) {
    std::shared_ptr<const std::string> shared_hint;
    // A copy, because the original hint is moved into the Transaction at the end; the write branch
    // copies it for the same reason.
    if (hint) shared_hint = std::make_shared<const std::string>(*hint);
    opened = co_await handle.read_transaction_returning_id(std::move(shared_hint));
  } else {
    store_write_transaction_context::WriteTransactionContext context(store_write_transaction_context::TxnOriginator::user(),
                                                                     hint);
    opened = co_await handle.write_transaction_returning_id(std::move(context));
  }
  if (!opened) co_return std::unexpected(session::Error(session::Error::Store{std::move(opened.error())}));
  // From here on the record answers for the registered transaction: if the caller drops it, its
  // destructor rolls the transaction back.
  co_return std::make_shared<Transaction>(parts_, is_read_only, std::move(hint), opened->id, opened->txn_id);
}

runtime::Task<std::expected<Response, session::Error>> Transactions::execute(std::shared_ptr<Transaction> transaction,
                                                                             std::string text,
                                                                             std::optional<Arguments> arguments) const {
  // Awaited here instead of returning the inner task, so that this frame keeps its share of the
  // transaction until the statement is done. Otherwise a host letting go of its handle could set
  // off the destructor's rollback in the middle of it.
  auto result = co_await statements_.execute(std::move(text), std::move(arguments), transaction->ref());
  co_return result;
}

runtime::Task<std::expected<CompletionAction, session::Error>> Transactions::complete(
    std::shared_ptr<Transaction> transaction, CompletionAction action) const {
  std::optional<Store> store;
  {
    auto borrowed = parts_->store->try_borrow_to(kCompleteAction);
    if (!borrowed) co_return std::unexpected(session::Error(session::Error::Closed{borrowed.error()}));
    store.emplace(**borrowed);
  }
  StoreTransactionHandle handle(*store);
  store::error::Result<void> done;
  if (transaction->is_read_only()) {
    // A read transaction has nothing to commit.
    done = handle.read_transaction_rollback(transaction->id());
  } else if (action == CompletionAction::Rollback) {
    done = co_await handle.write_transaction_rollback(transaction->id());
  } else {
    done = co_await handle.write_transaction_commit(transaction->id());
  }
  const std::string id_text = store::error::uuid_text(transaction->id());
  const std::string_view action_text = completion_action_text(action);
  // Whatever the store answered, the transaction is no longer open under this id.
  transaction->mark_completed();
  if (done) {
    // A rolled back transaction leaves its watch at 0. A read transaction asked to commit was
    // rolled back above, yet the caller still gets Commit as the answer.
    if (action == CompletionAction::Commit && !transaction->is_read_only()) transaction->publish_commit_id();
    ZLOG_DEBUG(kTransactionTarget, "transaction " + std::string(action_text) + " succeeded",
               logging::field("transaction_id", id_text));
    co_return action;
  }
  // The transaction had ended before this call, so the caller gets its action back even for a
  // commit; the commit id is not published then.
  if (transaction_gone(done.error())) {
    ZLOG_DEBUG(kTransactionTarget, "transaction " + std::string(action_text) + " failed",
               logging::field("error", done.error().log_text()), logging::field("transaction_id", id_text));
    co_return action;
  }
  // A failed rollback is logged and still answered as done. A failed commit goes to the caller
  // instead, who must not take the writes as kept.
  if (action == CompletionAction::Rollback) {
    ZLOG_ERROR(kTransactionTarget, "transaction " + std::string(action_text) + " failed",
               logging::field("error", done.error().log_text()), logging::field("transaction_id", id_text));
    co_return action;
  }
  co_return std::unexpected(session::Error(session::Error::Store{std::move(done.error())}));
}

std::vector<OpenTransaction> Transactions::list() const {
  std::vector<OpenTransaction> out;
  auto store = parts_->store->try_borrow_to(kListAction);
  if (!store) return out;
  auto open = lume_peer_store::by_id::list_open_transactions(**store);
  out.reserve(open.size());
  // The write transaction first, then the read transactions.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& t : open) {
      // Pass 0 skips the reads and pass 1 the writes, and the store's order holds within each
      // group: read A, write B, read C come out as B, A, C.
      if (t.write != (pass == 0)) continue;
      std::optional<std::string> hint;
      if (t.hint) hint = *t.hint;
      out.push_back(OpenTransaction{t.id, std::move(hint), !t.write});
    }
  }
  return out;
}

}  // namespace zelto::core::session
