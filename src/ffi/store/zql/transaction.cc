/*
 * Carries transactions across the C interface: begin, execute and complete run as tasks on the
 * instance's runtime and answer through a host continuation, while the information calls answer
 * directly with CBOR bytes. An asynchronous call first checks that the continuation can be called,
 * then its other arguments, and either refuses on the calling thread or hands a coroutine to
 * `spawn_with_continuation`. The handle from begin is what execute, complete and info take, and it
 * is the host's to free. Handle and running tasks share ownership of the same `TransactionShare`,
 * which ties the transaction to its instance.
 */
#include "ffi/store/zql/transaction.h"

#include <cstring>
#include <span>
#include <utility>

#include "cbor/writer.h"
#include "core/session/session.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/zql/execute.h"
#include "ffi/store/zql/ffi_access.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "zelto.h"

// The handle the host holds: one share of the transaction.
struct FfiTransaction {
  // Tasks copy this pointer, so a handle freed after execute or complete has returned does not
  // take the transaction away from work still under way.
  std::shared_ptr<zelto::ffi::TransactionShare> state;
};

namespace zelto::ffi {

// The completion calls cast between the two enums by number in both directions, so a value changed
// on one side alone has to stop the build here.
static_assert(static_cast<TransactionCompletionAction_t>(core::session::CompletionAction::Commit) ==
              TRANSACTION_COMPLETION_ACTION_COMMIT);
static_assert(static_cast<TransactionCompletionAction_t>(core::session::CompletionAction::Rollback) ==
              TRANSACTION_COMPLETION_ACTION_ROLLBACK);

// Encodes one transaction as a CBOR map. Both the single-transaction call and the listing use it,
// so a change of keys shows in both.
std::vector<std::uint8_t> transaction_info_cbor(const std::optional<std::string>& hint, bool is_read_only,
                                                const store::error::Uuid& id) {
  cbor::Writer w;
  // The head announces the number of pairs before they are written, so it has to agree with the
  // branch below: 3 with a hint, 2 without, where the key is left out rather than written as null.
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

}  // namespace zelto::ffi

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;

// Whether the host's continuation can be called: its `call` and `free` are set. A continuation
// without an environment is reported and told of the refusal at once.
template <class C>
bool continuation_callable(const C& continuation) {
  // Both pointers are checked before either result is used, so a continuation missing both gets
  // both reports.
  const bool call_ok = mf::check_fn(continuation.call, "continuation.call");
  const bool free_ok = mf::check_fn(continuation.free, "continuation.free");
  // With `call` missing the error can't be delivered, but the environment can still be released.
  // With `free` missing nothing is invoked, not even a valid `call`.
  if (!call_ok && free_ok) continuation.free(continuation.env_ptr);
  return call_ok && free_ok;
}

// An argument the call refuses: the continuation receives the error on the calling thread,
// before the call returns, and is freed.
template <class C, class X>
void refuse_now(const C& continuation, zf::FfiError error) {
  using R = typename zf::detail::ContinuationArg<decltype(C::call)>::type;
  // `X` is the success type and holds no value here; it is named only so that the expected can be
  // turned into the record `R` that `call` takes.
  continuation.call(continuation.env_ptr, zf::to_record<R>(std::expected<X, zf::FfiError>(std::unexpected(std::move(error)))));
  continuation.free(continuation.env_ptr);
}

// Kept apart from the check of the function pointers because a null environment still leaves
// `call` usable: the caller goes on to refuse through it instead of returning silently.
template <class C>
bool env_present(const C& continuation) {
  return mf::check_non_null(continuation.env_ptr, "continuation.env_ptr", "void *");
}

// Parameters are taken by value because the coroutine outlives the exported call. On success the
// new handle holds the instance as well as the transaction, and the host owns it.
zelto::runtime::Task<std::expected<FfiTransaction_t*, zf::FfiError>> begin_to_handle(
    std::shared_ptr<zf::Zelto> instance, bool is_read_only, std::optional<std::string> hint) {
  zelto::core::ZeltoCore core = instance->core();
  auto begun = co_await core.session().transactions.begin(is_read_only, std::move(hint));
  if (!begun) co_return std::unexpected(zf::from_session_error(begun.error()));
  co_return new FfiTransaction{std::make_shared<zf::TransactionShare>(std::move(instance), std::move(*begun))};
}

// Runs one statement in the transaction. Bad arguments, a session error and a response that can't
// be made into a result each end it early with an error, so a result handle exists only on full
// success.
zelto::runtime::Task<std::expected<FfiQueryResult_t*, zf::FfiError>> execute_to_handle(
    std::shared_ptr<zf::TransactionShare> share, std::string text, std::optional<std::vector<std::uint8_t>> args) {
  zelto::core::ZeltoCore core = share->instance->core();
  // The span views `args`, which lives in the coroutine's frame and so outlasts this use. Absent
  // arguments stay absent rather than becoming an empty span.
  auto arguments =
      zf::statement_arguments(core, args ? std::optional<std::span<const std::uint8_t>>(*args) : std::nullopt);
  if (!arguments) co_return std::unexpected(std::move(arguments.error()));
  auto response =
      co_await core.session().transactions.execute(share->transaction, std::move(text), std::move(*arguments));
  if (!response) co_return std::unexpected(zf::from_session_error(response.error()));
  auto result = zf::query_result_from_response(std::move(*response));
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The statement committed nothing itself: its writes count from the transaction's commit.
  (*result)->commit_id.reset();
  // Without a receiver the result is left with no commit id, since the reset above has already
  // dropped whatever the response brought.
  if (auto receiver = share->transaction->commit_id_receiver()) (*result)->commit_id.emplace(std::move(*receiver));
  co_return zf::QueryResult::into_c(std::move(*result));
}

// Ends the transaction by commit or rollback. The host gets back the action that `complete`
// yields, not an echo of the one it asked for.
zelto::runtime::Task<std::expected<TransactionCompletionAction_t, zf::FfiError>> complete_to_value(
    std::shared_ptr<zf::TransactionShare> share, zelto::core::session::CompletionAction action) {
  zelto::core::ZeltoCore core = share->instance->core();
  auto done = co_await core.session().transactions.complete(share->transaction, action);
  if (!done) co_return std::unexpected(zf::from_session_error(done.error()));
  co_return static_cast<TransactionCompletionAction_t>(*done);
}

}  // namespace

