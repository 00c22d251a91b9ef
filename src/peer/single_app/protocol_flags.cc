/*
 * Reads and writes flag documents, with a fresh transaction for each access and no state kept
 * between calls. Each read goes through the retrying helper below, and each write ends in
 * persist_protocol_flags. The CRDT version and the upgrade operations build on active_flags, while
 * the check of the implied flags goes by the stored documents, because the active set holds those
 * flags even when no document does. A read and the write that follows it are separate
 * transactions; inserting only absent documents keeps that harmless when another writer stores the
 * same flag in between.
 */
#include "peer/single_app/protocol_flags.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/tables/protocol_flags.h"
#include "lume_peer_store/tables/store_caches.h"
#include "lume_peer_store/write/write_policy.h"
#include "store_write_transaction_context/write_transaction_context.h"
#include "sync_docs/cause/dyn.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

namespace zelto::peer::single_app {

namespace {

namespace proto = sync_docs::protocol;
using lume_peer_store::transaction::ReadTransaction;
using store_write_transaction_context::TxnOriginator;
using store_write_transaction_context::WriteTransactionContext;

ChooserError store_error(std::string text) { return ChooserError::store_error(sync_docs::error::dyn_error(std::move(text))); }

// The one test that decides what may reach the collection.
bool is_infecting(ProtocolFlag f) { return proto::is_document_format_flag(f); }

// A read transaction, asked for again while the store refuses one; only the last failure is
// returned.
runtime::Task<FlagResult<ReadTransaction>> read_transaction_with_retries(Store store) {
  // The first try is attempt 0 and the limit is checked after a failure, so 100 retries mean up to
  // 101 tries with 100 delays between them, 10 seconds in all.
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto txn = co_await store.read_transaction();
    if (txn) co_return std::move(*txn);
    // Leaving before the log line and the delay spares the last failure a wait that no further try
    // would follow.
    if (attempt >= kReadTransactionRetries) co_return std::unexpected(store_error(txn.error().debug()));
    ZLOG_DEBUG(kSingleAppTarget,
               fmt::format("Error obtaining a read transaction for protocol version chooser (attempt {}/{}): {}",
                           attempt, kReadTransactionRetries, txn.error().message()));
    co_await time::delay_for(kReadTransactionRetryDelay).wait();
  }
}

}  // namespace

runtime::Task<FlagResult<std::vector<ProtocolFlag>>> stored_active_flags(Store store) {
  auto txn = co_await read_transaction_with_retries(store);
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  // Only obtaining the transaction is retried; a failure while reading the flags is returned at
  // once.
  auto stored = co_await lume_peer_store::stored_protocol_flags(store.caches(), *txn);
  if (!stored) co_return std::unexpected(store_error(stored.error().debug()));
  co_return std::vector<ProtocolFlag>(stored->begin(), stored->end());
}

// Filters first, then inserts all remaining flags in one transaction. For
// {SupportsPropagationTrace, NoV3}, `kept` is {NoV3} and one document is written.
runtime::Task<FlagResult<void>> persist_protocol_flags(std::vector<ProtocolFlag> flags, Store store,
                                                       std::string reason) {
  std::vector<ProtocolFlag> kept;
  for (ProtocolFlag f : flags) {
    if (is_infecting(f)) {
      kept.push_back(f);
    } else {
      ZLOG_INFO(kSingleAppTarget, "Will skip persisting non-infecting protocol flag",
                logging::field("flag", logging::Display{std::string(proto::debug_name(f))}));
    }
  }
  if (kept.empty()) co_return FlagResult<void>{};

  // Unlike a read transaction, this one is asked for once, and a refusal goes straight back to the
  // caller.
  auto txn = co_await store.write_transaction(WriteTransactionContext(TxnOriginator::internal(), std::move(reason)));
  if (!txn) co_return std::unexpected(ChooserError::error_obtaining_write_txn(sync_docs::error::dyn_error(txn.error().debug())));
  auto collection = lume_peer_store::traits::collection(store, lume_peer_store::kFeatureFlagsCollection);
  if (!collection) zelto::panic("the feature flags collection name is valid");

  for (ProtocolFlag f : kept) {
    // The document id is the flag's text name, such as no_v3, while the log lines use the debug
    // name, NoV3. Changing the text name would orphan documents already stored.
    auto id = types::DocumentId::try_from_untrusted_str(proto::name(f));
    if (!id) zelto::panic("a protocol flag's name is a valid document id");
    // Inserting a flag that is already stored writes nothing and succeeds.
    auto inserted = co_await collection->insert_value_with_strategy(
        *txn, std::move(*id), types::Value::object(), lume_peer_store::collection::WriteStrategy::InsertIfAbsent);
    // One failed insert gives up the whole set, including flags inserted earlier in this loop. The
    // rollback's own result is dropped so that the caller sees the insert's error.
    if (!inserted) {
      std::string debug = inserted.error().debug();
      ZLOG_ERROR(kSingleAppTarget,
                 fmt::format("Error storing feature flag document {}: {}", proto::debug_name(f), debug));
      (void)co_await std::move(*txn).rollback();
      co_return std::unexpected(store_error("Failed to store feature flag document: " + debug));
    }
    // This tells of an insert inside the open transaction, not of a commit, and it also appears
    // for a flag that was already stored.
    ZLOG_DEBUG(kSingleAppTarget,
               fmt::format("Successfully inserted {} document into feature flags collection", proto::debug_name(f)));
  }

  // The commit consumes the transaction, so its failure path has nothing left to roll back.
  auto committed = co_await std::move(*txn).commit();
  if (!committed) {
    co_return std::unexpected(store_error(fmt::format(
        "Failed to commit write txn when trying to store feature flag documents (flags: {}). Error: {}",
        ProtocolFlags(std::span<const ProtocolFlag>(kept)).debug(), committed.error().debug())));
  }
  co_return FlagResult<void>{};
}

