// The reading hooks: what a record of a received update does to the session metadata of the
// sending peer, and what it hands to the document-store half of integration.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/update/record_protocol/common.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {
namespace {

using namespace record_protocol_detail;
using error::Error;
using error::Result;
using metadata::Party;
using metadata::ScanContinuityInvalidationBit;
using metadata::ScanMarkKind;
using runtime::Task;

// For content that the local peer refuses: a diff without write permission, or a record the
// protocol version doesn't support.
Error bad_update_file(std::string text) { return Error::bad_update_file(error::dyn_error(std::move(text))); }

template <class T>
Error from_metadata(T e) {
  return Error::from(std::move(e));
}

// Gives "Some(7)" for 7 and "None" for an empty value, for log lines.
std::string optional_debug(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Compares the hash the sender assumed with the hash of the current local queries. Equal hashes
// let the update go on; different ones end it with an error that carries both. A version the gate
// doesn't allow skips the check and passes.
Task<Result<void>> assumed_subscriptions_rx(const record::AssumedRecipientSubscriptionsRecord& rec, RxHookContext& ctx) {
  if (!protocol::gates::kAssumedSubscriptionsChecked.allows(ctx.version)) co_return Result<void>{};
  auto actual = ctx.local_queries.get_record_hash();
  // Local queries that can't be hashed are reported as an outdated assumption as well, not as a
  // bad update file.
  if (!actual) {
    co_return std::unexpected(
        Error(error::OutdatedSessionStateAssumption::unconvertible_subscriptions_hash(error::wrap(actual.error()))));
  }
  if (*actual == rec.hash) co_return Result<void>{};
  ZLOG_DEBUG(kRecordProtocolTarget, fmt::format("received update was based on an invalid assumption of the local subscriptions. "
                                  "assumed local = {}, actual local = {}",
                                  rec.hash.debug(), actual->debug()));
  co_return std::unexpected(
      Error(error::OutdatedSessionStateAssumption::local_subscriptions(rec.hash.debug(), actual->debug())));
}

// The session basis check: the sender assumed that the local peer's current basis is the session
// sync with marker A.
Task<Result<void>> assumed_basis_rx(const record::AssumedRecipientBasisRecord& rec, RxHookContext& ctx) {
  const std::uint64_t assumed = rec.basis;
  auto meta = co_await metadata::get_session_sync_meta(ctx.txn);
  if (!meta) co_return std::unexpected(from_metadata(std::move(meta.error())));
  const metadata::SessionSyncMeta sync = meta->value_or(metadata::SessionSyncMeta{});
  // With nothing stored, the defaults apply: no initiated sync and a required marker of 0.
  const std::uint64_t must_send = sync.must_send_state ? sync.must_send_state->value() : 0;

  // If no sync was ever initiated, this value stands and the function ends in the error at the
  // bottom, whatever the sender assumed.
  ActualLocalSessionSync actual{.pending = true, .marker = must_send};
  if (sync.last_initiated) {
    const std::uint64_t last = sync.last_initiated->marker.value();
    // Pending means that a newer sync is due than the last one initiated. With last = 3 and
    // must_send = 5 this gives pending with marker 5; with last = 5 and must_send = 5 it gives not
    // pending with marker 5.
    actual = ActualLocalSessionSync{.pending = last < must_send, .marker = std::max(last, must_send)};
    // Both conditions are needed. With last = 5 and must_send = 5, an assumed 5 goes on and an
    // assumed 4 is outdated; with must_send = 6, even an assumed 5 is outdated.
    if (last >= must_send && assumed == last) {
      AssumedBasisInfo basis{.assumed = assumed, .actual_initiated = last};
      // The epoch is handed over before the subscriptions are compared, so the store gets it even
      // when the result below is that a further session sync is needed.
      if (auto r = ctx.store.send_assumed_epoch(AssumedEpochInfo{sync.last_initiated->epoch, basis}); !r) {
        co_return std::unexpected(std::move(r.error()));
      }
      auto sent = co_await metadata::get_local_subscriptions_with_acked_status(ctx.txn);
      if (!sent) co_return std::unexpected(from_metadata(std::move(sent.error())));
      // Nothing stored counts as an acknowledged empty set.
      const subscription::SyncQuerySet empty;
      // Refers either into sent or to empty, so both have to live as long as it is used.
      const subscription::SyncQuerySet& last_sent = *sent ? (*sent)->set : empty;
      const bool acknowledged = !*sent || (*sent)->acked >= 1;
      // The marker alone isn't enough: the subscriptions last sent must be acknowledged and ask
      // for the same queries as the local ones now. Only queries are compared, so a change in
      // priorities alone still passes.
      if (acknowledged &&
          last_sent.analyze_difference(ctx.local_queries).queries == subscription::ItemChangeAnalysis::Unchanged) {
        co_return Result<void>{};
      }
      co_return std::unexpected(std::move(basis).into_further_session_sync_needed());
    }
  }
  // Reached when no sync was initiated, when a newer one is due, or when the assumed marker
  // differs from the last one.
  co_return std::unexpected(outdated_session_basis(assumed, actual));
}

// Detects that the sender's epoch differs from the stored one and then drops what the metadata
// held about that peer: its summaries, its id subscriptions, the acknowledged local summaries and
// the scan continuity. Each failed step returns at once, so the steps after it don't run.
Task<Result<void>> sender_epoch_rx(const record::SenderEpochRecord& rec, RxHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received epoch {}", rec.epoch));
  auto stored = co_await metadata::get_remote_epoch(ctx.txn);
  if (!stored) co_return std::unexpected(from_metadata(std::move(stored.error())));
  // An empty stored value never equals the received epoch, so the first epoch from a peer is
  // treated as a change too.
  if (*stored == rec.epoch) co_return Result<void>{};
  ZLOG_DEBUG(kRecordProtocolTarget, fmt::format("remote epoch has changed. old = {}, new = {}", optional_debug(*stored), rec.epoch));
  // Stored ahead of the gate, so that versions which skip the clearing still record the new epoch
  // and don't see the same change again.
  if (auto r = co_await metadata::set_remote_epoch(ctx.txn, rec.epoch); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  if (!protocol::gates::kRemoteEpochChangeClears.allows(ctx.version)) co_return Result<void>{};
  ZLOG_TRACE(kRecordProtocolTarget, "clearing remote summaries");
  if (auto r = co_await metadata::clear_summaries_matching(ctx.txn, std::nullopt, Party::Remote); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  ZLOG_TRACE(kRecordProtocolTarget, "clearing remote Id-subs");
  if (auto r = co_await metadata::clear_id_subscriptions_matching(ctx.txn, std::nullopt, Party::Remote); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  ZLOG_TRACE(kRecordProtocolTarget, "clearing acked local summaries");
  // These summaries say what the remote had acknowledged under its old epoch, so they go along
  // with the remote ones.
  if (auto r = co_await metadata::clear_summaries_matching(ctx.txn, std::nullopt, Party::Local); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  // A gate of its own: a version may do all the clearing and still not ask for a session sync.
  // Only the flag is set here.
  if (protocol::gates::kRemoteEpochChangeTriggersSessionSync.allows(ctx.version)) ctx.state.triggers_session_sync = true;
  ZLOG_INFO(kRecordProtocolTarget, "clearing scan marker for outbound updates", logging::field("reason", "remote_epoch_change"));
  if (auto r = co_await metadata::invalidate_scan_continuity(ctx.txn); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  // Added only once the invalidation has succeeded, so the state never names a reason for an
  // invalidation that failed here.
  ctx.state.add_invalidation_reason(ScanContinuityInvalidationBit::RemoteEpochChange);
  co_return Result<void>{};
}

// Replaces the stored subscriptions of the remote, but only if they differ from the received ones,
// so that a repeated record causes no write.
Task<Result<void>> subscriptions_rx(const record::SubscriptionsRecord& rec, RxHookContext& ctx) {
  const subscription::SyncQuerySet& received = rec.query_set.get();
  // Query literals are removed before logging, since they can hold values from user data.
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received new subscriptions {}", logging::schema_text(zql_parser::without_literals(received.debug()))));
  auto stored = co_await metadata::get_remote_subscriptions(ctx.txn);
  if (!stored) co_return std::unexpected(from_metadata(std::move(stored.error())));
  if (*stored) {
    // Queries and priorities must both be unchanged to skip the write, which is stricter than the
    // comparison in assumed_basis_rx. With nothing stored there is no comparison, and the received
    // set is written.
    const auto diff = (*stored)->analyze_difference(received);
    if (diff.queries == subscription::ItemChangeAnalysis::Unchanged &&
        diff.priorities == subscription::ItemChangeAnalysis::Unchanged) {
      co_return Result<void>{};
    }
  }
  ZLOG_DEBUG(kRecordProtocolTarget,
             fmt::format("remote subscriptions has changed. old = {}, new = {}",
                         *stored ? "Some(" + logging::schema_text(zql_parser::without_literals((*stored)->debug())) + ")" : std::string("None"),
                         logging::schema_text(zql_parser::without_literals(received.debug()))));
  // The received set doesn't replace the old one as it stands: the old set is passed along as the
  // source of scan status, or null if none was stored.
  auto next = subscription::SyncQuerySet::with_scan_status_from(received, *stored ? &**stored : nullptr);
  if (auto r = co_await metadata::set_remote_subscriptions(ctx.txn, next); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  co_return Result<void>{};
}

// Handles three independent flags and collects the scan marks they make invalid, so that these are
// invalidated in a single call at the end. For example, with all three flags and a selective
// scope, all three kinds of metadata are cleared, but only the diff marks are queued and no
// session sync is triggered.
Task<Result<void>> discard_rx(const record::DiscardDocMetadataRecord& rec, RxHookContext& ctx) {
  const auto& flags = rec.filter.flags;
  const std::optional<discard_filter::Scope> scope = rec.filter.scope;
  const bool everything = rec.filter.scope.is_everything();
  ZLOG_TRACE(kRecordProtocolTarget, everything ? "received discard doc metadata with everything variant"
                                 : "received discard doc metadata with selective variant");
  std::vector<ScanMarkKind> queued;
  if (flags.receiver_discards_remote_summaries) {
    if (auto r = co_await metadata::clear_remote_summaries_with_scope(ctx.txn, scope); !r) {
      co_return std::unexpected(from_metadata(std::move(r.error())));
    }
    // Without the remote's summaries, earlier diff scans no longer show what it has. The diff
    // marks are queued for a selective scope too.
    const auto diffs = ScanMarkKind::all_diff_variants();
    queued.insert(queued.end(), diffs.begin(), diffs.end());
  }
  // Queues no scan mark: if this is the only flag set, the function returns without invalidating
  // anything.
  if (flags.receiver_discards_remote_id_subs) {
    ZLOG_TRACE(kRecordProtocolTarget, "clearing remote id subs with filter");
    if (auto r = co_await metadata::clear_id_subscriptions_matching(ctx.txn, scope, Party::Remote); !r) {
      co_return std::unexpected(from_metadata(std::move(r.error())));
    }
  }
  // Seen from here the sides are swapped: what the sender holds as remote summaries matches the
  // acknowledged local summaries of this peer.
  if (flags.sender_discards_remote_summaries) {
    if (auto r = co_await metadata::clear_acked_local_summaries_with_scope(ctx.txn, scope); !r) {
      co_return std::unexpected(from_metadata(std::move(r.error())));
    }
    // Only a full discard calls for a session sync and a new summary scan; a selective one just
    // clears the rows in scope.
    if (everything) {
      ctx.state.triggers_session_sync = true;
      queued.push_back(ScanMarkKind::summaries());
    }
  }
  // An empty list also means no invalidation reason, which keeps the outbound scan position as it
  // is.
  if (queued.empty()) co_return Result<void>{};
  ZLOG_INFO(kRecordProtocolTarget, "clearing scan marker for outbound updates", logging::field("reason", "summary_clearing"));
  if (auto r = co_await metadata::invalidate_scan_marks(ctx.txn, queued); !r) {
    co_return std::unexpected(from_metadata(std::move(r.error())));
  }
  ctx.state.add_invalidation_reason(ScanContinuityInvalidationBit::SummaryClearing);
  co_return Result<void>{};
}

// Takes current by value and replaces only r. put overwrites the whole entry, so l has to be
// carried over from current or it would be lost.
void take_summary(const record::SummaryRecord& rec, types::DocumentId id, metadata::Summaries current,
                  RxHookContext& ctx) {
  current.r = rec.doc_summary.get();
  ctx.state.pending_summaries.put(std::string(rec.coll.view()), std::move(id), std::move(current));
}

// The path that may wait for a read from the transaction. on_update_rx_here handles the same
// record without waiting if the summaries are in memory; both end in take_summary.
Task<Result<void>> summary_rx(const record::SummaryRecord& rec, RxHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received summary for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
  types::DocumentId id = rec.doc_id.to_owned();
  // Looks at the pending summaries before the transaction, so a diff for the same document earlier
  // in this update isn't undone by older stored values.
  auto current = co_await current_summaries(ctx.txn, ctx.state.pending_summaries, rec.coll.view(), id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  take_summary(rec, std::move(id), std::move(*current), ctx);
  co_return Result<void>{};
}

// A diff without write permission fails with an error. It isn't skipped, unlike a summary request
// without read permission.
Result<void> check_write_allowed(const std::string& collection, const types::DocumentId& id, RxHookContext& ctx) {
  if (ctx.permission.write_allowed(collection, id.view())) return {};
  return std::unexpected(bad_update_file(
      fmt::format("The received update contained diffs for which the remote did not have write permission - {}/{}",
                  collection, id.to_string())));
}

// The document's summaries once the diff is taken in, and whether the local one grew (a diff that
// adds nothing for the local peer may be redundant). Changes nothing.
struct DiffSummaries {
  // Both sides are set, even if the document had no summaries before, so this can replace the
  // pending entry as a whole.
  metadata::Summaries merged;
  bool local_changed = false;
};
Result<DiffSummaries> merge_diff_summaries(const record::DiffRecord& rec, const types::DocumentId& id,
                                           const metadata::Summaries& current, RxHookContext& ctx) {
  // Works on copies, and a missing summary starts out empty. diff_rx_here depends on this: it may
  // call this function, drop the result and leave the record to diff_rx.
  crdt::Summary local = current.l.value_or(crdt::Summary{});
  crdt::Summary remote = current.r.value_or(crdt::Summary{});
  const auto& diff = rec.doc_diff.get();
  // Read in place: the diff outlives both merges below.
  auto diff_summary = diff.summary_ref();
  if (!diff_summary) return std::unexpected(Error::bad_update_file(error::wrap(std::move(diff_summary.error()))));
  // A peer that subscribes to everything must already have all that the diff builds on. If the
  // reference contains a change that the local summary lacks, the result is a reset error instead
  // of a merge. The check has to come before the merge, which alters local.
  if (ctx.local_queries.everything) {
    auto reference = diff.reference_summary();
    if (!reference) return std::unexpected(Error::bad_update_file(error::wrap(std::move(reference.error()))));
    if (!local.descends(*reference)) {
      return std::unexpected(Error(error::ResetRequired::invalid_reference_diff(id, local, *reference)));
    }
  }
  // merge reports whether the summary gained anything. If local already covers the diff, this is
  // false, even if remote grows in the next line.
  const bool local_changed = local.merge(**diff_summary);
  // The sender evidently has the changes it sent, so they count for its side as well.
  remote.merge(**diff_summary);
  return DiffSummaries{metadata::Summaries{std::move(local), std::move(remote)}, local_changed};
}

// Queues the result of merge_diff_summaries. Both diff paths call it only after the permission
// check and the merge have succeeded, since it changes the pending state.
void take_diff_summaries(std::string collection, const types::DocumentId& id, metadata::Summaries merged,
                         RxHookContext& ctx) {
  if (!ctx.local_queries.everything) {
    // collection is copied into the key here because the put below moves it.
    auto& change = ctx.state.pending_id_sub_changes[metadata::DocKey{collection, id}].local;
    // The bit is set in one mask and cleared in the other, so a document is never both added and
    // removed for it. With add = 0x01 and remove = 0x06, the result is add = 0x05 and remove =
    // 0x02.
    change.add |= 0x04;
    change.remove &= static_cast<std::uint8_t>(~0x04);
  }
  ctx.state.pending_summaries.put(std::move(collection), id, std::move(merged));
}

// Takes the record by value because it's passed on to the store at the end. Summaries are queued
// before the store gets the diff, so the next diff for the document is merged on top of this one.
Task<Result<void>> diff_rx(record::DiffRecord rec, RxHookContext& ctx) {
  // Comes first, so that a failure here leaves the counters and the pending state as they were.
  if (auto r = co_await ctx.store.ready_record_sender(); !r) co_return std::unexpected(std::move(r.error()));
  ++ctx.state.num_diffs;
  std::string collection(rec.coll.view());
  const types::DocumentId id = rec.doc_id.to_owned();
  if (auto allowed = check_write_allowed(collection, id, ctx); !allowed) co_return std::unexpected(std::move(allowed.error()));
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received diff for doc {} (has write access? {})", doc_display(collection, rec.doc_id),
                                  true));
  // A document read ahead or already pending (every one of a bulk) is found without waiting, and
  // without a coroutine frame per diff.
  std::optional<metadata::Summaries> read;
  const metadata::Summaries* current = ctx.state.pending_summaries.find(collection, id);
  if (!current) {
    auto stored = co_await current_summaries(ctx.txn, ctx.state.pending_summaries, collection, id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // current then points into read, which is declared outside this block so that it outlives it.
    current = &read.emplace(std::move(*stored));
  }
  // The last use of current. It may point into the pending entries, which take_diff_summaries
  // changes next, and there is no wait between finding and using it.
  auto merged = merge_diff_summaries(rec, id, *current, ctx);
  if (!merged) co_return std::unexpected(std::move(merged.error()));
  take_diff_summaries(std::move(collection), id, std::move(merged->merged), ctx);

  // The second argument says that the diff adds nothing for the local peer. Only merged->merged
  // was moved away above, so local_changed can still be read.
  switch (co_await ctx.store.send_diff(std::move(rec), !merged->local_changed)) {
    case DiffDisposition::Forwarded: break;
    case DiffDisposition::Redundant: ++ctx.state.num_redundant_diffs; break;
    // An ended store task is only logged and isn't returned as an error from here.
    case DiffDisposition::TaskEnded:
      ZLOG_DEBUG(kRecordProtocolTarget, fmt::format("Diff processing task terminated before receipt of {}", logging::kRedacted));
      break;
  }
  co_return Result<void>{};
}

// diff_rx without a wait, or none before anything changed (see on_update_rx_here).
std::optional<Result<void>> diff_rx_here(record::Record& record, RxHookContext& ctx) {
  // The caller has already switched on the kind, so the pointer can't be null. An empty result
  // means "not handled": up to that point neither the record nor the state has changed, and the
  // caller can give the same record to on_update_rx. An error is a final result.
  const auto& rec = *record.get_if<record::DiffRecord>();
  if (!ctx.store.takes_diff_here(rec)) return std::nullopt;
  const std::string_view collection = rec.coll.view();
  const types::DocumentId id = rec.doc_id.to_owned();
  const metadata::Summaries* current = ctx.state.pending_summaries.find(collection, id);
  // Not in memory, so the summaries would have to be read from the transaction, which needs a
  // wait.
  if (!current) return std::nullopt;
  std::string name(collection);
  if (auto allowed = check_write_allowed(name, id, ctx); !allowed) return std::unexpected(std::move(allowed.error()));
  auto merged = merge_diff_summaries(rec, id, *current, ctx);
  if (!merged) return std::unexpected(std::move(merged.error()));
  // A covered diff asks the store whether it holds the document: that waits.
  if (!merged->local_changed) return std::nullopt;
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received diff for doc {} (has write access? {})", doc_display(name, rec.doc_id),
                                  true));
  // Counted only from here on, where the diff is sure to be handled; counting before an empty
  // return would make diff_rx count it a second time.
  ++ctx.state.num_diffs;
  take_diff_summaries(std::move(name), id, std::move(merged->merged), ctx);
  // Must stay last: rec and collection refer into the record that is moved from here.
  ctx.store.send_diff_here(std::move(std::get<record::DiffRecord>(record.value())));
  return Result<void>{};
}

// Records the change in the pending masks so that the latest record for a tier wins. If the tier's
// bit were 0x02, an add followed by a remove would leave add = 0x00 and remove = 0x02. Other tiers
// of the document keep their bits.
void id_sub_rx(const std::string& collection, const types::DocumentId& id, types::Priority priority, bool add,
               RxHookContext& ctx) {
  const std::uint8_t bit = id_sub_tier_bit(priority);
  // The first change for a document creates its entry. The remote half is used here, while
  // take_diff_summaries works on the local half of the same entry.
  auto& change = ctx.state.pending_id_sub_changes[metadata::DocKey{collection, id}].remote;
  (add ? change.add : change.remove) |= bit;
  (add ? change.remove : change.add) &= static_cast<std::uint8_t>(~bit);
}

// Both id-subscription records: they change only the pending state.
Result<void> id_sub_record_rx(const record::Record& record, RxHookContext& ctx) {
  // Never waits, so both on_update_rx_here and on_update_rx can call it directly.
  if (const auto* rec = record.get_if<record::AddSubscriptionIdRecord>()) {
    const std::string collection(rec->coll.view());
    const types::DocumentId id = rec->doc_id.to_owned();
    ZLOG_TRACE(kRecordProtocolTarget, "received Id-sub for doc", logging::schema_name("collection", collection),
               logging::redacted("document_id", id), logging::field("priority", rec->priority.code));
    id_sub_rx(collection, id, rec->priority, /*add=*/true, ctx);
    // A document that entered the remote's subscriptions is looked at again by the next scan.
    if (ctx.state.continuity && !ctx.state.invalidated_id_overflow) {
      // Queued only while there is a scan continuity and the list hasn't been marked as
      // overflowed. Removals queue nothing.
      ctx.state.pending_invalidated_ids.push_back(metadata::InvalidatedId{collection, id, rec->priority});
    }
    return {};
  }
  // Relies on the callers passing only the two id-subscription kinds; with another kind the
  // pointer would be null.
  const auto& rec = *record.get_if<record::RemoveSubscriptionIdRecord>();
  const std::string collection(rec.coll.view());
  const types::DocumentId id = rec.doc_id.to_owned();
  ZLOG_TRACE(kRecordProtocolTarget, "removing Id-sub for doc", logging::schema_name("collection", collection),
             logging::redacted("document_id", id), logging::field("priority", rec.priority.code));
  id_sub_rx(collection, id, rec.priority, /*add=*/false, ctx);
  return {};
}

// Picks the lowest marker that still counts: the awaited one if set, else that of the last
// initiated sync, else no limit. With an awaited 5 and a last sync of 7, marker 5 is accepted and
// 4 is not; without the awaited one, 6 is refused and 7 accepted.
bool accepts_summary_requests(const metadata::SessionSyncMeta& sync, std::uint64_t marker) {
  if (sync.await_summary_requests) return marker >= sync.await_summary_requests->value();
  if (sync.last_initiated) return marker >= sync.last_initiated->marker.value();
  return true;
}

}  // namespace

// Joins with reasons already present, so an epoch change followed by a discard in one update keeps
// both.
void ProcessingRecordsState::add_invalidation_reason(ScanContinuityInvalidationBit bit) {
  auto reason = metadata::ScanContinuityInvalidationReason::single(bit);
  continuity_invalidation_reasons =
      continuity_invalidation_reasons ? continuity_invalidation_reasons->join(reason) : reason;
}

// Handles a record without a coroutine if all it needs is in memory. If the result is empty, the
// record is untouched and has to go to on_update_rx. If there is a result, it must not go there
// too, or its effects would be applied twice; a diff has then also been moved out of the record.
std::optional<Result<void>> on_update_rx_here(record::Record& record, RxHookContext& ctx) {
  switch (record.kind()) {
    case record::RecordKind::Summary: {
      const auto& rec = *record.get_if<record::SummaryRecord>();
      types::DocumentId id = rec.doc_id.to_owned();
      const metadata::Summaries* current = ctx.state.pending_summaries.find(rec.coll.view(), id);
      if (!current) return std::nullopt;
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received summary for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
      // *current is copied into the by-value parameter before put overwrites the entry it points
      // to.
      take_summary(rec, std::move(id), *current, ctx);
      return Result<void>{};
    }
    case record::RecordKind::Diff: return diff_rx_here(record, ctx);
    case record::RecordKind::AddSubscriptionId:
    case record::RecordKind::RemoveSubscriptionId: return id_sub_record_rx(record, ctx);
    default: return std::nullopt;
  }
}

// Takes record and context by value so that they live in the coroutine frame. The handlers below
// get references to them, which stay valid because each one is awaited before this returns.
Task<Result<void>> on_update_rx(record::Record record, RxHookContext ctx) {
  switch (record.kind()) {
    case record::RecordKind::AssumedRecipientEpoch: {
      const auto& rec = *record.get_if<record::AssumedRecipientEpochRecord>();
      // Sends the epoch without a basis; assumed_basis_rx sends one together with the basis it has
      // checked.
      co_return ctx.store.send_assumed_epoch(AssumedEpochInfo{rec.epoch, std::nullopt});
    }
    case record::RecordKind::AssumedRecipientSubscriptions:
      co_return co_await assumed_subscriptions_rx(*record.get_if<record::AssumedRecipientSubscriptionsRecord>(), ctx);
    case record::RecordKind::AssumedRecipientBasis:
      co_return co_await assumed_basis_rx(*record.get_if<record::AssumedRecipientBasisRecord>(), ctx);
    case record::RecordKind::SenderEpoch:
      co_return co_await sender_epoch_rx(*record.get_if<record::SenderEpochRecord>(), ctx);
    case record::RecordKind::DiscardDocMetadata:
      co_return co_await discard_rx(*record.get_if<record::DiscardDocMetadataRecord>(), ctx);
    case record::RecordKind::Summary:
      co_return co_await summary_rx(*record.get_if<record::SummaryRecord>(), ctx);
    case record::RecordKind::Diff:
      // The diff is moved out of the record, as diff_rx needs to own it; the other handlers only
      // read theirs.
      co_return co_await diff_rx(std::get<record::DiffRecord>(std::move(record).into_value()), ctx);
    case record::RecordKind::Subscriptions:
      co_return co_await subscriptions_rx(*record.get_if<record::SubscriptionsRecord>(), ctx);
    case record::RecordKind::AddSubscriptionId:
    case record::RecordKind::RemoveSubscriptionId: co_return id_sub_record_rx(record, ctx);
    case record::RecordKind::SummaryRequestsExpected: {
      const auto& rec = *record.get_if<record::SummaryRequestsExpectedRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Receiving request for summary requests ({})", rec.count));
      // A version outside this gate is an error, while the gates in assumed_subscriptions_rx and
      // sender_epoch_rx just skip work.
      if (!protocol::gates::kSummaryRequestsExpectedRead.allows(ctx.version)) {
        co_return std::unexpected(bad_update_file("Summary requests are not supported in this protocol version"));
      }
      ctx.state.summary_requests_expected = rec.count;
      co_return Result<void>{};
    }
    case record::RecordKind::SummaryRequestsEnclosed: {
      const auto& rec = *record.get_if<record::SummaryRequestsEnclosedRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Receiving summary requests ({})", rec.count));
      ctx.state.summary_requests_enclosed = rec.count;
      auto meta = co_await metadata::get_session_sync_meta(ctx.txn);
      if (!meta) co_return std::unexpected(from_metadata(std::move(meta.error())));
      // Decides for the SummaryRequest records that follow, so this record has to come before
      // them. rec.count is compared as a marker here, not as a number of requests.
      ctx.state.accept_summary_requests = accepts_summary_requests(meta->value_or(metadata::SessionSyncMeta{}), rec.count);
      if (!ctx.state.accept_summary_requests) {
        ZLOG_TRACE(kRecordProtocolTarget, "Summary requests relate to an outdated expectation. All summary requests are going to be "
                            "dropped.");
      }
      co_return Result<void>{};
    }
    case record::RecordKind::SummaryRequest: {
      const auto& rec = *record.get_if<record::SummaryRequestRecord>();
      // Requests for an outdated marker are dropped without an error, so the rest of the update
      // still goes through.
      if (!ctx.state.accept_summary_requests) co_return Result<void>{};
      types::DocumentId id = rec.doc_id.to_owned();
      // A document the remote may not read is left out silently; the sender gets no error that
      // would tell it so.
      if (!ctx.permission.read_allowed(rec.coll.view(), id.view())) co_return Result<void>{};
      ctx.state.pending_summary_requests.emplace_back(std::string(rec.coll.view()), std::move(id));
      co_return Result<void>{};
    }
    case record::RecordKind::EndSessionSync: {
      const auto& rec = *record.get_if<record::EndSessionSyncRecord>();
      // Only noted in the state; nothing is written to the transaction at this point.
      ctx.state.end_session_sync = rec.marker;
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("received end marker for Session Sync ({})", rec.marker));
      co_return Result<void>{};
    }
    // Accepted without any effect, so that it doesn't fail the update.
    case record::RecordKind::UpdateFilePriority: co_return Result<void>{};
    case record::RecordKind::PropagationTrace: {
      // As for a diff, the sender must be ready before the trace is moved out and sent.
      if (auto r = co_await ctx.store.ready_record_sender(); !r) co_return std::unexpected(std::move(r.error()));
      auto rec = std::get<record::PropagationTraceRecord>(std::move(record).into_value());
      // A trace that can't be delivered is only logged and doesn't fail the update.
      if (!co_await ctx.store.send_trace(std::move(rec))) {
        ZLOG_DEBUG(kRecordProtocolTarget, "document-store task terminated before receipt of a propagation trace");
      }
      co_return Result<void>{};
    }
    case record::RecordKind::NoOp: ZLOG_TRACE(kRecordProtocolTarget, "received no-op record"); co_return Result<void>{};
  }
  // Each case above returns, so this is reached only by a kind that none of them names, which is
  // then ignored.
  co_return Result<void>{};
}

}  // namespace zelto::sync_docs::update
