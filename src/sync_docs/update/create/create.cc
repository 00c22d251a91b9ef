/*
 * Decides which kind of sync update is due, writes its records and stores what the next update
 * builds on. choose_update_flavor makes the decision from plain inputs; create_sending_update_ext
 * gathers those inputs from the metadata transaction and the store, compiles both subscription
 * sets, and writes the body the chosen flavor calls for. Order matters: stored subscriptions and
 * epochs are read before they are compared and replaced, and the scan continuity and adjusted sets
 * are stored after the body, because the scan results feed them. The metadata transaction is not
 * committed here. An empty result means there is no file to send, yet the transaction may still
 * hold changes worth keeping.
 */
#include "sync_docs/update/create/create.h"

#include <algorithm>
#include <string>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/summaries.h"
#include "sync_docs/update/create/discard_filters.h"
#include "sync_docs/update/create/scan_markers.h"
#include "sync_docs/update/create/subscribed_summaries.h"
#include "sync_docs/update/create/summary_requests.h"
#include "sync_docs/update/record_protocol/hooks.h"
#include "sync_docs/protocol/gates.h"

namespace zelto::sync_docs::update {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::update::create";

FlavorChoice flavor(record::UpdateFlavor kind, std::string_view reason) {
  FlavorChoice c;
  c.kind = kind;
  c.reason = reason;
  return c;
}

// Copies the mode and the offline cleanup out of the inputs, because the writing step looks at the
// choice alone for them. The marker is always set, which lets the session sync branch dereference
// it unchecked.
FlavorChoice session_sync(SessionSyncMarker marker, const FlavorInputs& in, std::string_view reason) {
  auto c = flavor(record::UpdateFlavor::SessionSync, reason);
  c.marker = marker;
  c.session_sync_mode = in.session_sync_mode;
  c.offline_cleanup = in.offline_cleanup;
  return c;
}

// The mode selects the header written later: 0 names a session sync marker and so needs `marker`,
// 1 names the remote's epoch, and 2 names the epoch and the hash of the remote's subscriptions.
FlavorChoice diff_sync(std::uint8_t mode, std::optional<SessionSyncMarker> marker) {
  auto c = flavor(record::UpdateFlavor::DiffSync, "generating a diff sync update");
  c.diff_sync_mode = mode;
  c.marker = marker;
  return c;
}

}  // namespace

// These three tests treat anything other than Unchanged as a change, so a basis with nothing
// acknowledged to compare against counts as changed unless the analysis itself says Unchanged.
bool epoch_unchanged(const sync_controller::LocalBasisChange& b) noexcept {
  return b.epoch_analysis == subscription::ItemChangeAnalysis::Unchanged;
}
bool queries_changed(const sync_controller::LocalBasisChange& b) noexcept {
  return b.subscription_analysis.queries != subscription::ItemChangeAnalysis::Unchanged;
}
bool priorities_changed(const sync_controller::LocalBasisChange& b) noexcept {
  return b.subscription_analysis.priorities != subscription::ItemChangeAnalysis::Unchanged;
}

namespace {
// Logs the reason and hands the choice back, so that each return in the chooser can be wrapped in
// it; an empty choice logs nothing.
std::optional<FlavorChoice> traced(std::optional<FlavorChoice> c) {
  if (c) ZLOG_TRACE(kTarget, c->reason);
  return c;
}
}  // namespace

// The switch has no default, which lets the compiler warn about a flavor added without a label.
// NoDiffs leaves the switch and shares the fallback "none".
std::string_view update_type_label(record::UpdateFlavor f) noexcept {
  switch (f) {
    case record::UpdateFlavor::DiffSync: return "diff_sync";
    case record::UpdateFlavor::LegacyEpochReset: return "legacy_epoch_reset";
    case record::UpdateFlavor::SessionSync: return "session_sync";
    case record::UpdateFlavor::SummaryRequests: return "summary_requests";
    case record::UpdateFlavor::SummaryResponse: return "summary_response";
    case record::UpdateFlavor::NoDiffs: break;
  }
  return "none";
}

