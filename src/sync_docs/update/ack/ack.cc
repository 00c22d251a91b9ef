#include "sync_docs/update/ack/ack.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/metadata/session_state.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/update/gates.h"

namespace zelto::sync_docs::update {

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::update::ack";

using error::Error;
using error::Result;
using metadata::Party;

Error from_filtered(const metadata::FilteredIdsError& e) {
  if (const auto* full = e.capacity_exceeded())
    return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(full->message())});
  return Error::from(*e.metadata());
}

// The pending entry of a document: the one queued earlier in this batch, else a fresh one built on
// what is stored.
runtime::Task<Result<metadata::Summaries*>> pending_summaries_of(AckState& state, metadata::Transaction& txn,
                                                                 std::string_view collection,
                                                                 const types::DocumentId& id) {
  metadata::DocKey key{std::string(collection), id};
  if (auto it = state.pending_summary_index.find(key); it != state.pending_summary_index.end())
    co_return &state.pending_summaries[it->second].summaries;
  auto stored = co_await metadata::get_summary(txn, collection, id);
  if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
  state.pending_summary_index.emplace(key, state.pending_summaries.size());
  state.pending_summaries.push_back(metadata::SummariesEntry{std::string(collection), id, std::move(*stored)});
  co_return &state.pending_summaries.back().summaries;
}

void merge_into(std::optional<crdt::Summary>& slot, const crdt::Summary& s) {
  if (!slot) slot.emplace();
  slot->merge(s);
}

metadata::IdSubChange& id_sub_change_of(AckState& state, std::string_view collection, const types::DocumentId& id) {
  return state.pending_id_sub_changes[metadata::DocKey{std::string(collection), id}];
}

void add_tier(metadata::PartyIdSubChange& c, std::uint8_t bit) {
  c.add = static_cast<std::uint8_t>(c.add | bit);
  c.remove = static_cast<std::uint8_t>(c.remove & ~bit);
}
void remove_tier(metadata::PartyIdSubChange& c, std::uint8_t bit) {
  c.remove = static_cast<std::uint8_t>(c.remove | bit);
  c.add = static_cast<std::uint8_t>(c.add & ~bit);
}

runtime::Task<Result<void>> ack_sender_epoch(const record::SenderEpochRecord& r, AckState& state,
                                             const metadata::SessionMetadata& session, metadata::Transaction& txn) {
  ZLOG_TRACE(kTarget, fmt::format("sender_epoch {}", r.epoch));
  auto acked = co_await metadata::get_acked_local_epoch(txn);
  if (!acked) co_return std::unexpected(Error::from(std::move(acked.error())));
  const bool changed = *acked != std::optional<std::uint64_t>(r.epoch);
  const bool clear = changed && (gates::kAckedEpochChangeClearsRemoteSummaries.allows(state.version) ||
                                 (gates::kAckedEpochChangeClearsRemoteSummariesIfAcked.allows(state.version) &&
                                  acked->has_value()));
  if (clear) {
    // Pending entries carry the remote party as read before the clear; written after it, they
    // would bring the cleared summaries back.
    if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, 0); !f) co_return f;
    ZLOG_TRACE(kTarget, "clearing remote summaries");
    auto c = co_await metadata::clear_summaries_matching(txn, std::nullopt, Party::Remote);
    if (!c) co_return std::unexpected(Error::from(std::move(c.error())));
  }
  auto s = co_await metadata::set_acked_local_epoch(txn, r.epoch);
  if (!s) co_return std::unexpected(Error::from(std::move(s.error())));
  co_return Result<void>();
}

