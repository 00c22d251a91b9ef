/*
 * Opens, ends and frees the older read and write transaction handles of the C interface. Opening
 * blocks the calling thread until the core's session yields a handle, which is moved into a heap
 * object that the host owns. Commit and rollback first take the transaction out of that object and
 * free it, and only then run the end, so the host's pointer is spent even if the end fails; it
 * survives only when the call is refused beforehand. Status 0 means success, and each failure goes
 * through CError's set_and_return, whose value is the status returned.
 */
#include "ffi/store/legacy/transactions.h"

#include <utility>
#include <variant>

#include "core/session/session.h"
#include "ffi/errors/legacy_error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/checks.h"
#include "zelto.h"

namespace zelto::ffi::legacy {

namespace {
constexpr std::string_view kTarget = "zeltoffi::store::legacy";
using core::session::LegacyTransactions;

// The older status of a failure to open: a closed instance by its own message.
std::int32_t open_status(const core::session::StoreFailure& failure) {
  // Whatever is not the shutdown error is read as a store error. std::get throws on any other
  // alternative, so a further kind of StoreFailure needs a branch of its own before it.
  if (const auto* closed = std::get_if<shutdown::UntilShutdownError>(&failure)) {
    return CError{closed->message(), kStatusGeneric}.set_and_return();
  }
  return CError::from(std::get<store::error::Error>(failure)).set_and_return();
}

std::int32_t end_status(const std::expected<void, store::error::Error>& ended) {
  if (!ended) return CError::from(ended.error()).set_and_return();
  return 0;
}

// Takes the transaction out of a handle that commit or rollback consumes; frees the handle.
std::expected<WriteTxn, std::int32_t> take_out(CWriteTransaction* handle) {
  auto txn = LegacyTransactions::take_out(*handle);
  if (!txn) {
    // Another call still runs on it: leave the handle to that call rather than free it under it.
    return std::unexpected(CError{std::string(core::session::kTransactionInUse), kStatusGeneric}.set_and_return());
  }
  // The transaction is in the local result by now, so the handle can go. The caller's pointer
  // dangles from here on: anything else needed from the handle has to be read before take_out is
  // called.
  delete handle;
  return std::move(*txn);
}

// Commit and rollback run on the store the handle keeps alive, also after the instance closed:
// a runtime of the calling context when there is one, else a small one of their own.
std::int32_t run_end(const Zelto_t* zelto, runtime::Task<std::expected<void, store::error::Error>> work) {
  return end_status(block_on_outside_kron_(zelto->instance->runtime_handle(), std::move(work)));
}

}  // namespace

FfiError transaction_in_use() { return FfiError::store_database(core::session::transaction_in_use()); }

std::expected<TransactionLock<ReadTxn>, FfiError> lock_uncontended(const TransactionHandle<ReadTxn>& handle) {
  auto lock = core::session::lock_uncontended(handle);
  if (!lock) return std::unexpected(FfiError::store_database(std::move(lock.error())));
  return std::move(*lock);
}

std::expected<TransactionLock<WriteTxn>, FfiError> lock_uncontended(const TransactionHandle<WriteTxn>& handle,
                                                                    std::optional<std::string_view> operation_hint) {
  auto lock = core::session::lock_uncontended(handle, operation_hint);
  if (!lock) return std::unexpected(FfiError::store_database(std::move(lock.error())));
  return std::move(*lock);
}

}  // namespace zelto::ffi::legacy

namespace {
namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;
using zelto::core::session::LegacyTransactions;
}  // namespace

extern "C" {

ZELTO_EXPORT CReadTransactionResult_t zelto_read_transaction(Zelto_t* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) {
    return {zf::CError{"The instance handle is NULL", zf::kStatusGeneric}.set_and_return(), nullptr};
  }
  // A reference of its own keeps the instance object alive while this thread is blocked, even if
  // the one behind zelto is dropped meanwhile.
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  auto opened = zf::block_on_outside_kron_(instance->runtime_handle(),
                                           instance->core().session().legacy_transactions.read("start a read transaction"));
  if (!opened) return {lg::open_status(opened.error()), nullptr};
  // CReadTransaction adds no fields, so the braces fill its base by moving the opened handle in.
  // The host owns the object until zelto_read_transaction_free.
  auto* handle = new CReadTransaction{std::move(*opened)};
  return {0, handle};
}