// The tests run in priority order and the first match wins, so moving one changes which update is
// sent. An empty optional means nothing is due now; an error arises only when the session sync
// marker cannot be advanced.
error::Result<std::optional<FlavorChoice>> choose_update_flavor(const FlavorInputs& in) {
  // A session with no stored state is handled as a default-constructed one, which avoids a
  // separate path for it.
  const metadata::SessionSyncMeta meta = in.meta.value_or(metadata::SessionSyncMeta{});
  const auto& last = meta.last_initiated;

  // A required marker is answered by a session sync once. With a required marker of 4 and a last
  // initiated marker of 3, a session sync with marker 4 is chosen; once that is stored as last
  // initiated, the markers match and the same requirement falls through to the summary response
  // test below.
  if (meta.must_send_state && (!last || last->marker != *meta.must_send_state)) {
    return traced(session_sync(*meta.must_send_state, in, "generating a session sync update - explicitly required"));
  }
  if (protocol::gates::kSessionSyncs.allows(in.version)) {
    // With no session sync initiated so far there is no marker to advance, so numbering starts at
    // 0.
    if (!last) {
      return traced(session_sync(SessionSyncMarker(0), in, "generating a session sync update - upgraded session"));
    }
    // A change of epoch or queries, or a pending offline cleanup, starts a new session sync under
    // the next marker, for example 5 after 4. A change of priorities alone does not. A marker that
    // cannot advance is returned as an error rather than reused.
    if (!epoch_unchanged(in.basis) || queries_changed(in.basis) || in.offline_cleanup) {
      auto next = last->marker.try_next();
      if (!next) return std::unexpected(error::Error(std::move(next.error())));
      return traced(session_sync(*next, in, "generating a session sync update - basis changed"));
    }
  }
  // Versions this gate admits get the epoch reset instead. Changed queries do not trigger it by
  // themselves, unlike in the session sync test above.
  if (protocol::gates::kLegacyEpochReset.allows(in.version) && (!epoch_unchanged(in.basis) || in.offline_cleanup)) {
    return traced(
        flavor(record::UpdateFlavor::LegacyEpochReset, "generating a update with sender epoch and potentially a subscriptions record"));
  }
  // If must_send_state is set at this point, the first test has already established that `last`
  // exists and carries the same marker. Waiting summary requests are enough on their own too, but
  // then the choice has no marker and no end record is written. Nothing is answered while this
  // side still awaits summary requests.
  if ((meta.must_send_state || in.summary_requests_waiting) && !meta.await_summary_requests) {
    auto c = flavor(record::UpdateFlavor::SummaryResponse, "generating a summary response update");
    // Ends the session sync the remote required, when there is one.
    if (meta.must_send_state && last) c.marker = last->marker;
    return traced(std::move(c));
  }
  // Tested before the await check below, so a request this side owes goes out even while it awaits
  // requests from the remote.
  if (meta.send_summary_requests) {
    auto c = flavor(record::UpdateFlavor::SummaryRequests, "generating a summary request update");
    c.marker = meta.send_summary_requests;
    return traced(std::move(c));
  }
  // Holds back diff syncs until the awaited summary requests have arrived.
  if (meta.await_summary_requests) return std::optional<FlavorChoice>();
  // Stands before the must_await_state test on purpose of order: versions with this gate send
  // diffs even while the remote's state is awaited, whereas modes 2 and 0 are held back by it.
  if (protocol::gates::kDiffSyncAssumesEpoch.allows(in.version)) return traced(diff_sync(1, std::nullopt));
  if (meta.must_await_state) return std::optional<FlavorChoice>();
  if (protocol::gates::kDiffSyncAssumesEpochAndSubscriptions.allows(in.version)) return traced(diff_sync(2, std::nullopt));
  // Mode 0 needs the marker of a session sync that was integrated completely, since its header
  // names that marker. Without one there is no basis to name and nothing is sent.
  if (meta.last_integrated_complete) return traced(diff_sync(0, meta.last_integrated_complete));
  return std::optional<FlavorChoice>();
}

}  // namespace zelto::sync_docs::update

// ------------------------------------------------------------------------------------ creation

namespace zelto::sync_docs::update {

namespace {

template <class T>
error::Error conv(T e) {
  return error::Error::from(std::move(e));
}

// A full id filter asks for sync to be disabled instead of being reported as a metadata error. The
// last line dereferences metadata() unchecked, relying on it being present whenever
// capacity_exceeded() is null.
error::Error conv_filtered(metadata::FilteredIdsError e) {
  if (const auto* full = e.capacity_exceeded()) {
    return error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error(full->message())});
  }
  return error::Error::from(std::move(*e.metadata()));
}

// Both outcomes ask for sync to be disabled. A permission failure names its collection; whatever
// else failed is reported as a query, with the display text serving both as the query and as the
// cause.
error::Error conv_compile(const compiler::CompileFailure& f) {
  if (const auto* p = f.get_if<compiler::PermissionCompileError>()) {
    return error::DisableRequired::uncompilable_permission(p->collection, error::dyn_error(f.display()));
  }
  return error::DisableRequired::uncompilable_query(f.display(), error::dyn_error(f.display()));
}

