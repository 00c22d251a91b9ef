#pragma once
// The protocol flags of the application: the flag operations of the application delegate over the
// application's document store, and the persistence of adopted flags behind them.
//
// Some protocol flags infect: once this peer has met a remote peer with one, it adopts the flag and
// keeps it for good. The adopted flags are documents of the internal collection "__feature_flags"
// (one per flag, the flag's text name as document id, no other field); the presence of a document is
// the whole information, and no operation here ever removes one. Only the infecting flags (no_v2,
// no_v3) are ever stored.
//
// Every store failure is wrapped with its debug form: into ErrorObtainingWriteTxn when the write
// transaction could not be had, into StoreError otherwise. No failure leaves the store changed.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/document/version.h"
#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "sync_docs/protocol/chooser.h"
#include "sync_docs/protocol/version.h"
#include "time/backend.h"

namespace zelto::peer::single_app {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;
using sync_docs::protocol::ChooserError;
using sync_docs::protocol::ProtocolFlag;
using sync_docs::protocol::ProtocolFlags;
template <class T>
using FlagResult = std::expected<T, ChooserError>;

inline constexpr std::string_view kSingleAppTarget = "zelto_peer::single_app";

// The write-transaction hints, which name the holder in the store's write-transaction diagnostics.
inline constexpr std::string_view kPerformBlockingUpgradeHint = "perform-blocking-upgrade";
inline constexpr std::string_view kPersistImpliedAppVersionHint = "persist-implied-app-version";

// A read transaction that cannot be had is asked for again this many times, this far apart: the
// store may be busy opening or migrating while the first connections already ask for the flags.
inline constexpr std::uint32_t kReadTransactionRetries = 100;
inline constexpr time::Duration kReadTransactionRetryDelay = std::chrono::milliseconds(100);

// The flags stored in "__feature_flags" (any order); names that are no flag are ignored.
runtime::Task<FlagResult<std::vector<ProtocolFlag>>> stored_active_flags(Store store);

// Stores the infecting flags of `flags` in one write transaction under the hint `reason`; the other
// flags are skipped (and logged). Nothing left to store: success without a transaction.
runtime::Task<FlagResult<void>> persist_protocol_flags(std::vector<ProtocolFlag> flags, Store store,
                                                       std::string reason);

// Makes sure the flags this program version implies (no_v2, no_v3) are stored; when one is missing
// both are written.
runtime::Task<FlagResult<void>> maybe_persist_implied_protocol_flags(Store store);

// The delegate's flag operations, over the store of the application's doc-sync engine.

// The stored flags, no_v2 and no_v3 (always in force in this version) and supports_propagation_trace.
runtime::Task<FlagResult<ProtocolFlags>> active_flags(Store store);
// The CRDT version local writes produce: V6 with no_v3 active, V5 with no_v2 alone.
runtime::Task<FlagResult<crdt::CRDTVersion>> current_crdt_version(Store store);
// Whether the remote peer holds no_v3 and the application does not, so that the application must
// adopt it before it syncs with that peer.
runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(Store store, ProtocolFlags remote);
// Stores the remote's infecting flags that the application does not satisfy yet.
runtime::Task<FlagResult<void>> perform_blocking_upgrade(Store store, ProtocolFlags remote);

}  // namespace zelto::peer::single_app
