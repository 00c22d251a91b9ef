// The acknowledgement hooks: what the remote provably holds once it acknowledged a whole update,
// record by record, gathered in the acknowledgement state or written to the session metadata.
#include <type_traits>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/protocol/gates.h"
#include "sync_docs/record/error.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/update/record_protocol/common.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::update {
namespace {

using namespace record_protocol_detail;
using error::Error;
using error::Result;
using metadata::Party;
using runtime::Task;

// Runs as a read, compare, optional clear and write inside the caller's transaction. Each step
// returns on its first failure, so the acknowledged epoch is stored only after any clearing has
// succeeded.
Task<Result<void>> sender_epoch_ack(const record::SenderEpochRecord& rec, AckHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("sender_epoch {}", rec.epoch));
  auto acked = co_await metadata::get_acked_local_epoch(ctx.txn);
  if (!acked) co_return std::unexpected(Error::from(std::move(acked.error())));
  // The stored value is optional, and an empty optional differs from every number, so the first
  // acknowledgement counts as a change. With 5 stored, a record of 5 gives false and a record of 6
  // gives true.
  const bool changed = *acked != rec.epoch;
  // Two protocol gates decide by version. Under the first, any change clears, including the first
  // acknowledgement. Under the second, an earlier epoch must have been stored: going from 5 to 6
  // clears, going from nothing to 6 does not. If neither gate allows the version, the summaries
  // stay.
  const bool clear = changed && (protocol::gates::kAckedEpochChangeClearsRemoteSummaries.allows(ctx.version) ||
                                 (protocol::gates::kAckedEpochChangeClearsRemoteSummariesIfAcked.allows(ctx.version) &&
                                  acked->has_value()));
  if (clear) {
    ZLOG_TRACE(kRecordProtocolTarget, "clearing remote summaries");
    if (auto r = co_await metadata::clear_summaries_matching(ctx.txn, std::nullopt, Party::Remote); !r) {
      co_return std::unexpected(Error::from(std::move(r.error())));
    }
  }
  // Written even when the epoch is unchanged. It must come after the comparison above, which needs
  // the previous value.
  if (auto r = co_await metadata::set_acked_local_epoch(ctx.txn, rec.epoch); !r) {
    co_return std::unexpected(Error::from(std::move(r.error())));
  }
  co_return Result<void>{};
}

Task<Result<void>> discard_ack(const record::DiscardDocMetadataRecord& rec, AckHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, rec.filter.scope.is_everything() ? "received ack for discard doc metadata with everything variant"
                                                       : "received ack for discard doc metadata with selective variant");
  // Without this flag the acknowledgement changes nothing in the metadata. With it, the remote
  // summaries within the record's own scope are cleared, so the scope alone decides between a
  // selective and a complete clear.
  if (!rec.filter.flags.sender_discards_remote_summaries) co_return Result<void>{};
  if (auto r = co_await metadata::clear_remote_summaries_with_scope(ctx.txn, rec.filter.scope); !r) {
    co_return std::unexpected(Error::from(std::move(r.error())));
  }
  co_return Result<void>{};
}

// A summary record's acknowledgement over the document's summaries as the acknowledgement sees them.
void merge_summary_ack(const record::SummaryRecord& rec, const types::DocumentId& id, metadata::Summaries current,
                       AcknowledgementState& state) {
  // A document with no local summary yet starts from an empty one, so the merge then yields just
  // the record's summary. Only the `l` side changes; `r` travels along as it was, because put
  // replaces the whole entry and would otherwise lose it.
  crdt::Summary local = current.l.value_or(crdt::Summary{});
  local.merge(rec.doc_summary.get());
  current.l = std::move(local);
  state.pending_summaries.put(std::string(rec.coll.view()), id, std::move(current));
}