ZELTO_EXPORT void zelto_read_transaction_free(CReadTransaction_t* txn) {
  if (!mf::check_non_null(txn, "txn", "CReadTransaction_t *")) return;
  delete txn;
}

ZELTO_EXPORT CWriteTransactionResult_t zelto_write_transaction(Zelto_t* zelto, char_p_ref_t log_hint) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t *")) {
    return {zf::CError{"The instance handle is NULL", zf::kStatusGeneric}.set_and_return(), nullptr};
  }
  // Only a null hint selects the default; an empty string is passed on as given. The text is
  // copied, so the transaction does not depend on the host's buffer.
  std::string hint = log_hint != nullptr ? std::string(log_hint) : std::string(lg::kDefaultWriteHint);
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  auto opened = zf::block_on_outside_kron_(
      instance->runtime_handle(),
      instance->core().session().legacy_transactions.write("start a write transaction", std::move(hint)));
  if (!opened) return {lg::open_status(opened.error()), nullptr};
  auto* handle = new CWriteTransaction{std::move(*opened)};
  return {0, handle};
}

ZELTO_EXPORT int32_t zelto_write_transaction_commit(Zelto_t* zelto, CWriteTransaction_t* txn) {
  // Both checks run before the test, so a call with two null handles has both looked at. Returning
  // here consumes nothing: with a null zelto and a valid txn, the host still owns txn.
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t *");
  const bool txn_ok = mf::check_non_null(txn, "txn", "CWriteTransaction_t *");
  if (!zelto_ok || !txn_ok) return zf::CError{"A required handle is NULL", zf::kStatusGeneric}.set_and_return();
  // Copied before take_out, which deletes txn on success; reading txn->store afterwards would be a
  // use after free. The commit then runs on this copy.
  lg::Store store = txn->store;
  auto taken = lg::take_out(txn);
  if (!taken) return taken.error();
  // Once this runs, txn is gone whatever the status. A host that gets a failure from the commit
  // must neither retry with the same pointer nor free it.
  return lg::run_end(zelto, LegacyTransactions::commit(std::move(store), std::move(*taken)));
}

ZELTO_EXPORT int32_t zelto_write_transaction_rollback(Zelto_t* zelto, CWriteTransaction_t* txn) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t *");
  const bool txn_ok = mf::check_non_null(txn, "txn", "CWriteTransaction_t *");
  if (!zelto_ok || !txn_ok) return zf::CError{"A required handle is NULL", zf::kStatusGeneric}.set_and_return();
  // The same order as in commit: the store is read while txn still exists, then the transaction is
  // taken out.
  lg::Store store = txn->store;
  auto taken = lg::take_out(txn);
  if (!taken) return taken.error();
  return lg::run_end(zelto, LegacyTransactions::rollback(std::move(store), std::move(*taken)));
}

ZELTO_EXPORT void zelto_write_transaction_free(CWriteTransaction_t* txn) {
  if (!mf::check_non_null(txn, "txn", "CWriteTransaction_t *")) return;
  // The answer of drop decides what becomes of the memory. Busy returns ahead of the delete,
  // because the other call still uses the handle; Discarded and AlreadyEnded leave the switch and
  // reach it, the latter without a warning.
  switch (LegacyTransactions::drop(*txn)) {
    case LegacyTransactions::Dropped::Busy:
      ZLOG_WARN(lg::kTarget, "write transaction freed while another call uses it; leaving it to that call");
      return;
    case LegacyTransactions::Dropped::Discarded:
      ZLOG_WARN(lg::kTarget, "write transaction freed without commit or rollback; discarding it");
      break;
    case LegacyTransactions::Dropped::AlreadyEnded: break;
  }
  delete txn;
}

}  // extern "C"
