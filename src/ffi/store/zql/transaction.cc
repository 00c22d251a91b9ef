#include "ffi/store/zql/transaction.h"

#include <cstring>
#include <span>
#include <utility>

#include "cbor/writer.h"
#include "ffi/blocking_bridge.h"
#include "ffi/result.h"
#include "ffi/store/zql/execute.h"
#include "ffi/store/zql/ffi_access.h"
#include "ffi/zelto_instance.h"
#include "logging/log.h"
#include "lume_peer_store/by_id/transactions_by_id.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "zelto.h"

// The handle the host holds: one share of the transaction's state.
struct FfiTransaction {
  std::shared_ptr<zelto::ffi::TransactionState> state;
};

namespace zelto::ffi {

namespace {

using lume_peer_store::by_id::StoreTransactionHandle;
using store::error::Error;

constexpr std::string_view kBeginAction = "begin a transaction";
constexpr std::string_view kCompleteAction = "complete a transaction";
constexpr std::string_view kAbandonAction = "roll back an abandoned transaction";
constexpr std::string_view kListAction = "enumerate all transactions";

runtime::Task<void> roll_back_abandoned(lume_peer_store::lume_peer_store::LumePeerStore store, store::error::Uuid id) {
  StoreTransactionHandle handle(std::move(store));
  auto rolled_back = co_await handle.write_transaction_rollback(id);
  if (!rolled_back && rolled_back.error().kind() != Error::Kind::NoWriteTransactionFoundWithId &&
      rolled_back.error().kind() != Error::Kind::NoWriteTransactionActive) {
    ZLOG_ERROR(kTransactionTarget, "rollback of an abandoned transaction failed",
               logging::field("error", rolled_back.error().message()),
               logging::field("transaction_id", store::error::uuid_text(id)));
  }
}

bool transaction_gone(const Error& error) {
  const auto kind = error.kind();
  return kind == Error::Kind::NoReadTransactionFoundWithId || kind == Error::Kind::NoWriteTransactionFoundWithId ||
         kind == Error::Kind::NoWriteTransactionActive;
}

}  // namespace

std::string_view completion_action_text(CompletionAction action) noexcept {
  return action == CompletionAction::Commit ? "commit" : "rollback";
}

TransactionState::TransactionState(std::shared_ptr<Zelto> instance, bool is_read_only, std::optional<std::string> hint,
                                   store::error::Uuid id, std::uint64_t commit_id)
    : instance_(std::move(instance)), is_read_only_(is_read_only), hint_(std::move(hint)), id_(id), commit_id_(commit_id) {
  if (!is_read_only_) {
    auto [sender, receiver] = runtime::watch::channel<std::uint64_t>(0);
    commit_sender_ = std::make_unique<runtime::watch::Sender<std::uint64_t>>(std::move(sender));
    commit_receiver_ = std::make_unique<runtime::watch::Receiver<std::uint64_t>>(std::move(receiver));
  }
}

TransactionState::~TransactionState() {
  if (completed_.load()) return;
  ZLOG_WARN(kTransactionTarget, "transaction handle freed without completing the transaction; rolling it back",
            logging::field("transaction_id", store::error::uuid_text(id_)));
  auto store = instance_->core().store(kAbandonAction);
  // A closed instance has ended its transactions itself.
  if (!store) return;
  if (is_read_only_) {
    (void)StoreTransactionHandle(**store).read_transaction_rollback(id_);
    return;
  }
  spawn_unscoped(instance_->runtime_handle(), utils::TaskSpan::named("transaction_abandoned_rollback"),
                 roll_back_abandoned(**store, id_));
}

std::optional<runtime::watch::Receiver<std::uint64_t>> TransactionState::commit_id_receiver() const {
  if (!commit_sender_) return std::nullopt;
  return commit_sender_->subscribe();
}

void TransactionState::publish_commit_id() const {
  if (commit_sender_) (void)commit_sender_->send_replace(commit_id_);
}

std::vector<std::uint8_t> transaction_info_cbor(const std::optional<std::string>& hint, bool is_read_only,
                                                const store::error::Uuid& id) {
  cbor::Writer w;
  w.map(hint ? 3 : 2);
  if (hint) {
    w.text("hint");
    w.text(*hint);
  }
  w.text("is_read_only");
  w.boolean(is_read_only);
  w.text("id");
  w.text(store::error::uuid_text(id));
  return w.take();
}

runtime::Task<std::expected<std::shared_ptr<TransactionState>, FfiError>> begin_transaction(
    std::shared_ptr<Zelto> instance, bool is_read_only, std::optional<std::string> hint) {
  std::optional<lume_peer_store::lume_peer_store::LumePeerStore> store;
  {
    auto borrowed = instance->core().store(kBeginAction);
    if (!borrowed) co_return std::unexpected(FfiError::unknown());
    store.emplace(**borrowed);
  }
  StoreTransactionHandle handle(*store);
  store::error::Result<store_transaction_handle::transaction_handle::RegisteredIds> opened;
  if (is_read_only) {
    std::shared_ptr<const std::string> shared_hint;
    if (hint) shared_hint = std::make_shared<const std::string>(*hint);
    opened = co_await handle.read_transaction_returning_id(std::move(shared_hint));
  } else {
    store_write_transaction_context::WriteTransactionContext context(store_write_transaction_context::TxnOriginator::user(),
                                                                     hint);
    opened = co_await handle.write_transaction_returning_id(std::move(context));
  }
  if (!opened) co_return std::unexpected(FfiError::store_database(std::move(opened.error())));
  co_return std::make_shared<TransactionState>(std::move(instance), is_read_only, std::move(hint), opened->id,
                                               opened->txn_id);
}

runtime::Task<std::expected<QueryResult, FfiError>> transaction_execute(std::shared_ptr<TransactionState> transaction,
                                                                       std::string text,
                                                                       std::optional<std::vector<std::uint8_t>> args) {
  core::store_access::TransactionRef ref;
  ref.id = transaction->id();
  ref.commit_id = transaction->commit_id();
  ref.kind = transaction->is_read_only() ? core::store_access::TransactionKind::Read
                                         : core::store_access::TransactionKind::Write;
  ExplicitTransaction explicit_transaction{ref, transaction->commit_id_receiver()};
  core::ZeltoCore core = transaction->instance()->core();
  std::optional<ExplicitTransaction> in(std::move(explicit_transaction));
  auto result = co_await try_exec_statement_in(std::move(core), std::move(text), std::move(args), std::move(in));
  co_return result;
}

runtime::Task<std::expected<CompletionAction, FfiError>> transaction_complete(
    std::shared_ptr<TransactionState> transaction, CompletionAction action) {
  std::optional<lume_peer_store::lume_peer_store::LumePeerStore> store;
  {
    auto borrowed = transaction->instance()->core().store(kCompleteAction);
    if (!borrowed) co_return std::unexpected(FfiError::unknown());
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
    if (action == CompletionAction::Commit && !transaction->is_read_only()) transaction->publish_commit_id();
    ZLOG_DEBUG(kTransactionTarget, "transaction " + std::string(action_text) + " succeeded",
               logging::field("transaction_id", id_text));
    co_return action;
  }
  if (transaction_gone(done.error())) {
    ZLOG_DEBUG(kTransactionTarget, "transaction " + std::string(action_text) + " failed",
               logging::field("error", done.error().message()), logging::field("transaction_id", id_text));
    co_return action;
  }
  if (action == CompletionAction::Rollback) {
    ZLOG_ERROR(kTransactionTarget, "transaction " + std::string(action_text) + " failed",
               logging::field("error", done.error().message()), logging::field("transaction_id", id_text));
    co_return action;
  }
  co_return std::unexpected(FfiError::store_database(std::move(done.error())));
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

// Whether the host's continuation can be called: its `call` and `free` are set. A continuation
// without an environment is reported and told of the refusal at once.
template <class C>
bool continuation_callable(const C& continuation) {
  const bool call_ok = mf::check_fn(continuation.call, "continuation.call");
  const bool free_ok = mf::check_fn(continuation.free, "continuation.free");
  if (!call_ok && free_ok) continuation.free(continuation.env_ptr);
  return call_ok && free_ok;
}

// An argument the call refuses: the continuation receives the error on the calling thread,
// before the call returns, and is freed.
template <class C, class X>
void refuse_now(const C& continuation, zf::FfiError error) {
  using R = typename zf::detail::ContinuationArg<decltype(C::call)>::type;
  continuation.call(continuation.env_ptr, zf::to_record<R>(std::expected<X, zf::FfiError>(std::unexpected(std::move(error)))));
  continuation.free(continuation.env_ptr);
}

template <class C>
bool env_present(const C& continuation) {
  return mf::check_non_null(continuation.env_ptr, "continuation.env_ptr", "void *");
}

zelto::runtime::Task<std::expected<FfiTransaction_t*, zf::FfiError>> begin_to_handle(
    std::shared_ptr<zf::Zelto> instance, bool is_read_only, std::optional<std::string> hint) {
  auto begun = co_await zf::begin_transaction(std::move(instance), is_read_only, std::move(hint));
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return new FfiTransaction{std::move(*begun)};
}

zelto::runtime::Task<std::expected<FfiQueryResult_t*, zf::FfiError>> execute_to_handle(
    std::shared_ptr<zf::TransactionState> transaction, std::string text, std::optional<std::vector<std::uint8_t>> args) {
  auto result = co_await zf::transaction_execute(std::move(transaction), std::move(text), std::move(args));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return zf::QueryResult::into_c(std::move(*result));
}

zelto::runtime::Task<std::expected<TransactionCompletionAction_t, zf::FfiError>> complete_to_value(
    std::shared_ptr<zf::TransactionState> transaction, zf::CompletionAction action) {
  auto done = co_await zf::transaction_complete(std::move(transaction), action);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return static_cast<TransactionCompletionAction_t>(*done);
}

}  // namespace

extern "C" {

ZELTO_EXPORT FfiTransactionOptions_t zeltoffi_store_begin_transaction_options_make(void) {
  FfiTransactionOptions_t options;
  options.is_read_only = false;
  options.hint = nullptr;
  return options;
}

ZELTO_EXPORT void zeltoffi_store_begin_transaction_async_throws(
    Zelto_t const* zelto, FfiTransactionOptions_t options, BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t continuation) {
  using C = BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t;
  if (!continuation_callable(continuation)) return;
  bool ok = env_present(continuation);
  ok &= mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  std::uint8_t read_only_byte = 0;
  std::memcpy(&read_only_byte, &options.is_read_only, 1);
  if (read_only_byte > 1) {
    mf::report_invalid_value("is_read_only", "bool", read_only_byte);
    ok = false;
  }
  std::optional<std::string> hint;
  if (options.hint != nullptr) {
    hint.emplace(options.hint);
    if (!zf::statement_text(*hint)) {
      // Hints reach logs and the information map as text.
      mf::report_invalid_bit_pattern("hint", "char_p_ref", std::span<const std::uint8_t>());
      ok = false;
    }
  }
  if (!ok) return refuse_now<C, FfiTransaction_t*>(continuation, zf::FfiError::unknown());
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  const auto& handle = instance->runtime_handle();
  zf::spawn_with_continuation(handle, zelto::utils::TaskSpan::named("begin_transaction"),
                              mf::BoxDynFnMut1<C>(continuation),
                              begin_to_handle(std::move(instance), read_only_byte == 1, std::move(hint)));
}

ZELTO_EXPORT void zeltoffi_transaction_execute_async_throws(FfiTransaction_t const* transaction, char_p_ref_t statement,
                                                            uint8_t const* args_cbor, size_t args_len,
                                                            BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t continuation) {
  using C = BoxDynFnMut1_void_FfiResult_FfiQueryResult_ptr_t;
  if (!continuation_callable(continuation)) return;
  bool ok = env_present(continuation);
  ok &= mf::check_non_null(transaction, "transaction", "FfiTransaction_t const *");
  ok &= mf::check_non_null(statement, "statement", "char_p_ref");
  if (!ok) return refuse_now<C, FfiQueryResult_t*>(continuation, zf::FfiError::unknown());
  auto text = zf::statement_text(std::string_view(statement));
  if (!text) return refuse_now<C, FfiQueryResult_t*>(continuation, std::move(text.error()));
  std::optional<std::vector<std::uint8_t>> args;
  if (args_cbor != nullptr) args.emplace(args_cbor, args_cbor + args_len);
  auto state = transaction->state;
  const auto& handle = state->instance()->runtime_handle();
  zf::spawn_with_continuation(handle, zelto::utils::TaskSpan::named("transaction_execute"),
                              mf::BoxDynFnMut1<C>(continuation),
                              execute_to_handle(state, std::string(*text), std::move(args)));
}

ZELTO_EXPORT void zeltoffi_transaction_complete_async_throws(
    FfiTransaction_t const* transaction, TransactionCompletionAction_t action,
    BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t continuation) {
  using C = BoxDynFnMut1_void_FfiResult_TransactionCompletionAction_t;
  if (!continuation_callable(continuation)) return;
  bool ok = env_present(continuation);
  ok &= mf::check_non_null(transaction, "transaction", "FfiTransaction_t const *");
  if (action != TRANSACTION_COMPLETION_ACTION_COMMIT && action != TRANSACTION_COMPLETION_ACTION_ROLLBACK) {
    mf::report_invalid_value("action", "TransactionCompletionAction", action);
    ok = false;
  }
  if (!ok) return refuse_now<C, TransactionCompletionAction_t>(continuation, zf::FfiError::unknown());
  auto state = transaction->state;
  const auto& handle = state->instance()->runtime_handle();
  zf::spawn_with_continuation(handle, zelto::utils::TaskSpan::named("transaction_complete"),
                              mf::BoxDynFnMut1<C>(continuation),
                              complete_to_value(state, static_cast<zf::CompletionAction>(action)));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_transaction_info(FfiTransaction_t const* transaction) {
  if (!mf::check_non_null(transaction, "transaction", "FfiTransaction_t const *")) return mf::into_c(mf::ByteSlice());
  const auto& state = *transaction->state;
  auto cbor = zf::transaction_info_cbor(state.hint(), state.is_read_only(), state.id());
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(cbor)));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_transactions(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  zelto::cbor::Writer w;
  auto store = zelto->instance->core().store(zf::kListAction);
  if (!store) {
    w.array(0);
  } else {
    auto open = zelto::lume_peer_store::by_id::list_open_transactions(**store);
    w.array(open.size());
    // The write transaction first, then the read transactions.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& t : open) {
        if (t.write != (pass == 0)) continue;
        std::optional<std::string> hint;
        if (t.hint) hint = *t.hint;
        w.raw(zf::transaction_info_cbor(hint, !t.write, t.id));
      }
    }
  }
  auto cbor = w.take();
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(cbor)));
}

ZELTO_EXPORT void zeltoffi_transaction_free(FfiTransaction_t* transaction) { delete transaction; }

}  // extern "C"