extern "C" {

// Defaults for the host to adjust: a read-write transaction without a hint.
ZELTO_EXPORT FfiTransactionOptions_t zeltoffi_store_begin_transaction_options_make(void) {
  FfiTransactionOptions_t options;
  options.is_read_only = false;
  options.hint = nullptr;
  return options;
}

ZELTO_EXPORT void zeltoffi_store_begin_transaction_async_throws(
    Zelto_t const* zelto, FfiTransactionOptions_t options, BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t continuation) {
  using C = BoxDynFnMut1_void_FfiResult_FfiTransaction_ptr_t;
  // There is no way to report an error through a continuation that can't be called, so the call
  // ends here and no task starts.
  if (!continuation_callable(continuation)) return;
  bool ok = env_present(continuation);
  // `&=` does not short-circuit, so one call reports every bad argument before the single refusal
  // below.
  ok &= mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  std::uint8_t read_only_byte = 0;
  // The flag comes from foreign code and may hold a byte other than 0 or 1, which is undefined to
  // read as a `bool`. Copying the byte first lets a value such as 2 be reported and refused.
  std::memcpy(&read_only_byte, &options.is_read_only, 1);
  if (read_only_byte > 1) {
    mf::report_invalid_value("is_read_only", "bool", read_only_byte);
    ok = false;
  }
  std::optional<std::string> hint;
  if (options.hint != nullptr) {
    // Copied because the task may run after the host has released its string. A null pointer means
    // no hint, while an empty string still counts as one.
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
  // Unlike the null checks, which answer with the unknown error, a rejected text passes its own
  // error on to the host.
  if (!text) return refuse_now<C, FfiQueryResult_t*>(continuation, std::move(text.error()));
  std::optional<std::vector<std::uint8_t>> args;
  // A null pointer means no arguments, whatever `args_len` says; a non-null pointer with length 0
  // gives an empty but present buffer. The bytes are copied because the task reads them later.
  if (args_cbor != nullptr) args.emplace(args_cbor, args_cbor + args_len);
  auto state = transaction->state;
  const auto& handle = state->instance->runtime_handle();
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
  // The C enum can carry any number, so it is limited to the two known values before the cast
  // below turns it into the session's enum.
  if (action != TRANSACTION_COMPLETION_ACTION_COMMIT && action != TRANSACTION_COMPLETION_ACTION_ROLLBACK) {
    mf::report_invalid_value("action", "TransactionCompletionAction", action);
    ok = false;
  }
  if (!ok) return refuse_now<C, TransactionCompletionAction_t>(continuation, zf::FfiError::unknown());
  auto state = transaction->state;
  const auto& handle = state->instance->runtime_handle();
  zf::spawn_with_continuation(handle, zelto::utils::TaskSpan::named("transaction_complete"),
                              mf::BoxDynFnMut1<C>(continuation),
                              complete_to_value(state, static_cast<zelto::core::session::CompletionAction>(action)));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_transaction_info(FfiTransaction_t const* transaction) {
  if (!mf::check_non_null(transaction, "transaction", "FfiTransaction_t const *")) return mf::into_c(mf::ByteSlice());
  // A reference, not a share: this call finishes synchronously, so the host has to keep the handle
  // alive until it returns.
  const auto& state = *transaction->state->transaction;
  auto cbor = zf::transaction_info_cbor(state.hint(), state.is_read_only(), state.id());
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(cbor)));
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_store_transactions(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return mf::into_c(mf::ByteSlice());
  // The write transaction first, then the read transactions.
  auto open = zelto->instance->core().session().transactions.list();
  zelto::cbor::Writer w;
  w.array(open.size());
  // Each encoded map is appended unchanged as an array element, so the array head must equal the
  // number of maps. Two open transactions, one hinted, give an array head of 2, then a map of 3
  // and a map of 2.
  for (const auto& t : open) w.raw(zf::transaction_info_cbor(t.hint, t.is_read_only, t.id));
  auto cbor = w.take();
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(cbor)));
}

// Drops only the handle's share; a task still running keeps its own. Null is accepted, as deleting
// a null pointer does nothing.
ZELTO_EXPORT void zeltoffi_transaction_free(FfiTransaction_t* transaction) { delete transaction; }

}  // extern "C"
