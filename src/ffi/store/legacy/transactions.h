// The older transaction handles of the C interface: the host's handle is the core's older
// transaction handle (core/session/legacy_transactions.h), which owns the store transaction.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "core/session/legacy_transactions.h"
#include "ffi/errors/error.h"

namespace zelto::ffi::legacy {

using core::session::discard_write_transaction;
using core::session::kDefaultWriteHint;
using core::session::ReadTxn;
using core::session::Store;
using core::session::TransactionHandle;
using core::session::TransactionLock;
using core::session::WriteTxn;

// What an operation reports when the handle is already in use (or already ended).
FfiError transaction_in_use();

// Takes the handle without waiting; labels a write transaction with `operation_hint` (when given)
// until the lock is dropped.
std::expected<TransactionLock<ReadTxn>, FfiError> lock_uncontended(const TransactionHandle<ReadTxn>& handle);
std::expected<TransactionLock<WriteTxn>, FfiError> lock_uncontended(const TransactionHandle<WriteTxn>& handle,
                                                                    std::optional<std::string_view> operation_hint);

}  // namespace zelto::ffi::legacy

struct CReadTransaction : zelto::core::session::TransactionHandle<zelto::core::session::ReadTxn> {};
struct CWriteTransaction : zelto::core::session::TransactionHandle<zelto::core::session::WriteTxn> {};