// A set that covers everything is not empty even if it lists no collections; otherwise an absent
// list and an empty list count the same. The result feeds a log line and a metric and does not
// stop the update.
bool is_empty_set(const compiler::StoreQuerySet& s) {
  return !s.everything() && (!s.collections() || s.collections()->empty());
}

// Through the record's write hook; its nackability report joins the update's.
runtime::Task<error::Result<void>> put(const WriteHookContext& ctx, record::Record r, std::optional<bool>& can_be_nacked) {
  // The record is moved into the hook and is gone afterwards. On failure the function returns
  // before combining, so can_be_nacked keeps the value it had.
  auto report = co_await on_update_tx(std::move(r), ctx);
  if (!report) co_return std::unexpected(std::move(report.error()));
  combine_nack_report(can_be_nacked, *report);
  co_return error::Result<void>();
}

// The collections a compiled set names, without the excluded ones (views into `s`).
std::vector<std::string_view> collection_names(const std::vector<store::subscription::types::CollectionName>& names,
                                               std::span<const std::string_view> excluded) {
  // Order and duplicates of `names` are preserved; exclusion is an exact comparison of the whole
  // name.
  std::vector<std::string_view> out;
  for (const auto& name : names) {
    if (std::find(excluded.begin(), excluded.end(), std::string_view(*name)) == excluded.end()) out.push_back(*name);
  }
  return out;
}

}  // namespace