runtime::Task<Result<void>> ack_discard(const record::DiscardDocMetadataRecord& r, AckState& state,
                                        const metadata::SessionMetadata& session, metadata::Transaction& txn) {
  ZLOG_TRACE(kTarget, r.filter.scope.is_everything() ? "received ack for discard doc metadata with everything variant"
                                                     : "received ack for discard doc metadata with selective variant");
  if (!r.filter.flags.sender_discards_remote_summaries) co_return Result<void>();
  if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, 0); !f) co_return f;
  auto c = co_await metadata::clear_remote_summaries_with_scope(txn, r.filter.scope);
  if (!c) co_return std::unexpected(Error::from(std::move(c.error())));
  co_return Result<void>();
}

runtime::Task<Result<void>> ack_subscriptions(const subscription::SyncQuerySet& acked, AckState& state,
                                              metadata::Transaction& txn) {
  ZLOG_TRACE(kTarget, fmt::format("subscriptions: {}", acked.debug()));
  bool same_queries = false;
  bool identical = false;
  if (state.local_subscriptions) {
    // Compared in the form the remote decoded.
    auto seen = subscription::dto::round_trip_encode(*state.local_subscriptions, state.version);
    if (!seen)
      co_return std::unexpected(Error(error::DisableRequired(
          error::DisableRequired::UnsupportedSubscription{error::dyn_error(seen.error().message())})));
    auto diff = seen->analyze_difference(acked);
    same_queries = diff.queries == subscription::ItemChangeAnalysis::Unchanged;
    identical = same_queries && diff.priorities == subscription::ItemChangeAnalysis::Unchanged;
  } else {
    same_queries = identical = !acked.everything && acked.queries.empty();
  }
  auto stored = co_await metadata::get_local_subscriptions_acked(txn);
  if (!stored) co_return std::unexpected(Error::from(std::move(stored.error())));
  const std::uint8_t s = *stored;
  const std::uint8_t n = (s == 2 || identical) ? 2 : (s == 1 || same_queries) ? 1 : 0;
  if (n != s) {
    auto w = co_await metadata::set_local_subscriptions_acked(txn, n);
    if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
  }
  co_return Result<void>();
}

// Session-sync bookkeeping of an acknowledged file.
runtime::Task<Result<void>> set_ack_sending_update_info(const AckState& state, metadata::Transaction& txn) {
  auto read = co_await metadata::get_session_sync_meta(txn);
  if (!read) co_return std::unexpected(Error::from(std::move(read.error())));
  metadata::SessionSyncMeta meta = read->value_or(metadata::SessionSyncMeta{});
  if (const auto& e = state.acked_end_session_sync) {
    if (!meta.last_initiated || meta.last_initiated->marker != *e) {
      ZLOG_WARN(kTarget, "Receiving an ACK for a session sync the local peer doesn't recall sending.");
    } else {
      ZLOG_TRACE(kTarget, fmt::format("Receiving an ACK for session sync ({})", e->value()));
    }
    if (const auto m = meta.must_send_state) {
      if (*e >= *m) {
        ZLOG_TRACE(kTarget, fmt::format("Clearing session_sync.must_send_state since sent update representing the "
                                        "end of sufficient session sync ({}) was acked successfully.",
                                        e->value()));
        meta.must_send_state.reset();
      } else {
        ZLOG_TRACE(kTarget, fmt::format("Not clearing session_sync.must_send_state since sent update representing "
                                        "the end of session sync ({}) is not sufficient. session sync needed to "
                                        "send: ({})",
                                        e->value(), m->value()));
      }
    }
  }
  if (const auto& x = state.acked_summary_requests_expected)
    meta.await_summary_requests = meta.await_summary_requests ? std::max(*x, *meta.await_summary_requests) : *x;
  if (const auto& y = state.acked_summary_requests_enclosed) {
    if (meta.send_summary_requests && *y >= *meta.send_summary_requests) meta.send_summary_requests.reset();
  }
  auto w = co_await metadata::set_session_sync_meta(txn, meta);
  if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
  co_return Result<void>();
}

std::string scans_text(const metadata::ScanContinuity& c) {
  std::string out = "[";
  for (std::size_t i = 0; i < c.scans_performed.size(); ++i) {
    if (i) out += ", ";
    out += c.scans_performed[i].debug();
  }
  return out + "]";
}

}  // namespace

