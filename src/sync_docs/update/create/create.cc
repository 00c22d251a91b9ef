#include "sync_docs/update/create/create.h"

#include "logging/log.h"
#include "sync_docs/update/gates.h"

namespace zelto::sync_docs::update {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::update::create";

FlavorChoice flavor(record::UpdateFlavor kind, std::string_view reason) {
  FlavorChoice c;
  c.kind = kind;
  c.reason = reason;
  return c;
}

FlavorChoice session_sync(SessionSyncMarker marker, const FlavorInputs& in, std::string_view reason) {
  auto c = flavor(record::UpdateFlavor::SessionSync, reason);
  c.marker = marker;
  c.session_sync_mode = in.session_sync_mode;
  c.offline_cleanup = in.offline_cleanup;
  return c;
}

FlavorChoice diff_sync(std::uint8_t mode, std::optional<SessionSyncMarker> marker) {
  auto c = flavor(record::UpdateFlavor::DiffSync, "generating a diff sync update");
  c.diff_sync_mode = mode;
  c.marker = marker;
  return c;
}

}  // namespace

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
std::optional<FlavorChoice> traced(std::optional<FlavorChoice> c) {
  if (c) ZLOG_TRACE(kTarget, c->reason);
  return c;
}
}  // namespace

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

error::Result<std::optional<FlavorChoice>> choose_update_flavor(const FlavorInputs& in) {
  const metadata::SessionSyncMeta meta = in.meta.value_or(metadata::SessionSyncMeta{});
  const auto& last = meta.last_initiated;

  if (meta.must_send_state && (!last || last->marker != *meta.must_send_state)) {
    return traced(session_sync(*meta.must_send_state, in, "generating a session sync update - explicitly required"));
  }
  if (gates::kSessionSyncs.allows(in.version)) {
    if (!last) {
      return traced(session_sync(SessionSyncMarker(0), in, "generating a session sync update - upgraded session"));
    }
    if (!epoch_unchanged(in.basis) || queries_changed(in.basis) || in.offline_cleanup) {
      auto next = last->marker.try_next();
      if (!next) return std::unexpected(error::Error(std::move(next.error())));
      return traced(session_sync(*next, in, "generating a session sync update - basis changed"));
    }
  }
  if (gates::kLegacyEpochReset.allows(in.version) && (!epoch_unchanged(in.basis) || in.offline_cleanup)) {
    return traced(
        flavor(record::UpdateFlavor::LegacyEpochReset, "generating a update with sender epoch and potentially a subscriptions record"));
  }
  if ((meta.must_send_state || in.summary_requests_waiting) && !meta.await_summary_requests) {
    auto c = flavor(record::UpdateFlavor::SummaryResponse, "generating a summary response update");
    // Ends the session sync the remote required, when there is one.
    if (meta.must_send_state && last) c.marker = last->marker;
    return traced(std::move(c));
  }
  if (meta.send_summary_requests) {
    auto c = flavor(record::UpdateFlavor::SummaryRequests, "generating a summary request update");
    c.marker = meta.send_summary_requests;
    return traced(std::move(c));
  }
  if (meta.await_summary_requests) return std::optional<FlavorChoice>();
  if (gates::kDiffSyncAssumesEpoch.allows(in.version)) return traced(diff_sync(1, std::nullopt));
  if (meta.must_await_state) return std::optional<FlavorChoice>();
  if (gates::kDiffSyncAssumesEpochAndSubscriptions.allows(in.version)) return traced(diff_sync(2, std::nullopt));
  if (meta.last_integrated_complete) return traced(diff_sync(0, meta.last_integrated_complete));
  return std::optional<FlavorChoice>();
}

}  // namespace zelto::sync_docs::update