// A failure returns at once and undoes nothing: records already written and metadata already set
// in the transaction stay as they are for the caller to deal with.
runtime::Task<error::Result<std::optional<CreatedUpdate>>> create_sending_update_ext(CreationInputs in) {
  // A missing input is a programming error, so it panics instead of returning an Error. The
  // propagation tracker is not checked here because it may be absent.
  if (!in.txn || !in.session || !in.store || !in.caches || !in.writer || !in.remote_permission.compiled ||
      !in.remote_permission.plain) {
    panic("create_sending_update_ext: an input is missing");
  }
  auto& txn = *in.txn;
  auto& writer = *in.writer;
  const auto version = in.options.protocol_version;

  ZLOG_TRACE(kTarget, "update creation starting...");
  const auto started = time::Instant::now();
  // The count is divided as nanoseconds: 250000000 becomes 0.25 seconds.
  auto elapsed_secs = [&] { return time::Instant::now().saturating_duration_since(started).count() / 1e9; };

  auto last_seq = co_await metadata::get_last_scan_seq_number(txn);
  if (!last_seq) co_return std::unexpected(conv(std::move(last_seq.error())));
  // The first scan gets number 0 and later ones the last number plus one, so 8 follows 7. The
  // number ties together this call's continuity, the scan statuses in both subscription sets and
  // the clearing of invalidated ids.
  metadata::ScanSeqNumber scan_seq{0};
  if (*last_seq) {
    auto next = (*last_seq)->try_next();
    if (!next) co_return std::unexpected(error::Error(std::move(next.error())));
    scan_seq = *next;
  }
  auto synced = co_await metadata::get_synced_scan_continuity(txn);
  if (!synced) co_return std::unexpected(conv(std::move(synced.error())));
  // Read before the local set is stored again further down, because the basis analysis has to
  // compare the new set with the one sent last.
  auto last_sent = co_await metadata::get_local_subscriptions_with_acked_status(txn);
  if (!last_sent) co_return std::unexpected(conv(std::move(last_sent.error())));
  auto stored_remote = co_await metadata::get_remote_subscriptions(txn);
  if (!stored_remote) co_return std::unexpected(conv(std::move(stored_remote.error())));

  const auto scopes = in.store->get_sync_scopes();
  ZLOG_DEBUG(kTarget, "got sync scopes", logging::field("sync_scopes", scopes.assigned_scopes.size() + scopes.user_scopes.size()));
  namespace dm = diagnostics::sync_metrics;
  dm::SYNC_SCOPE_OVERRIDES.record(static_cast<double>(scopes.assigned_scopes.size() + scopes.user_scopes.size()));
  const auto excluded = scopes.cow_excluded_collections(in.remote_is_wildcard);
  // The span points into `excluded`, which therefore has to stay alive and unmodified for the rest
  // of the coroutine.
  const std::span<const std::string_view> excluded_span(excluded.data(), excluded.size());

  const auto local_checksum = in.local_permission.get_checksum();
  const auto remote_checksum = in.remote_permission.plain->get_checksum();

  // Takes the caller's set by move. The pointer is null when no subscriptions were stored before.
  auto local_set = adjust_local_scan_statuses(std::move(in.local_subscriptions), *last_sent ? &(*last_sent)->set : nullptr);
  // Starts from an empty set when the remote's subscriptions are not known yet. stored_remote is
  // left unmodified, since the diff sync header below hashes it.
  auto reconciled = subscription::SyncQuerySet::reconcile_remote_restrictions(
      stored_remote->value_or(subscription::SyncQuerySet{}), in.restrictions);
  // Either direction counts: one subscription suppressed and none lifted is a change, and so is
  // the reverse.
  const bool restrictions_changed = reconciled.newly_suppressed > 0 || reconciled.lifted > 0;
  if (restrictions_changed) {
    ZLOG_INFO(kTarget, "remote subscription restrictions changed", logging::field("suppressed", reconciled.newly_suppressed),
              logging::field("unsuppressed", reconciled.lifted));
  }
  auto remote_set = std::move(reconciled.set);

  // The epoch and the later scans read through this one transaction, so that the epoch written to
  // the update belongs to the same view of the store as the data that follows it.
  auto store_txn = co_await in.store->read_transaction();
  if (!store_txn) co_return std::unexpected(conv(std::move(store_txn.error())));
  auto epoch = co_await in.store->epoch(*store_txn);
  if (!epoch) co_return std::unexpected(conv(std::move(epoch.error())));
  auto acked_epoch = co_await metadata::get_acked_local_epoch(txn);
  if (!acked_epoch) co_return std::unexpected(conv(std::move(acked_epoch.error())));
  const auto basis = sync_controller::SyncController::analyze_local_basis_change(
      *epoch, *acked_epoch, local_set, *last_sent ? &**last_sent : nullptr);

  auto meta = co_await metadata::get_session_sync_meta(txn);
  if (!meta) co_return std::unexpected(conv(std::move(meta.error())));
  auto cleanup = co_await metadata::get_offline_cleanup_meta(txn);
  if (!cleanup) co_return std::unexpected(conv(std::move(cleanup.error())));
  auto requests = co_await metadata::get_summary_request_filter(txn);
  if (!requests) co_return std::unexpected(conv_filtered(std::move(requests.error())));

  FlavorInputs flavor_in;
  flavor_in.version = version;
  flavor_in.meta = *meta;
  flavor_in.offline_cleanup = *cleanup;
  // Both conditions are needed: a filter has to be stored, and it has to hold a value.
  flavor_in.summary_requests_waiting = *requests && (*requests)->has_value();
  flavor_in.basis = basis;
  flavor_in.session_sync_mode = in.options.session_sync_mode();
  auto chosen = choose_update_flavor(flavor_in);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  // Compilation comes before the early return for an empty choice, so a query that does not
  // compile surfaces as an error even when no update is due. The local and the remote set are both
  // compiled against the remote's permission.
  auto local_compiled = in.caches->compile_local_subscriptions_memoized(local_set, *in.remote_permission.plain,
                                                                        excluded_span, version);
  if (!local_compiled) co_return std::unexpected(conv_compile(local_compiled.error()));
  auto remote_compiled = in.caches->compile_remote_subscriptions_memoized(remote_set, *in.remote_permission.plain,
                                                                          excluded_span, version);
  if (!remote_compiled) co_return std::unexpected(conv_compile(remote_compiled.error()));
  if (is_empty_set(*local_compiled)) {
    ZLOG_TRACE(kTarget, "empty local subscriptions");
    dm::SUBSCRIPTION_EMPTY.with_labels({metrics::Label("peer", "local")}).increment(1);
  }
  if (is_empty_set(*remote_compiled)) {
    ZLOG_TRACE(kTarget, "empty remote subscriptions");
    dm::SUBSCRIPTION_EMPTY.with_labels({metrics::Label("peer", "remote")}).increment(1);
  }
  auto local_permission = in.caches->local_permission.compile_permission_memoized(in.local_permission, "local");
  if (!local_permission) co_return std::unexpected(std::move(local_permission.error()));
  const double setup_secs = elapsed_secs();
  ZLOG_TRACE(kTarget, "setup complete", logging::field("elapsed", setup_secs));
  dm::CREATION_SETUP_DURATION.record(setup_secs);
  const auto setup_done = time::Instant::now();

  auto for_update = compute_scan_marker_for_update(epoch_unchanged(basis), local_checksum, remote_checksum, excluded_span,
                                                   synced->get());
  ZLOG_DEBUG(kTarget, "determined update flavor",
             logging::display("update_flavor", *chosen ? update_type_label((**chosen).kind) : std::string_view("none")),
             logging::field("local_epoch", *epoch), logging::field("scan_marker", for_update.marker.debug()));

  // Decides three things below: whether the epoch reset and session sync bodies carry a
  // subscriptions record, whether the local set is stored, and whether its acknowledged level is
  // set.
  const bool subscriptions_unchanged = !queries_changed(basis) && !priorities_changed(basis);

  // Nothing is due: only a change of the remote's restrictions is kept.
  if (!*chosen) {
    // This path stores no continuity and leaves scan_seq unused. remote_set is written because the
    // reconciled restrictions would otherwise be lost with this call.
    if (restrictions_changed) {
      if (auto s = co_await metadata::set_remote_subscriptions(txn, remote_set); !s) {
        co_return std::unexpected(conv(std::move(s.error())));
      }
    }
    co_return std::optional<CreatedUpdate>();
  }
  // Refers into `chosen`, which must not be reassigned or moved from while the body and the
  // bookkeeping still use it.
  const FlavorChoice& flavor = **chosen;

  // Empty until a first record reports. If none does, the finished update is described as
  // nackable.
  std::optional<bool> can_be_nacked;
  const WriteHookContext ctx{writer, txn, version, *acked_epoch};
  // local_collections holds views into these names, so this variable has to outlive every scan
  // that is given them.
  const auto local_names = local_compiled->collection_names();
  const auto local_collections = collection_names(local_names, excluded_span);
  // Zero for the flavors that scan no commit log.
  std::uint64_t from_commit_id = 0;
  std::uint32_t num_docs = 0;
  std::uint32_t skipped_documents = 0;
  std::uint32_t num_diffs = 0;
  // Stays empty until a body is complete. Both an empty and a zero size are later taken to mean
  // that no update was created.
  std::optional<std::uint64_t> file_size;
  std::optional<PerformedScans> scans;
  std::optional<subscription::SubscriptionsRecordHash> subscription_hash;
  // Consumes the writer, so it runs once per body and after its last record. The diff sync branch
  // does not call it, since send_summaries_and_diffs reports the size itself.
  auto finalize = [&]() -> error::Result<void> {
    auto size = std::move(writer).finalize();
    if (!size) return std::unexpected(conv(std::move(size.error())));
    file_size = *size;
    return {};
  };

  switch (flavor.kind) {
    case record::UpdateFlavor::LegacyEpochReset: {
      if (auto r = co_await put(ctx, record::SenderEpochRecord{*epoch}, can_be_nacked); !r) co_return std::unexpected(r.error());
      if (!subscriptions_unchanged) {
        // The record borrows local_set instead of copying it, so the set must not be altered until
        // the write has finished; the scan statuses are merged into it only after the switch.
        if (auto r = co_await put(ctx, record::SubscriptionsRecord{record::Held<subscription::SyncQuerySet>::borrowed(local_set)}, can_be_nacked); !r) co_return std::unexpected(r.error());
      }
      if (auto r = finalize(); !r) co_return std::unexpected(r.error());
      break;
    }
    case record::UpdateFlavor::SessionSync: {
      const SessionSyncMarker marker = *flavor.marker;
      if (auto r = co_await put(ctx, record::SenderEpochRecord{*epoch}, can_be_nacked); !r) co_return std::unexpected(r.error());
      // Here a change of priorities alone is enough to send the set again, although it would not
      // have started the session sync.
      if (!subscriptions_unchanged) {
        if (auto r = co_await put(ctx, record::SubscriptionsRecord{record::Held<subscription::SyncQuerySet>::borrowed(local_set)}, can_be_nacked); !r) co_return std::unexpected(r.error());
      } else {
        ZLOG_TRACE(kTarget,
                   "Not sending subscriptions record since the local subscription queries and priorities have not "
                   "changed since last acked.");
      }
      if (protocol::gates::kSessionSyncDiscardFilters.allows(version)) {
        DiscardFilterInputs d;
        d.version = version;
        d.offline_cleanup = flavor.offline_cleanup;
        d.epoch_part = basis.epoch_analysis;
        d.current_epoch = *epoch;
        d.policy = in.options.eviction_filter;
        auto written = co_await send_discard_filters(writer, std::move(d), *in.store, *store_txn, *in.session, txn);
        if (!written) co_return std::unexpected(std::move(written.error()));
        // The flag is combined only if filter records were written; with zero records it describes
        // nothing and would distort the result for the whole update.
        if (written->records > 0) combine_nack_report(can_be_nacked, written->can_be_nacked ? NackReport::Nackable : NackReport::NotNackable);
      }
      // Mode 1 ends the file with the announcement that summary requests are expected, and carries
      // no summaries and no end record. Other modes send the summaries right away and close the
      // session sync in the same file, with the end record after everything it covers.
      if (flavor.session_sync_mode == 1) {
        if (auto r = co_await put(ctx, record::SummaryRequestsExpectedRecord{marker.value()}, can_be_nacked); !r) {
          co_return std::unexpected(r.error());
        }
      } else {
        auto r = co_await send_subscribed_summaries_and_id_subs(
            started, ScanFlavor{flavor.kind, flavor.session_sync_mode}, ctx, for_update.marker, *in.store, *store_txn,
            local_collections, *local_compiled, &*remote_compiled, excluded_span, *in.remote_permission.compiled);
        if (!r) co_return std::unexpected(r.error());
        scans = std::move(*r);
        if (auto r = co_await put(ctx, record::EndSessionSyncRecord{marker.value()}, can_be_nacked); !r) co_return std::unexpected(r.error());
      }
      if (auto r = finalize(); !r) co_return std::unexpected(r.error());
      if (protocol::gates::kSessionSyncSubscriptionHash.allows(version)) {
        // Hashed before the scan results are merged into local_set below, so the hash describes
        // the set this session sync was made with. It is stored with the initiated session sync.
        auto hash = local_set.get_record_hash();
        if (!hash) co_return std::unexpected(conv(record::RecordError::unsupported_subscription(std::move(hash.error()))));
        subscription_hash = std::move(*hash);
      }
      break;
    }
    case record::UpdateFlavor::SummaryRequests: {
      // The marker is present because the chooser picks this flavor only when
      // send_summary_requests holds one, and copies it.
      if (auto r = co_await put(ctx, record::SummaryRequestsEnclosedRecord{flavor.marker->value()}, can_be_nacked); !r) {
        co_return std::unexpected(r.error());
      }
      if (auto r = co_await send_summary_requests(writer, *in.store, *store_txn, for_update.marker, *remote_compiled,
                                                  excluded_span, *in.remote_permission.compiled, *in.session, txn,
                                                  setup_done);
          !r) {
        co_return std::unexpected(r.error());
      }
      if (auto r = finalize(); !r) co_return std::unexpected(r.error());
      break;
    }
    case record::UpdateFlavor::SummaryResponse: {
      {
        auto r = co_await send_subscribed_summaries_and_id_subs(
            started, ScanFlavor{flavor.kind, 0}, ctx, for_update.marker, *in.store, *store_txn, local_collections,
            *local_compiled, &*remote_compiled, excluded_span, *in.remote_permission.compiled);
        if (!r) co_return std::unexpected(r.error());
        scans = std::move(*r);
      }
      if (auto r = co_await send_requested_summaries(writer, *in.store, *store_txn, *in.session, txn, setup_done); !r) {
        co_return std::unexpected(r.error());
      }
      // Absent when the response merely answers waiting requests. When the remote required a
      // session sync, the end record has to follow both groups of summaries, since it marks them
      // as complete.
      if (flavor.marker) {
        if (auto r = co_await put(ctx, record::EndSessionSyncRecord{flavor.marker->value()}, can_be_nacked); !r) {
          co_return std::unexpected(r.error());
        }
      }
      if (auto r = finalize(); !r) co_return std::unexpected(r.error());
      break;
    }
    case record::UpdateFlavor::DiffSync: {
      // The header: what the remote is assumed to stand on.
      if (flavor.diff_sync_mode == 0) {
        // Mode 0 is chosen only together with the marker of the last completely integrated session
        // sync, so the dereference holds.
        if (auto r = co_await put(ctx, record::AssumedRecipientBasisRecord{flavor.marker->value()}, can_be_nacked); !r) {
          co_return std::unexpected(r.error());
        }
      } else {
        auto remote_epoch = co_await metadata::get_remote_epoch(txn);
        if (!remote_epoch) co_return std::unexpected(conv(std::move(remote_epoch.error())));
        // An unknown remote epoch leaves the record out instead of failing the update.
        if (*remote_epoch) {
          if (auto r = co_await put(ctx, record::AssumedRecipientEpochRecord{**remote_epoch}, can_be_nacked); !r) {
            co_return std::unexpected(r.error());
          }
        }
        // The hash comes from the set as stored, not from remote_set, whose restrictions may have
        // just been reconciled and which would then hash a different set.
        if (flavor.diff_sync_mode == 2 && *stored_remote) {
          auto hash = (*stored_remote)->get_record_hash();
          if (!hash) co_return std::unexpected(conv(record::RecordError::unsupported_subscription(std::move(hash.error()))));
          // Built before the co_await, not inside its arguments: g++ 12 destroys a temporary that owns
          // memory twice there (the hash's bytes were freed twice).
          record::Record assumed = record::AssumedRecipientSubscriptionsRecord{std::move(*hash)};
          if (auto r = co_await put(ctx, std::move(assumed), can_be_nacked); !r) {
            co_return std::unexpected(r.error());
          }
        }
      }
      // Only changed queries put the set into a diff sync; changed priorities alone do not, unlike
      // in the two flavors above that send the set.
      if (protocol::gates::kDiffSyncCarriesSubscriptions.allows(version) && queries_changed(basis)) {
        if (auto r = co_await put(ctx, record::SubscriptionsRecord{record::Held<subscription::SyncQuerySet>::borrowed(local_set)}, can_be_nacked); !r) co_return std::unexpected(r.error());
      }
      // Mostly raw pointers and views into this frame. They hold because the call is awaited here;
      // running it detached would leave them dangling.
      SummariesAndDiffsInputs sd;
      sd.writer = &writer;
      sd.started = started;
      sd.flavor = flavor.kind;
      sd.options = &in.options;
      sd.txn = &txn;
      sd.scan_marker = &for_update.marker;
      sd.store = in.store;
      sd.store_txn = &*store_txn;
      sd.local_subscriptions = &*local_compiled;
      sd.remote_subscriptions = &*remote_compiled;
      sd.excluded_collections = excluded_span;
      sd.local_permission = local_permission->get();
      sd.remote_permission = in.remote_permission.compiled.get();
      sd.local_collections = local_collections;
      sd.acked_local_epoch = *acked_epoch;
      // Without a tracker `traces` stays unset. The lambda captures its own tracker and snapshot
      // values, so it does not depend on `in` or the store transaction when called.
      if (in.propagation_tracker) {
        // Traces promoted after this snapshot belong to changes the diffs do not carry yet.
        sd.traces = [tracker = in.propagation_tracker, snapshot = store_txn->id()](
                        std::string_view collection, const types::DocumentId& id, const crdt::Summary& current,
                        const crdt::Summary& remote) {
          std::vector<OutgoingTrace> out;
          for (const auto& trace : tracker->traces_for_diff(snapshot, collection, id, current, remote)) {
            out.push_back(OutgoingTrace{trace->span(), trace->trace_info()});
          }
          return out;
        };
      }
      sd.remote_peer_id = in.remote_peer_id;
      auto body = co_await send_summaries_and_diffs(std::move(sd));
      if (!body) co_return std::unexpected(std::move(body.error()));
      from_commit_id = body->from_commit_id;
      num_docs = body->num_docs;
      skipped_documents = body->skipped_documents;
      num_diffs = body->num_diffs;
      file_size = body->file_size;
      scans = body->scans;
      break;
    }
    // The chooser expresses "nothing due" as an empty optional, which has already returned above,
    // so arriving here breaks that contract.
    case record::UpdateFlavor::NoDiffs:
      panic("create_sending_update_ext: no flavor writes nothing");
  }

  const bool created = file_size.value_or(0) > 0;
  const double total_secs = elapsed_secs();
  ZLOG_DEBUG(kTarget, "update creation done", logging::field("from_commit_id", from_commit_id),
             logging::field("new_update_created", created),
             logging::display("update_type", update_type_label(flavor.kind)), logging::field("num_docs", num_docs),
             logging::field("skipped_documents", skipped_documents), logging::field("elapsed", total_secs));
  if (created) dm::update_files_created(flavor.kind).increment(1);
  dm::creation_total_duration(flavor.kind).record(total_secs);

  // The continuity the next update builds on once the remote acknowledges this one.
  auto continuity = std::make_shared<metadata::ScanContinuity>();
  // With scans the marker moves on to what they covered; without them the marker computed for this
  // update is kept as it is.
  continuity->scan_marker = scans ? scans->update_scan_marker(for_update.marker) : for_update.marker;
  continuity->local_permission_hash = local_checksum;
  continuity->remote_permission_hash = remote_checksum;
  continuity->excluded_collections.emplace(excluded.begin(), excluded.end());
  if (scans) {
    for (const auto& kind : scans->to_scan_mark_kinds()) continuity->scans_performed.push_back(kind);
  }
  // Runs even when no file came out. The last argument is then true, as there will be no
  // acknowledgement to wait for.
  if (auto s = co_await metadata::set_last_scan_continuity(txn, scan_seq, continuity, !created); !s) {
    co_return std::unexpected(conv(std::move(s.error())));
  }
  // A diff sync that found nothing to send is synced at once, as an acknowledgement would make it,
  // and its scan read the invalidated ids (they are appended to it) just as an acknowledged one
  // did. Left stored, they were read and looked at again by every later scan (a receiver's scan
  // back grew with every document received) until their number overflowed and the continuity was
  // thrown away.
  if (!created && flavor.kind == record::UpdateFlavor::DiffSync &&
      std::ranges::any_of(continuity->scans_performed, [](const metadata::ScanMarkKind& k) { return k.is_diffs(); })) {
    if (auto c = co_await metadata::clear_invalidated_ids_until(txn, scan_seq.value); !c) {
      co_return std::unexpected(conv(std::move(c.error())));
    }
  }

  bool remote_set_changed = restrictions_changed;
  if (scans) {
    // Yields a set only if a scan status changed. Together with restrictions_changed this leads to
    // a single write that holds both kinds of change.
    if (auto next = scans->maybe_update_new_remote_scan_status(remote_set, scan_seq.value)) {
      remote_set = std::move(*next);
      remote_set_changed = true;
    }
  }
  if (remote_set_changed) {
    if (auto s = co_await metadata::set_remote_subscriptions(txn, remote_set); !s) co_return std::unexpected(conv(std::move(s.error())));
  }
  // Starts from the subscription change, so a new set is stored even if no scan ran or no status
  // moved.
  bool local_set_changed = !subscriptions_unchanged;
  if (scans) {
    if (auto next = scans->maybe_update_new_local_scan_status(local_set, scan_seq.value)) {
      local_set = std::move(*next);
      local_set_changed = true;
    }
  }
  if (local_set_changed) {
    if (auto s = co_await metadata::set_local_subscriptions(txn, local_set); !s) co_return std::unexpected(conv(std::move(s.error())));
  }
  if (!subscriptions_unchanged) {
    // Changed queries take precedence: queries and priorities changed together give 0, priorities
    // alone give 1.
    const std::uint8_t level = queries_changed(basis) ? 0 : 1;
    if (auto s = co_await metadata::set_local_subscriptions_acked(txn, level); !s) {
      co_return std::unexpected(conv(std::move(s.error())));
    }
  }
  // Recorded this late so that calls which failed earlier, or found nothing due, are not counted.
  if (for_update.invalidation_reason) metadata::record_sending_scan_continuity_invalidation(*for_update.invalidation_reason);

  std::optional<metadata::LastInitiatedSessionSync> initiated;
  if (flavor.kind == record::UpdateFlavor::SessionSync) {
    // Read again instead of reusing `meta`, because the whole record is written back and anything
    // changed through the transaction since the first read would otherwise be overwritten.
    auto current = co_await metadata::get_session_sync_meta(txn);
    if (!current) co_return std::unexpected(conv(std::move(current.error())));
    auto record = current->value_or(metadata::SessionSyncMeta{});
    std::optional<metadata::ByteArray> hash_bytes;
    if (subscription_hash) hash_bytes = metadata::ByteArray{subscription_hash->bytes};
    // This is what the chooser compares with next time: after marker 5 is stored here, a
    // requirement for 5 no longer starts a session sync, and the next basis change uses 6. The
    // hash stays empty when the version's gate did not ask for it.
    initiated = metadata::LastInitiatedSessionSync{*flavor.marker, *epoch, time::wall_clock(), std::move(hash_bytes)};
    record.last_initiated = initiated;
    record.require_must_send_at_least(*flavor.marker, false);
    if (auto s = co_await metadata::set_session_sync_meta(txn, record); !s) co_return std::unexpected(conv(std::move(s.error())));
  }

  if (!created) co_return std::optional<CreatedUpdate>();
  dm::CREATION_DIFF_COUNT.record(static_cast<double>(num_diffs));
  CreatedUpdate out;
  out.flavor = flavor.kind;
  out.size = *file_size;
  out.started = started;
  if (scans) out.scan_range = scans->to_scan_range();
  out.num_docs = num_docs;
  out.can_be_nacked = can_be_nacked.value_or(true);
  out.session_sync = std::move(initiated);
  co_return out;
}

}  // namespace zelto::sync_docs::update