std::uint8_t ack_tier_bit(types::Priority priority) noexcept {
  const std::uint16_t c = priority.code;
  if (c == types::Priority::kSystem) return 0x01;
  if (c <= 599) return 0x02;
  if (c == 600) return 0x04;
  if (c == 800) return 0x08;
  return 0x10;
}

runtime::Task<Result<void>> flush_ack_metadata(AckState& state, const metadata::SessionMetadata& session,
                                               metadata::Transaction& txn, std::uint64_t batch_size,
                                               std::uint64_t minimum) {
  // The batch size is the session backend's, which set_summaries_batch reads itself.
  (void)batch_size;
  if (!state.pending_summaries.empty() && state.pending_summaries.size() >= minimum) {
    std::vector<metadata::SummariesEntry> entries = std::exchange(state.pending_summaries, {});
    state.pending_summary_index.clear();
    auto w = co_await metadata::set_summaries_batch(session, txn, entries);
    if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
  }
  if (!state.pending_id_sub_changes.empty() && state.pending_id_sub_changes.size() >= minimum) {
    metadata::IdSubChanges changes = std::exchange(state.pending_id_sub_changes, {});
    auto w = co_await metadata::apply_id_sub_changes_batch(session, txn, changes);
    if (!w) co_return std::unexpected(from_filtered(w.error()));
  }
  co_return Result<void>();
}

