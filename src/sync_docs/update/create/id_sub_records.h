#pragma once
// The local peer's id subscriptions as update creation keeps them: a document that enters the
// local subscription queries gets an id subscription, so that the remote keeps sending it once it
// stops matching them; one that has left them loses it again. Both changes travel as records of
// the update and take effect in the stored entries only when the remote acknowledges it.
//
// While the local subscriptions are the everything subscription no id subscriptions are kept:
// every document is wanted anyway.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lume_peer_store/sync/sync_store.h"
#include "runtime/task.h"
#include "store/subscription/types.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/update/create/options.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "types/ids/document_id.h"
#include "types/ids/priority.h"

namespace zelto::sync_docs::update {

// The priority of every id subscription update creation asks for, and the tier of the remote's
// id-subscription filter its scans use.
inline constexpr types::Priority kDefaultIdSubPriority{types::Priority::kNormal};

// The match bits of a subscription scan item that decide a local id subscription.
namespace scan_match {
// The document matches a local subscription query.
inline constexpr std::uint8_t kLocalQuery = 0x01;
// A filter of the local id subscriptions reports the document (possibly falsely).
inline constexpr std::uint8_t kLocalIdSubFilterHit = 0x02;
}  // namespace scan_match

// The most id-subscription records a walk over them reads and holds at once.
inline constexpr std::uint32_t kIdSubWindow = 512;

// The documents of some collections that hold a local id subscription, in key order (collections
// by name, then document ids), read one window of records at a time: however many documents the
// remote is asked to send by id, a walk holds at most one window of their keys.
class LocalIdSubWalk {
 public:
  LocalIdSubWalk(metadata::Transaction& txn, std::span<const std::string_view> collections,
                 std::uint32_t window = kIdSubWindow);

  // The next keys, all of one collection and at most a window of them; empty once the walk has
  // ended.
  runtime::Task<error::Result<std::vector<metadata::DocKey>>> next();

  // The most keys one call has handed out (what the walk holds in memory).
  std::size_t most_held() const noexcept { return most_held_; }

 private:
  metadata::Transaction& txn_;
  std::vector<std::string> collections_;  // sorted, each once
  std::size_t collection_ = 0;
  // The last document id read in the current collection; none before its first window.
  std::optional<types::DocumentId> after_;
  std::uint32_t window_;
  std::size_t most_held_ = 0;
};

// Whether a document of the collections holds a local id subscription.
runtime::Task<error::Result<bool>> any_local_id_sub(metadata::Transaction& txn,
                                                    std::span<const std::string_view> collections);

// Documents a scan of the whole log met and read a summary of, which the store therefore holds
// in the scan's snapshot, kept as 128-bit digests of (collection, document id) so that a bulk's
// worth costs 16 bytes a document. Sorted by seal() before it is asked.
class MetDocuments {
 public:
  void add(std::string_view collection, const types::DocumentId& id);
  void seal();
  bool contains(std::string_view collection, const types::DocumentId& id) const;
  std::size_t size() const noexcept { return digests_.size(); }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> digests_;
};

// After a scan of the whole log: a local id subscription whose document the scan did not meet,
// because the store holds nothing of it any more (not even a tombstone), is removed. The scan
// meets every document of the local subscriptions' collections that the store holds, so the
// store answers for the scan, one window of keys at a time, and the removals are written in key
// order. A scan from a commit does not come here: it meets only what changed, and a document
// that changed was decided when the scan met it. `most_held`, when given, is raised to the most
// keys held at once. The store is not asked about the documents in `met` (sealed), which it holds.
runtime::Task<error::Result<void>> remove_id_subs_of_vanished_documents(
    const WriteHookContext& tx, std::span<const std::string_view> collections,
    const lume_peer_store::sync::SyncStoreInterface& store, lume_peer_store::transaction::ReadTransaction& store_txn,
    std::uint32_t window = kIdSubWindow, std::size_t* most_held = nullptr, const MetDocuments* met = nullptr);

// Writes the local id-subscription change of one scanned document, if the flavor carries one:
// an AddSubscriptionIdRecord for a document that matches the local queries without holding a
// local id subscription, a RemoveSubscriptionIdRecord for one that holds one without matching.
// True when the document has just entered the local subscriptions (whatever was written). Records
// go through their write hooks, with the metadata transaction and writer of `tx`. `stored_word`
// is the document's stored id-subscription word (0 without a record) when the caller has read it
// already; else the word is read here when the match flags ask for it.
runtime::Task<error::Result<bool>> write_id_sub_change_records(const ScanFlavor& flavor, const WriteHookContext& tx,
                                                               const store::subscription::types::StoreQuerySet& local,
                                                               std::string_view collection,
                                                               const types::DocumentId& document,
                                                               std::uint8_t match_flags,
                                                               std::optional<metadata::IdSubs> stored_word = std::nullopt);

// write_id_sub_change_records' answer as a plain call, for a document whose stored word is known
// (or not asked for) and that needs no record: none when it needs a read or a record.
std::optional<bool> id_sub_change_without_record(const ScanFlavor& flavor,
                                                 const store::subscription::types::StoreQuerySet& local,
                                                 std::uint8_t match_flags, std::optional<metadata::IdSubs> stored_word);

// write_id_sub_change_records as a plain call, records included, for a document whose stored word
// is known (or not asked for): none when the word must be read first.
std::optional<error::Result<bool>> write_id_sub_change_records_known(
    const ScanFlavor& flavor, const WriteHookContext& tx, const store::subscription::types::StoreQuerySet& local,
    std::string_view collection, const types::DocumentId& document, std::uint8_t match_flags,
    std::optional<metadata::IdSubs> stored_word);

// The removal record of one local id subscription, written through its hook.
runtime::Task<error::Result<void>> write_remove_id_sub_record(const WriteHookContext& tx, std::string_view collection,
                                                              const types::DocumentId& document);

// Whether the flavor writes the records of local id-subscription changes at all.
bool writes_id_sub_additions(const ScanFlavor& flavor) noexcept;
bool writes_id_sub_removals(const ScanFlavor& flavor) noexcept;

// A full id filter as the session error that disables replication; metadata errors convert as
// everywhere.
error::Error to_error(metadata::FilteredIdsError e);

}  // namespace zelto::sync_docs::update
