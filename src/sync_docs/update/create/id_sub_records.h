#pragma once
// The local peer's id subscriptions as update creation keeps them: a document that enters the
// local subscription queries gets an id subscription, so that the remote keeps sending it once it
// stops matching them; one that has left them loses it again. Both changes travel as records of
// the update and take effect in the stored entries only when the remote acknowledges it.
//
// While the local subscriptions are the everything subscription no id subscriptions are kept:
// every document is wanted anyway.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "store/subscription/types.h"
#include "sync_docs/error/error.h"
#include "sync_docs/metadata/id_subscriptions.h"
#include "sync_docs/metadata/session_metadata.h"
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

// (collection, document id) pairs holding a local id subscription, in key order.
using CandidateIdSubs = std::set<metadata::DocKey>;

// Every document of `collections` whose stored entry holds a local id subscription: those the
// next scan does not meet any more are to lose it. A scan from a commit meets only changed
// documents, so it must also read the candidates by key (appended to the scan), or every
// unchanged one would look obsolete.
runtime::Task<error::Result<CandidateIdSubs>> find_candidate_obsolete_local_id_subs(
    metadata::Transaction& txn, std::span<const std::string_view> collections);

// Writes the local id-subscription change of one scanned document, if the flavor carries one:
// an AddSubscriptionIdRecord for a document that matches the local queries without holding a
// local id subscription, a RemoveSubscriptionIdRecord for one that holds one without matching.
// True when the document has just entered the local subscriptions (whatever was written). Records
// go through their write hooks, with the metadata transaction and writer of `tx`.
runtime::Task<error::Result<bool>> write_id_sub_change_records(const ScanFlavor& flavor, const WriteHookContext& tx,
                                                               const store::subscription::types::StoreQuerySet& local,
                                                               std::string_view collection,
                                                               const types::DocumentId& document,
                                                               std::uint8_t match_flags);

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