runtime::Task<Result<void>> on_update_ack(const record::Record& record, AckState& state,
                                          const metadata::SessionMetadata& session, metadata::Transaction& txn) {
  using namespace record;
  const auto& v = record.value();
  if (const auto* r = std::get_if<SenderEpochRecord>(&v)) co_return co_await ack_sender_epoch(*r, state, session, txn);
  if (const auto* r = std::get_if<DiscardDocMetadataRecord>(&v)) co_return co_await ack_discard(*r, state, session, txn);
  if (const auto* r = std::get_if<SummaryRecord>(&v)) {
    const types::DocumentId id = r->doc_id.to_owned();
    ZLOG_TRACE(kTarget, fmt::format("summary for doc {}/{}", r->coll.view(), id.to_string()));
    auto entry = co_await pending_summaries_of(state, txn, r->coll.view(), id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    merge_into((*entry)->l, r->doc_summary.get());
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<DiffRecord>(&v)) {
    const types::DocumentId id = r->doc_id.to_owned();
    ZLOG_TRACE(kTarget, fmt::format("diff for doc {}/{}", r->coll.view(), id.to_string()));
    if (!state.remote_subscribes_to_everything)
      add_tier(id_sub_change_of(state, r->coll.view(), id).remote, ack_tier_bit(types::Priority{600}));
    auto summary = r->doc_diff.get().summary();
    if (!summary)
      co_return std::unexpected(
          Error::bad_update_file(error::dyn_error("the summary of an acknowledged diff cannot be read: " +
                                                  summary.error().message())));
    auto entry = co_await pending_summaries_of(state, txn, r->coll.view(), id);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    merge_into((*entry)->l, *summary);
    merge_into((*entry)->r, *summary);
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<SubscriptionsRecord>(&v)) co_return co_await ack_subscriptions(r->query_set.get(), state, txn);
  if (const auto* r = std::get_if<AddSubscriptionIdRecord>(&v)) {
    const types::DocumentId id = r->doc_id.to_owned();
    ZLOG_TRACE(kTarget, "add_id_subscription for doc", logging::field("collection", std::string(r->coll.view())),
               logging::field("document_id", id.to_string()), logging::field("priority", r->priority.code));
    add_tier(id_sub_change_of(state, r->coll.view(), id).local, ack_tier_bit(r->priority));
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<RemoveSubscriptionIdRecord>(&v)) {
    const types::DocumentId id = r->doc_id.to_owned();
    ZLOG_TRACE(kTarget, "remove_id_subscription for doc", logging::field("collection", std::string(r->coll.view())),
               logging::field("document_id", id.to_string()), logging::field("priority", r->priority.code));
    remove_tier(id_sub_change_of(state, r->coll.view(), id).local, ack_tier_bit(r->priority));
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<SummaryRequestsExpectedRecord>(&v)) {
    ZLOG_TRACE(kTarget, fmt::format("Receiving ack for request for summary requests ({})", r->count));
    state.acked_summary_requests_expected = message::SessionSyncMarker(r->count);
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<SummaryRequestRecord>(&v)) {
    ZLOG_TRACE(kTarget, fmt::format("Receiving ack for summary request ({}, {})", r->coll.view(),
                                    r->doc_id.to_owned().to_string()));
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<SummaryRequestsEnclosedRecord>(&v)) {
    ZLOG_TRACE(kTarget, fmt::format("Receiving ack for summary requests ({})", r->count));
    state.acked_summary_requests_enclosed = message::SessionSyncMarker(r->count);
    co_return Result<void>();
  }
  if (const auto* r = std::get_if<EndSessionSyncRecord>(&v)) {
    ZLOG_TRACE(kTarget, fmt::format("remote peer acknowledged end marker for Session Sync ({})", r->marker));
    state.acked_end_session_sync = message::SessionSyncMarker(r->marker);
    co_return Result<void>();
  }
  if (std::holds_alternative<PropagationTraceRecord>(v)) {
    ZLOG_TRACE(kTarget, "remote peer acknowledged a propagation trace");
    co_return Result<void>();
  }
  if (std::holds_alternative<NoOpRecord>(v)) {
    ZLOG_TRACE(kTarget, "no-op record acknowledged", logging::field("record_type", "no_op"));
    co_return Result<void>();
  }
  // The assumed-recipient records and the file's priority change nothing once acknowledged.
  co_return Result<void>();
}

runtime::Task<Result<void>> acknowledge_sending_update(const metadata::SessionMetadata& session,
                                                       metadata::Transaction& txn, tlv::io::DynRead records,
                                                       protocol::ProtocolVersion version) {
  ZLOG_TRACE(kTarget, "update ack starting...");
  AckState state;
  state.start = std::chrono::steady_clock::now();
  state.version = version;
  state.batch_size = std::max<std::uint64_t>(1, session.backend()->max_batch_size());

  auto local = co_await metadata::get_local_subscriptions(txn);
  if (!local) co_return std::unexpected(Error::from(std::move(local.error())));
  state.local_subscriptions = std::move(*local);
  auto seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(Error::from(std::move(seq.error())));
  if (*seq) state.last_scan_seq_number = (*seq)->value;
  auto sending = co_await metadata::get_sending_update_scan_continuity(txn);
  if (!sending) co_return std::unexpected(Error::from(std::move(sending.error())));
  state.sending_scan_continuity = std::move(*sending);
  auto everything = co_await metadata::get_remote_everything_query(txn);
  if (!everything) co_return std::unexpected(Error::from(std::move(everything.error())));
  state.remote_subscribes_to_everything = everything->has_value();

  auto reader = record::RecordReader::open(std::move(records), protocol::doc_sync_record_version(version));
  if (!reader) co_return std::unexpected(Error::from(std::move(reader.error())));

  // One pass over a finite file: every step reads a record or ends.
  for (;;) {
    auto next = reader->next();
    if (!next) break;
    if (!*next) {
      ZLOG_WARN(kTarget, fmt::format("error = {}", next->error().debug()));
      co_return std::unexpected(Error::from(std::move(next->error())));
    }
    ++state.num_records;
    if (auto h = co_await on_update_ack(**next, state, session, txn); !h) co_return h;
    if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, state.batch_size); !f) co_return f;
  }
  if (auto f = co_await flush_ack_metadata(state, session, txn, state.batch_size, 0); !f) co_return f;

  if (auto b = co_await set_ack_sending_update_info(state, txn); !b) co_return b;

  if (auto p = co_await metadata::update_synced_scan_continuity(txn); !p)
    co_return std::unexpected(Error::from(std::move(p.error())));

  // The acknowledged scan looked at every document invalidated before it: ids stored under an
  // invalidated-after number below the scan's own are covered. An id stored under the scan's own
  // number was invalidated after the scan was made, so it stays for the next one.
  if (state.last_scan_seq_number && state.sending_scan_continuity &&
      std::ranges::any_of(state.sending_scan_continuity->scans_performed,
                          [](const metadata::ScanMarkKind& k) { return k.is_diffs(); })) {
    ZLOG_TRACE(kTarget, "clearing invalidated IDs covered by acknowledged scan",
               logging::field("scan_num", *state.last_scan_seq_number),
               logging::field("scans_performed", scans_text(*state.sending_scan_continuity)));
    auto c = co_await metadata::clear_invalidated_ids_until(txn, *state.last_scan_seq_number);
    if (!c) co_return std::unexpected(Error::from(std::move(c.error())));
  }

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - state.start).count();
  ZLOG_DEBUG(kTarget, "update ack done", logging::field("num_records", state.num_records),
             logging::field("elapsed", elapsed));
  co_return Result<void>();
}

