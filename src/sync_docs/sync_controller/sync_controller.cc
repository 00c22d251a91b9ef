/*
 * Folds received Progress directives into the stored session-sync record and reads that record
 * back to work out what to tell the remote. apply_directives loads the record once, passes each
 * directive in order through apply_one on an in-memory copy, and writes the copy once at the end.
 * The markers left there feed the two infer functions: an awaited marker becomes an outgoing
 * SendSessionBasis, an owed one an outgoing ExpectSessionSync. The basis analysis, the resume
 * decision and the resume marker work from their arguments alone.
 */
#include "sync_docs/sync_controller/sync_controller.h"

#include <fmt/format.h>

#include <variant>

#include "logging/log.h"
#include "metrics/key.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/cause/reset_required.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/protocol/gates.h"

namespace zelto::sync_docs::sync_controller {
namespace {

namespace gates = protocol::gates;

constexpr std::string_view kTarget = "zelto_sync_docs::sync_controller";

// An optional marker in its debug form: "Some(5)", "None".
std::string debug_marker(const std::optional<SessionSyncMarker>& m) {
  return m ? fmt::format("Some({})", m->value()) : std::string("None");
}

void trace_must_send_raised(SessionSyncMarker must_send) {
  ZLOG_TRACE(kTarget, "setting session_sync.must_send_state flag as per the remote peer's request for session basis",
             logging::field("must_send", must_send.value()));
}

// Applies one directive to `meta`; whether "must_send_state" changed.
std::expected<bool, error::Error> apply_one(metadata::SessionSyncMeta& meta, const ProgressDirective& directive,
                                            ProtocolVersion version) {
  if (const auto* send = std::get_if<SendSessionBasis>(&directive)) {
    // Stays empty when the record already meets the request; otherwise it holds the new
    // must_send_state, and that is what counts as a change.
    std::optional<SessionSyncMarker> raised;
    if (!send->marker) {
      // An unmarked request needs a marker after the last initiated one: 6 gives 7, and a fresh
      // record gives 0. After the largest 64-bit value there is no next marker, and that failure
      // ends the step.
      auto r = meta.require_must_send(false);
      if (!r) return std::unexpected(error::Error(std::move(r.error())));
      raised = *r;
    } else {
      // The remote names the marker, so no successor is computed and there is no error to handle.
      // With 4 already owed, a request for 3 changes nothing.
      raised = meta.require_must_send_at_least(*send->marker, false);
    }
    if (!raised) return false;
    trace_must_send_raised(*raised);
    return true;
  }
  // std::get throws on a type mismatch, so this relies on ExpectSessionSync being the one
  // alternative left. A new directive type needs its own branch above.
  const auto m = std::get<ExpectSessionSync>(directive).marker;
  // This comes before the integrated check, so on versions the gate covers a conflict resets even
  // if `m` was already integrated. Equality is no conflict. With 7 awaited and 5 expected, version
  // 24 resets; version 25 goes on, keeps 7, and can ask for it through infer_send_session_basis.
  if (meta.must_await_state && *meta.must_await_state > m && gates::kAwaitAheadOfExpectationIsIrrecoverable.allows(version)) {
    return std::unexpected(error::Error(error::ResetRequired::irrecoverable_session(error::dyn_error(
        fmt::format("Session sync marker mismatch: remote expects {}, but local must_await_state requires {}. Cannot "
                    "communicate need via directive.",
                    m.value(), meta.must_await_state->value())))));
  }
  // A completed sync covers its own marker and those below it, so with 5 integrated an expectation
  // of 5 asks for nothing new. must_await_state is left as it is.
  if (meta.last_integrated_complete && *meta.last_integrated_complete >= m) {
    ZLOG_TRACE(kTarget, fmt::format("local peer has already integrated a sufficient session sync - expected session sync "
                                    "({}) - last integrated complete session sync ({})",
                                    m.value(), meta.last_integrated_complete->value()));
    return false;
  }
  ZLOG_TRACE(kTarget, fmt::format("local peer must await session state with marker ({}) as per the remote peer's "
                                  "nacking directive - last integrated complete session sync: ({})",
                                  m.value(), debug_marker(meta.last_integrated_complete)));
  // The awaited marker moves only upwards here, and the metric counts rises, not directives.
  // Awaiting 7, an expectation of 9 stores 9 and counts once; repeating 9 does neither.
  if (!meta.must_await_state || *meta.must_await_state < m) {
    count_remote_session_sync("remote");
    meta.must_await_state = m;
  }
  // Awaiting the remote's session sync is not something this peer sends: no change to report.
  return false;
}

}  // namespace

// "remote" has its own counter handle, while other values build a label on each call.
void count_remote_session_sync(std::string_view required_by) {
  if (required_by == "remote") {
    diagnostics::sync_metrics::remote_session_syncs().increment(1);
    return;
  }
  diagnostics::sync_metrics::REMOTE_SESSION_SYNCS.with_labels({metrics::Label("required_by", std::string(required_by))})
      .increment(1);
}

std::string SessionSyncRequirement::debug() const {
  return fmt::format("SessionSyncRequirement {{ marker: {}, pending_offline_cleanup: {} }}", marker.value(),
                     pending_offline_cleanup);
}

// The task holds `txn` by reference and `directives` as a span across suspension points, so the
// caller must keep both alive until it finishes.
runtime::Task<error::Result<bool>> SyncController::apply_directives(metadata::Transaction& txn,
                                                                   std::span<const ProgressDirective> directives,
                                                                   ProtocolVersion version) {
  auto stored = co_await metadata::get_session_sync_meta(txn);
  if (!stored) co_return std::unexpected(error::Error::from(std::move(stored.error())));
  // Directives alter this copy. If a later one fails, the changes of earlier ones are dropped with
  // it, since the write below is not reached.
  metadata::SessionSyncMeta meta = stored->value_or(metadata::SessionSyncMeta{});
  bool changed = false;
  for (const auto& directive : directives) {
    auto one = apply_one(meta, directive, version);
    if (!one) co_return std::unexpected(std::move(one.error()));
    changed = changed || *one;
  }
  // The write does not depend on `changed`: a raised must_await_state reports no change, yet it
  // has to be stored.
  auto written = co_await metadata::set_session_sync_meta(txn, meta);
  if (!written) co_return std::unexpected(error::Error::from(std::move(written.error())));
  co_return changed;
}

std::optional<ProgressDirective> SyncController::infer_send_session_basis(const metadata::SessionSyncMeta& meta,
                                                                          ProtocolVersion version) {
  if (!meta.must_await_state || !gates::kSendSessionBasisDirective.allows(version)) return std::nullopt;
  // What this peer awaits is what the remote must send, so awaiting 12 asks for a session basis of
  // at least 12.
  return send_session_basis(*meta.must_await_state);
}

std::optional<ProgressDirective> SyncController::infer_expect_session_sync(const metadata::SessionSyncMeta& meta,
                                                                           ProtocolVersion version, bool nack) {
  if (!meta.must_send_state) return std::nullopt;
  // The Nack gate opens earlier. The tests put it at version 18 and the plain one at 21, so from
  // 18 to 20 an owed marker is announced only beside a Nack.
  const auto& gate = nack ? gates::kExpectSessionSyncDirectiveOnNack : gates::kExpectSessionSyncDirective;
  if (!gate.allows(version)) return std::nullopt;
  return expect_session_sync(*meta.must_send_state);
}

LocalBasisChange SyncController::analyze_local_basis_change(std::uint64_t current_epoch,
                                                            std::optional<std::uint64_t> acked_epoch,
                                                            const subscription::SyncQuerySet& current,
                                                            const metadata::LocalSubscriptionsWithAck* acked) {
  LocalBasisChange change;
  // A missing acknowledgement gives Initialized even when the current epoch is 0. Any other
  // inequality gives Updated, whichever of the two is larger.
  change.epoch_analysis = !acked_epoch                    ? ItemChangeAnalysis::Initialized
                          : *acked_epoch == current_epoch ? ItemChangeAnalysis::Unchanged
                                                          : ItemChangeAnalysis::Updated;
  if (acked) {
    change.subscription_analysis = current.analyze_difference(acked->set);
    // What the remote has not acknowledged counts as changed, whatever the sets say.
    if (acked->acked == 0) {
      change.subscription_analysis = {ItemChangeAnalysis::Updated, ItemChangeAnalysis::Updated};
    } else if (acked->acked == 1) {
      // At level 1 the comparison of the queries stands and the priorities alone are forced to
      // Updated.
      change.subscription_analysis.priorities = ItemChangeAnalysis::Updated;
    }
  } else {
    // With one current query this gives Updated queries and unchanged priorities; with no current
    // query both are unchanged.
    change.subscription_analysis = current.analyze_difference(subscription::SyncQuerySet{});
  }
  ZLOG_TRACE(kTarget, "Basis change analysis",
             logging::field("epoch_analysis", subscription::item_change_analysis_name(change.epoch_analysis)),
             logging::field("subscription_analysis",
                            fmt::format("SyncQuerySetChangeAnalysis {{ queries: {}, priorities: {} }}",
                                        subscription::item_change_analysis_name(change.subscription_analysis.queries),
                                        subscription::item_change_analysis_name(
                                            change.subscription_analysis.priorities))));
  return change;
}

SessionSyncDecision SyncController::should_initiate_session_sync(ProtocolVersion version,
                                                                 const std::optional<metadata::SessionSyncMeta>& meta,
                                                                 std::optional<std::uint64_t> last_update_received_ms,
                                                                 std::uint64_t now_ms,
                                                                 std::uint64_t resync_after_mins) {
  if (!gates::kSessionSyncOnResume.allows(version)) return {};
  // A record can hold markers from received directives without this peer ever having initiated a
  // sync, so an absent last_initiated also counts as initial.
  if (!meta || !meta->last_initiated) {
    ZLOG_DEBUG(kTarget, "triggering session sync", logging::field("reason", "initial sync"));
    return {true, "initial sync"};
  }
  // A threshold past what the clock can hold makes everything recent.
  const std::uint64_t threshold = resync_after_mins > UINT64_MAX / 60000 ? UINT64_MAX : resync_after_mins * 60000;
  // Recent: later than `threshold` before now; an instant exactly that far back is not.
  auto recent = [&](std::uint64_t at) { return now_ms < threshold || at > now_ms - threshold; };
  const auto idle = logging::field("idle_threshold", resync_after_mins);
  // With 360 minutes the threshold is 21,600,000 ms: 359 minutes ago is recent, 360 is not, and a
  // time in the future is. `recent` subtracts only once now_ms has reached the threshold, so the
  // difference cannot wrap. An initiation without a local time falls through to the next check.
  if (meta->last_initiated->local_time && recent(*meta->last_initiated->local_time)) {
    ZLOG_TRACE(kTarget, "not triggering session sync", logging::field("reason", "initiated recent session sync"), idle);
    return {false, "initiated recent session sync"};
  }
  if (last_update_received_ms && recent(*last_update_received_ms)) {
    ZLOG_TRACE(kTarget, "not triggering session sync", logging::field("reason", "received recent diff-bearing update"),
               idle);
    return {false, "received recent diff-bearing update"};
  }
  // A session that has not received a diff-bearing update also ends here, once its own initiation
  // is no longer recent.
  ZLOG_DEBUG(kTarget, "triggering session sync", logging::field("reason", "no recent diff-bearing update"), idle);
  return {true, "no recent diff-bearing update"};
}

std::optional<SessionSyncMarker> SyncController::resume_marker(const std::optional<metadata::SessionSyncMeta>& meta) {
  if (!meta) return std::nullopt;
  // The awaited marker wins without the two being compared: awaiting 9 with 7 integrated gives 9.
  // The result is empty when neither is stored.
  return meta->must_await_state ? meta->must_await_state : meta->last_integrated_complete;
}

}  // namespace zelto::sync_docs::sync_controller