Task<Result<void>> summary_ack(const record::SummaryRecord& rec, AckHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("summary for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
  const types::DocumentId id = rec.doc_id.to_owned();
  // Looks at the pending entry before the store, so two records for one document within a batch
  // build on each other instead of the second starting again from the stored state.
  auto current = co_await current_summaries(ctx.txn, ctx.state.pending_summaries, rec.coll.view(), id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  merge_summary_ack(rec, id, std::move(*current), ctx.state);
  co_return Result<void>{};
}

// A diff's acknowledgement: the remote holds the document (unless it subscribes to everything) ...
void diff_id_sub_ack(const std::string& collection, const types::DocumentId& id, AcknowledgementState& state) {
  // A remote that subscribes to everything needs no entry per document, so the map stays
  // untouched.
  if (state.remote_subscribes_everything) return;
  auto& change = state.pending_id_sub_changes[metadata::DocKey{collection, id}].remote;
  // 0x04 is the tier bit of priority 600. Setting it in one mask and clearing it in the other
  // keeps the pending change from asking for both at once, and the latest record wins: add 0x00
  // and remove 0x06 become add 0x04 and remove 0x02.
  change.add |= 0x04;
  change.remove &= static_cast<std::uint8_t>(~0x04);
}

// ... and both sides hold what the diff brought. `current` is read before anything is stored, so it
// may be the pending entry itself.
void merge_diff_ack(std::string collection, const types::DocumentId& id, const crdt::Summary& diff_summary,
                    const metadata::Summaries& current, AcknowledgementState& state) {
  // Both sides are copied out and merged before put runs, since put may overwrite the very entry
  // that `current` refers to. A missing side counts as empty and ends up holding exactly the
  // diff's summary.
  crdt::Summary local = current.l.value_or(crdt::Summary{});
  crdt::Summary remote = current.r.value_or(crdt::Summary{});
  local.merge(diff_summary);
  remote.merge(diff_summary);
  state.pending_summaries.put(std::move(collection), id, metadata::Summaries{std::move(local), std::move(remote)});
}

// The shared path of diff_ack and on_diff_ack, which differ only in where the diff's summary comes
// from. `id` and `diff_summary` are references used after a suspension, so callers must keep both
// alive until this task finishes; they do so by awaiting it in the same expression that creates
// the owned id.
Task<Result<void>> diff_summary_ack(std::string_view coll, const types::DocumentId& id, const crdt::Summary& diff_summary,
                                    AckHookContext& ctx) {
  const std::string collection(coll);
  diff_id_sub_ack(collection, id, ctx.state);
  auto current = co_await current_summaries(ctx.txn, ctx.state.pending_summaries, collection, id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  merge_diff_ack(collection, id, diff_summary, *current, ctx.state);
  co_return Result<void>{};
}

Task<Result<void>> diff_ack(const record::DiffRecord& rec, AckHookContext& ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("diff for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
  // The summary is computed from the diff itself and can fail. That is reported as a bad update
  // file before any pending state has been touched.
  auto diff_summary = rec.doc_diff.get().summary();
  if (!diff_summary) co_return std::unexpected(Error::bad_update_file(error::wrap(std::move(diff_summary.error()))));
  co_return co_await diff_summary_ack(rec.coll.view(), rec.doc_id.to_owned(), *diff_summary, ctx);
}

// The acknowledgement level of the local subscriptions only rises: to 2 once the remote holds them
// with their priorities, to 1 once it holds their queries.
Task<Result<void>> subscriptions_ack(const record::SubscriptionsRecord& rec, AckHookContext& ctx) {
  const subscription::SyncQuerySet& acked = rec.query_set.get();
  // Literals are stripped from the query text before it reaches the log.
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("subscriptions: {}", logging::schema_text(zql_parser::without_literals(acked.debug()))));
  bool same_queries = false;
  bool identical = false;
  if (ctx.state.local_subscriptions) {
    // Compared in the form the remote saw.
    auto seen = subscription::dto::round_trip_encode(*ctx.state.local_subscriptions, ctx.version);
    if (!seen) {
      co_return std::unexpected(Error::from(record::RecordError::unsupported_subscription(std::move(seen.error()))));
    }
    const auto diff = seen->analyze_difference(acked);
    // `identical` builds on `same_queries`, so equal priorities alone never count: a changed query
    // with unchanged priorities leaves both flags false.
    same_queries = diff.queries == subscription::ItemChangeAnalysis::Unchanged;
    identical = same_queries && diff.priorities == subscription::ItemChangeAnalysis::Unchanged;
  } else {
    // With no local subscriptions in the state, only an acknowledged set that is empty and does
    // not cover everything matches, and it then matches in full, which leads to level 2.
    same_queries = identical = !acked.everything && acked.queries.empty();
  }
  auto stored = co_await metadata::get_local_subscriptions_acked(ctx.txn);
  if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
  const std::uint8_t level = *stored;
  // Takes the higher of the stored level and what this record proves. Stored 0 with the same
  // queries but other priorities gives 1; stored 1 with an identical set gives 2; stored 2 with a
  // differing set stays 2.
  const std::uint8_t next = (level == 2 || identical) ? 2 : (level == 1 || same_queries) ? 1 : 0;
  // An unchanged level costs no metadata write.
  if (next != level) {
    if (auto r = co_await metadata::set_local_subscriptions_acked(ctx.txn, next); !r) {
      co_return std::unexpected(Error::from(std::move(r.error())));
    }
  }
  co_return Result<void>{};
}

// Moves one tier bit between the two masks of the document's local change. The other bits keep
// their values, so records for several priorities of one document gather in one entry. For
// priority 800 the bit is 0x08: an add record sets it in `add` and clears it in `remove`, and a
// later remove record reverses both.
void id_sub_ack(const record::CollName& coll, const record::DocIdRef& doc_id, types::Priority priority, bool add,
                AckHookContext& ctx) {
  const std::uint8_t bit = id_sub_tier_bit(priority);
  auto& change = ctx.state.pending_id_sub_changes[metadata::DocKey{std::string(coll.view()), doc_id.to_owned()}].local;
  (add ? change.add : change.remove) |= bit;
  (add ? change.remove : change.add) &= static_cast<std::uint8_t>(~bit);
}

template <class IdSubRecord>
void id_sub_record_ack(const IdSubRecord& rec, AckHookContext& ctx) {
  // The record type alone carries the direction, so both kinds share this body and the choice is
  // made at compile time.
  constexpr bool add = std::is_same_v<IdSubRecord, record::AddSubscriptionIdRecord>;
  ZLOG_TRACE(kRecordProtocolTarget, add ? "add_id_subscription for doc" : "remove_id_subscription for doc",
             logging::schema_name("collection", rec.coll.view()), logging::redacted("document_id", rec.doc_id),
             logging::field("priority", rec.priority.code));
  id_sub_ack(rec.coll, rec.doc_id, rec.priority, add, ctx);
}

}  // namespace

// Every empty return happens before the state is changed, so the caller can pass the same record
// to the awaiting hook without applying it twice. With `diff` set, a summary record stands for a
// diff and its summary is merged into both sides instead of the local one.
std::optional<Result<void>> on_ack_here(const record::Record& record, bool diff, AckHookContext ctx) {
  switch (record.kind()) {
    case record::RecordKind::Summary: {
      const auto& rec = *record.get_if<record::SummaryRecord>();
      const types::DocumentId id = rec.doc_id.to_owned();
      // Pending or read ahead; otherwise the store is read, which waits.
      const metadata::Summaries* known = ctx.state.pending_summaries.find(rec.coll.view(), id);
      if (known == nullptr) return std::nullopt;
      if (diff) {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("diff for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
        std::string collection(rec.coll.view());
        // Touches only the id-subscription changes, so `known`, which may point into the pending
        // summaries, is still valid for the merge that follows.
        diff_id_sub_ack(collection, id, ctx.state);
        merge_diff_ack(std::move(collection), id, rec.doc_summary.get(), *known, ctx.state);
      } else {
        ZLOG_TRACE(kRecordProtocolTarget, fmt::format("summary for doc {}", doc_display(rec.coll.view(), rec.doc_id)));
        // `*known` is copied into a by-value parameter, so replacing the pending entry it came
        // from does no harm.
        merge_summary_ack(rec, id, *known, ctx.state);
      }
      return Result<void>{};
    }
    case record::RecordKind::AddSubscriptionId:
      // Only a summary record can stand for a diff, so this combination is left to the caller.
      if (diff) return std::nullopt;
      id_sub_record_ack(*record.get_if<record::AddSubscriptionIdRecord>(), ctx);
      return Result<void>{};
    case record::RecordKind::RemoveSubscriptionId:
      if (diff) return std::nullopt;
      id_sub_record_ack(*record.get_if<record::RemoveSubscriptionIdRecord>(), ctx);
      return Result<void>{};
    default: return std::nullopt;
  }
}

// `ctx` is taken by value and lives in this coroutine's frame. The handlers borrow it by
// reference, which holds because each one is awaited here before the frame ends. `record` is
// borrowed from the caller and must outlive the whole task.
Task<Result<void>> on_update_ack(const record::Record& record, AckHookContext ctx) {
  switch (record.kind()) {
    // These kinds leave neither state nor metadata behind when acknowledged.
    case record::RecordKind::AssumedRecipientEpoch:
    case record::RecordKind::AssumedRecipientSubscriptions:
    case record::RecordKind::AssumedRecipientBasis:
    case record::RecordKind::UpdateFilePriority: co_return Result<void>{};
    case record::RecordKind::SenderEpoch:
      co_return co_await sender_epoch_ack(*record.get_if<record::SenderEpochRecord>(), ctx);
    case record::RecordKind::DiscardDocMetadata:
      co_return co_await discard_ack(*record.get_if<record::DiscardDocMetadataRecord>(), ctx);
    case record::RecordKind::Summary: co_return co_await summary_ack(*record.get_if<record::SummaryRecord>(), ctx);
    case record::RecordKind::Diff: co_return co_await diff_ack(*record.get_if<record::DiffRecord>(), ctx);
    case record::RecordKind::Subscriptions:
      co_return co_await subscriptions_ack(*record.get_if<record::SubscriptionsRecord>(), ctx);
    case record::RecordKind::AddSubscriptionId:
      id_sub_record_ack(*record.get_if<record::AddSubscriptionIdRecord>(), ctx);
      co_return Result<void>{};
    case record::RecordKind::RemoveSubscriptionId:
      id_sub_record_ack(*record.get_if<record::RemoveSubscriptionIdRecord>(), ctx);
      co_return Result<void>{};
    case record::RecordKind::SummaryRequestsExpected: {
      const auto& rec = *record.get_if<record::SummaryRequestsExpectedRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Receiving ack for request for summary requests ({})", rec.count));
      // Kept in the acknowledgement state only, with no metadata write here. A later record of the
      // same kind in the update would replace the value; the enclosed count and the end marker
      // below work the same way.
      ctx.state.acked_summary_requests_expected = rec.count;
      co_return Result<void>{};
    }
    case record::RecordKind::SummaryRequest: {
      const auto& rec = *record.get_if<record::SummaryRequestRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Receiving ack for summary request ({})", doc_display(rec.coll.view(), rec.doc_id)));
      co_return Result<void>{};
    }
    case record::RecordKind::SummaryRequestsEnclosed: {
      const auto& rec = *record.get_if<record::SummaryRequestsEnclosedRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("Receiving ack for summary requests ({})", rec.count));
      ctx.state.acked_summary_requests_enclosed = rec.count;
      co_return Result<void>{};
    }
    case record::RecordKind::EndSessionSync: {
      const auto& rec = *record.get_if<record::EndSessionSyncRecord>();
      ZLOG_TRACE(kRecordProtocolTarget, fmt::format("remote peer acknowledged end marker for Session Sync ({})", rec.marker));
      ctx.state.acked_end_session_sync = rec.marker;
      co_return Result<void>{};
    }
    case record::RecordKind::PropagationTrace:
      ZLOG_TRACE(kRecordProtocolTarget, "remote peer acknowledged a propagation trace");
      co_return Result<void>{};
    case record::RecordKind::NoOp:
      ZLOG_TRACE(kRecordProtocolTarget, "no-op record acknowledged", logging::field("record_type", "no_op"));
      co_return Result<void>{};
  }
  // Reached only for a kind value that no case names, which is accepted without effect.
  co_return Result<void>{};
}

// Spares computing the summary from a diff, because the record already carries it; from there on
// it takes the same path as diff_ack.
Task<Result<void>> on_diff_ack(const record::SummaryRecord& diff, AckHookContext ctx) {
  ZLOG_TRACE(kRecordProtocolTarget, fmt::format("diff for doc {}", doc_display(diff.coll.view(), diff.doc_id)));
  co_return co_await diff_summary_ack(diff.coll.view(), diff.doc_id.to_owned(), diff.doc_summary.get(), ctx);
}

}  // namespace zelto::sync_docs::update