runtime::Task<FlagResult<void>> maybe_persist_implied_protocol_flags(Store store) {
  auto stored = co_await stored_active_flags(store);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  const std::vector<ProtocolFlag> implied = {ProtocolFlag::NoV2, ProtocolFlag::NoV3};
  // Asking the set whether it satisfies a flag is weaker than looking for its document: a stored
  // NoV3 also satisfies NoV2, so {NoV3} alone needs no write, while {NoV2} alone does.
  const ProtocolFlags stored_set{std::span<const ProtocolFlag>(*stored)};
  bool satisfied = true;
  for (ProtocolFlag f : implied) satisfied = satisfied && stored_set.satisfies(f);
  if (satisfied) co_return FlagResult<void>{};
  auto persisted = co_await persist_protocol_flags(implied, store, std::string(kPersistImpliedAppVersionHint));
  co_return persisted;
}

runtime::Task<FlagResult<ProtocolFlags>> active_flags(Store store) {
  auto txn = co_await read_transaction_with_retries(store);
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto active = co_await lume_peer_store::active_protocol_flags(store.caches(), *txn);
  if (!active) co_return std::unexpected(store_error(active.error().debug()));
  ProtocolFlags flags;
  for (ProtocolFlag f : *active) flags.insert(f);
  // Added on every call because this flag does not infect and so is never persisted.
  flags.insert(ProtocolFlag::SupportsPropagationTrace);
  co_return flags;
}

runtime::Task<FlagResult<crdt::CRDTVersion>> current_crdt_version(Store store) {
  auto flags = co_await active_flags(store);
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  if (flags->as_span().empty()) {
    co_return std::unexpected(
        store_error("No relevant active protocol flags found. Expecting at least the `NoV2` flag to be active"));
  }
  // Derived from the active flags, so a store without any flag document already yields V6.
  co_return lume_peer_store::crdt_version_from_protocol_flags(flags->as_span());
}

runtime::Task<FlagResult<bool>> should_perform_blocking_upgrade(Store store, ProtocolFlags remote) {
  auto local = co_await active_flags(store);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // The direction matters: the remote is the one that infects, the local set the one infected.
  // Only NoV3 is asked about, and a local set that has it gives false.
  co_return remote.can_infect(*local, ProtocolFlag::NoV3);
}

runtime::Task<FlagResult<void>> perform_blocking_upgrade(Store store, ProtocolFlags remote) {
  auto local = co_await active_flags(store);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // Worked out afresh from the local flags, so the call does not depend on an earlier
  // should_perform_blocking_upgrade. An empty result makes the persistence below succeed without a
  // transaction.
  ProtocolFlags infectable = remote.get_infectable_to(*local);
  std::vector<ProtocolFlag> flags(infectable.as_span().begin(), infectable.as_span().end());
  auto persisted = co_await persist_protocol_flags(std::move(flags), store, std::string(kPerformBlockingUpgradeHint));
  co_return persisted;
}

}  // namespace zelto::peer::single_app