runtime::Task<Result<void>> acknowledge_sent_file(const metadata::SessionMetadata& session,
                                                  metadata::Transaction& txn, record::VerifyingUpdateFile file,
                                                  protocol::ProtocolVersion version) {
  auto acked = co_await acknowledge_sending_update(session, txn, file.records(), version);
  if (!acked) co_return acked;
  // What was read above counts only if the file is the one that was sent.
  auto verified = file.finish();
  if (verified) co_return Result<void>();
  const auto& e = verified.error();
  if (e.is_corrupt())
    co_return std::unexpected(Error(error::ResetRequired::data_verification_failure(error::dyn_error(e.message()))));
  co_return std::unexpected(Error::unexpected_failure(error::dyn_error(e.message())));
}

runtime::Task<Result<void>> nack_sending_update(metadata::Transaction& txn, std::string_view reason) {
  auto seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!seq) co_return std::unexpected(Error::from(std::move(seq.error())));
  if (*seq) {
    const std::uint64_t n = (*seq)->value;
    auto local = co_await metadata::get_local_subscriptions(txn);
    if (!local) co_return std::unexpected(Error::from(std::move(local.error())));
    if (*local) {
      auto reset = subscription::SyncQuerySet::maybe_reset_scanned_since(**local, n);
      if (reset != **local) {
        auto w = co_await metadata::set_local_subscriptions(txn, reset);
        if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
      }
    }
    auto remote = co_await metadata::get_remote_subscriptions(txn);
    if (!remote) co_return std::unexpected(Error::from(std::move(remote.error())));
    if (*remote) {
      auto reset = subscription::SyncQuerySet::maybe_reset_scanned_since(**remote, n);
      if (reset != **remote) {
        auto w = co_await metadata::set_remote_subscriptions(txn, reset);
        if (!w) co_return std::unexpected(Error::from(std::move(w.error())));
      }
    }
  }
  ZLOG_INFO(kTarget, "clearing scan marker for outbound updates", logging::field("reason", "nack"),
            logging::field("nack", std::string(reason)));
  auto inv = co_await metadata::invalidate_sending_update_scan_continuity_only(txn);
  if (!inv) co_return std::unexpected(Error::from(std::move(inv.error())));
  metadata::record_sending_scan_continuity_invalidation(
      metadata::ScanContinuityInvalidationReason::single(metadata::ScanContinuityInvalidationBit::Nacked));
  co_return Result<void>();
}

}  // namespace zelto::sync_docs::update
