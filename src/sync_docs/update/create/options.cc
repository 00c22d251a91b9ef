/*
 * Turns a session's settings and the system parameters into one options value, and turns the scans
 * an update made into the range, marker and query statuses that follow from them.
 * PerformedScans::for_flavor fills three fields: a scan start, an optional scan end and one
 * optional diff mark per tier. The const methods derive their answers from those fields alone.
 * Diff marks are stored by position in kTiers, so the loops here and tier_slot have to agree on
 * that order.
 */
#include "sync_docs/update/create/options.h"

#include <algorithm>

#include "configuration/store.h"
#include "logging/panic.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "sync_docs/metadata/records/tiers.h"
#include "sync_docs/protocol/gates.h"

namespace zelto::sync_docs::update {

using metadata::kTiers;
using metadata::Priority;
using metadata::ScanMarker;
using metadata::ScanMarkKind;
using record::UpdateFlavor;

UpdateCreationOptions UpdateCreationOptions::derive_from(const SessionProtocolSettings& settings,
                                                         const configuration::ParameterStore& params) {
  UpdateCreationOptions out;
  if (params.get<bool>("enable_selective_eviction_filters")) {
    EvictionFilterPolicy policy;
    // The parameter replaces one field; the false positive probability and the minimum capacity
    // keep the defaults of the struct.
    policy.ids_per_query = params.get<std::uint64_t>("selective_eviction_filter_ids_per_query");
    out.eviction_filter = policy;
  }
  out.protocol_flags = settings.flags;
  out.protocol_version = settings.version;
  out.record_writer_setting = settings.record_writer_setting;
  out.protocol_trace = params.get<bool>("enable_doc_sync_protocol_trace");
  out.session_sync_mode_setting = settings.session_sync_mode_setting;
  out.crdt_document_version = settings.crdt_document_version;
  return out;
}

SessionSyncMode UpdateCreationOptions::session_sync_mode() const noexcept {
  if (session_sync_mode_setting == 0) return 0;
  // The gate decides by the negotiated version: with setting 1, V20 falls through to 2 while V21
  // gives 1. An unknown setting such as 7 also ends at 2.
  if (session_sync_mode_setting == 1 && protocol::gates::kSessionSyncModeRequestsSummaries.allows(protocol_version)) return 1;
  return 2;
}

// ---------------------------------------------------------------- performed scans

namespace {

// Panics instead of returning a fallback, because the result is used directly as an index into the
// diff marks.
std::size_t tier_slot(Priority tier) {
  auto i = metadata::tier_index(tier);
  if (!i) zelto::panic("diff scan mark for a priority that is not a tier: " + std::to_string(tier.code));
  return *i;
}

// Decides whether the summaries mark may advance. Session sync modes 1 and 2 answer false, so the
// next update still starts its summaries scan from the old mark.
bool records_scan_end(const ScanFlavor& f) {
  switch (f.flavor) {
    case UpdateFlavor::DiffSync:
    case UpdateFlavor::SummaryResponse:
      return true;
    case UpdateFlavor::SessionSync:
      return f.session_sync_mode == 0;
    case UpdateFlavor::LegacyEpochReset:
    case UpdateFlavor::SummaryRequests:
    case UpdateFlavor::NoDiffs:
      return false;
  }
  // Reached by a flavor value that has no case above; it counts as no summaries scan.
  return false;
}

}  // namespace

PerformedScans PerformedScans::for_flavor(const ScanFlavor& flavor, CommitRange range) {
  PerformedScans out;
  // The start is kept even when nothing was scanned, so a start alone does not mean that a range
  // was covered.
  out.scan_start_ = range.start;
  if (records_scan_end(flavor)) out.scan_end_ = range.end;
  if (flavor.flavor == UpdateFlavor::DiffSync) {
    for (auto& m : out.diff_marks_) m = range.end;
  }
  return out;
}

bool PerformedScans::has_diff_marks() const noexcept {
  return std::ranges::any_of(diff_marks_, [](const auto& m) { return m.has_value(); });
}

void PerformedScans::set_diff_mark(Priority tier, std::uint64_t commit_id) { diff_marks_[tier_slot(tier)] = commit_id; }

// The end is the larger of the scan end and the largest diff mark: start 3, scan end 10 and marks
// 12 and 15 give {3, 15}.
std::optional<CommitRange> PerformedScans::to_scan_range() const {
  std::optional<std::uint64_t> largest_mark;
  for (const auto& m : diff_marks_) {
    if (m && (!largest_mark || *m >= *largest_mark)) largest_mark = m;
  }
  if (!largest_mark) {
    if (!scan_end_) return std::nullopt;
    return CommitRange{scan_start_, *scan_end_};
  }
  std::uint64_t end = (scan_end_ && *scan_end_ > *largest_mark) ? *scan_end_ : *largest_mark;
  return CommitRange{scan_start_, end};
}

// Kinds that were not scanned keep their stored mark: a scan end of 9 without diff marks moves a
// summaries mark of 5 to 9 and leaves a diff mark of 4 alone.
ScanMarker PerformedScans::update_scan_marker(const ScanMarker& marker) const {
  ScanMarker out = marker;
  if (scan_end_) out.set_summaries_mark(*scan_end_);
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (diff_marks_[i]) out.set_diff_mark(kTiers[i], *diff_marks_[i]);
  }
  return out;
}

std::vector<ScanMarkKind> PerformedScans::to_scan_mark_kinds() const {
  std::vector<ScanMarkKind> out;
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (diff_marks_[i]) out.push_back(ScanMarkKind::diffs(kTiers[i]));
  }
  if (scan_end_) out.push_back(ScanMarkKind::summaries());
  return out;
}

namespace {

std::optional<subscription::SyncQuerySet> mark_new_if_changed(subscription::SyncQuerySet set, std::uint64_t seq) {
  // The set is passed without a move because the comparison below still needs the original.
  auto marked = subscription::SyncQuerySet::maybe_mark_new_as_scanned_at(set, seq);
  if (marked == set) return std::nullopt;
  return marked;
}

}  // namespace

std::optional<subscription::SyncQuerySet> PerformedScans::maybe_update_new_local_scan_status(
    subscription::SyncQuerySet set, std::uint64_t scan_seq) const {
  // None here looks the same to the caller as an unchanged set; either way there is nothing to
  // store.
  if (!scan_end_) return std::nullopt;
  return mark_new_if_changed(std::move(set), scan_seq);
}

std::optional<subscription::SyncQuerySet> PerformedScans::maybe_update_new_remote_scan_status(
    subscription::SyncQuerySet set, std::uint64_t scan_seq) const {
  // A diff sync built by for_flavor has both diff marks and a scan end, so it can move the remote
  // and the local set alike.
  if (!has_diff_marks()) return std::nullopt;
  return mark_new_if_changed(std::move(set), scan_seq);
}

std::string PerformedScans::debug() const {
  std::string out = "PerformedScans { scan_end: ";
  out += scan_end_ ? "Some(" + std::to_string(*scan_end_) + ")" : std::string("None");
  out += ", scan_start: " + std::to_string(scan_start_) + ", diff_marks: {";
  bool first = true;
  for (std::size_t i = 0; i < kTiers.size(); ++i) {
    if (!diff_marks_[i]) continue;
    if (!first) out += ", ";
    first = false;
    out += metadata::priority_label(kTiers[i]) + ": " + std::to_string(*diff_marks_[i]);
  }
  return out + "} }";
}

}  // namespace zelto::sync_docs::update
