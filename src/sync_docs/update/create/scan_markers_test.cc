/*
 * Checks how an update's options, its performed scans and the stored scan marker behave, largely
 * through tables of inputs and expected results. Scans are built from a flavor and a commit range,
 * or directly from marks, and read back as a range, mark kinds, a new marker and query statuses.
 * The validity cases share helpers that build the stored record, so each case changes only the
 * current side, the epoch flag or the exclusions. Marks set by index rely on the tier order 399,
 * 400, 600, 800, 900.
 */
#include "sync_docs/update/create/scan_markers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "sync_docs/update/create/options.h"

namespace zelto::sync_docs::update {
namespace {

using metadata::Priority;
using metadata::ScanContinuity;
using metadata::ScanContinuityInvalidationBit;
using metadata::ScanMarker;
using metadata::ScanMarkKind;
using protocol::ProtocolVersion;
using record::UpdateFlavor;
using subscription::LegacyBuilderQuery;
using subscription::QueryScanStatus;
using subscription::SubscriptionEntry;
using subscription::SyncQuerySet;

// ---------------------------------------------------------------- options

TEST(ScanOptions, DeriveFromReadsTheParametersOfOneUpdate) {
  backend_sqlite3::testing::Instance inst;
  SessionProtocolSettings settings;
  // Both sides accept arkv diffs but only the remote has Ds509Fix, so the equality check on the
  // flags below would notice the two sides being swapped.
  settings.flags.local = protocol::ProtocolFlags{protocol::ProtocolFlag::AcceptsArkvDiffs};
  settings.flags.remote = protocol::ProtocolFlags{protocol::ProtocolFlag::AcceptsArkvDiffs, protocol::ProtocolFlag::Ds509Fix};
  settings.version = ProtocolVersion::V25;
  settings.record_writer_setting = 1;
  settings.session_sync_mode_setting = 1;
  settings.crdt_document_version = 3;

  auto defaults = UpdateCreationOptions::derive_from(settings, inst.params());
  ASSERT_TRUE(defaults.eviction_filter.has_value());
  // No parameter has been set yet. The 5000 equals the struct's own default, so this line alone
  // does not prove that the parameter is read; the value 7 further down does.
  EXPECT_EQ(*defaults.eviction_filter, (EvictionFilterPolicy{0.01, 100, 5000}));
  EXPECT_FALSE(defaults.protocol_trace);
  EXPECT_FALSE(defaults.initial_diff_limit.has_value());
  EXPECT_EQ(defaults.protocol_flags, settings.flags);
  EXPECT_EQ(defaults.protocol_version, ProtocolVersion::V25);
  EXPECT_EQ(defaults.record_writer_setting, 1);
  EXPECT_TRUE(defaults.compress_records());
  EXPECT_EQ(defaults.session_sync_mode_setting, 1);
  EXPECT_EQ(defaults.crdt_document_version, 3);
  EXPECT_TRUE(defaults.encoding_options().accepts_arkv_diffs);

  inst.set<std::uint64_t>("selective_eviction_filter_ids_per_query", 7);
  inst.set<bool>("enable_doc_sync_protocol_trace", true);
  auto changed = UpdateCreationOptions::derive_from(settings, inst.params());
  ASSERT_TRUE(changed.eviction_filter.has_value());
  EXPECT_EQ(changed.eviction_filter->ids_per_query, 7u);
  EXPECT_TRUE(changed.protocol_trace);

  // The id count is still set to 7 here, which shows that the switch alone decides whether a
  // policy exists.
  inst.set<bool>("enable_selective_eviction_filters", false);
  EXPECT_FALSE(UpdateCreationOptions::derive_from(settings, inst.params()).eviction_filter.has_value());
}

TEST(ScanOptions, SessionSyncModeFollowsTheSettingAndTheProtocol) {
  struct Case {
    std::uint8_t setting;
    ProtocolVersion version;
    SessionSyncMode mode;
  };
  // V20 and V21 pin both sides of the gate for setting 1. Setting 0 ignores the version, 2 stays 2
  // on a version that has mode 1, and the unknown 7 is treated like 2.
  const Case cases[] = {
      {0, ProtocolVersion::V13, 0}, {0, ProtocolVersion::V27, 0}, {1, ProtocolVersion::V20, 2},
      {1, ProtocolVersion::V21, 1}, {1, ProtocolVersion::V27, 1}, {2, ProtocolVersion::V27, 2},
      {7, ProtocolVersion::V23, 2},
  };
  for (const auto& c : cases) {
    UpdateCreationOptions o;
    o.session_sync_mode_setting = c.setting;
    o.protocol_version = c.version;
    // The cast makes the setting print as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(o.session_sync_mode(), c.mode) << int(c.setting) << " " << c.version;
  }
}

// ---------------------------------------------------------------- performed scans

TEST(ScanPerformed, EachFlavorRecordsItsScans) {
  using Kinds = std::vector<ScanMarkKind>;
  // Vectors compare in order, so this also fixes the sequence: tiers as in kTiers, summaries last.
  const Kinds all_diffs_and_summaries{ScanMarkKind::diffs(Priority{399}), ScanMarkKind::diffs(Priority{400}),
                                      ScanMarkKind::diffs(Priority{600}), ScanMarkKind::diffs(Priority{800}),
                                      ScanMarkKind::diffs(Priority{900}), ScanMarkKind::summaries()};
  struct Case {
    ScanFlavor flavor;
    std::optional<CommitRange> range;
    Kinds kinds;
  };
  // A start other than 0 tells a recorded start from the field's default.
  const CommitRange range{4, 9};
  const Case cases[] = {
      {{UpdateFlavor::DiffSync, 0}, range, all_diffs_and_summaries},
      {{UpdateFlavor::SummaryResponse, 0}, range, {ScanMarkKind::summaries()}},
      {{UpdateFlavor::SessionSync, 0}, range, {ScanMarkKind::summaries()}},
      {{UpdateFlavor::SessionSync, 1}, std::nullopt, {}},
      {{UpdateFlavor::SessionSync, 2}, std::nullopt, {}},
      {{UpdateFlavor::LegacyEpochReset, 0}, std::nullopt, {}},
      {{UpdateFlavor::SummaryRequests, 0}, std::nullopt, {}},
      {{UpdateFlavor::NoDiffs, 0}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto scans = PerformedScans::for_flavor(c.flavor, range);
    SCOPED_TRACE(scans.debug());
    // Holds for the flavors without a range too: the start is recorded whether or not anything was
    // scanned.
    EXPECT_EQ(scans.scan_start(), 4u);
    EXPECT_EQ(scans.to_scan_range(), c.range);
    EXPECT_EQ(scans.to_scan_mark_kinds(), c.kinds);
    EXPECT_EQ(scans.has_diff_marks(), c.flavor.flavor == UpdateFlavor::DiffSync);
  }
}

TEST(ScanPerformed, RangeEndsAtTheLaterOfScanEndAndLargestDiffMark) {
  PerformedScans::DiffMarks marks{};
  marks[2] = 12;  // 600
  // The larger mark sits in the earlier slot, so code that took the last mark instead of the
  // largest would yield 12 and fail.
  marks[0] = 15;  // system
  // Here the scan end of 20 lies past both marks. The next lines put it below the largest mark,
  // level with it, and leave it out, and each time the range ends at 15.
  EXPECT_EQ(PerformedScans(20, 3, marks).to_scan_range(), (CommitRange{3, 20}));
  EXPECT_EQ(PerformedScans(10, 3, marks).to_scan_range(), (CommitRange{3, 15}));
  EXPECT_EQ(PerformedScans(15, 3, marks).to_scan_range(), (CommitRange{3, 15}));
  EXPECT_EQ(PerformedScans(std::nullopt, 3, marks).to_scan_range(), (CommitRange{3, 15}));
  // A start of 3 without a scan end or marks is no range, rather than an empty one at 3.
  EXPECT_EQ(PerformedScans(std::nullopt, 3, {}).to_scan_range(), std::nullopt);
}

TEST(ScanPerformed, UpdateScanMarkerKeepsWhatTheUpdateDidNotScan) {
  // The stored values 5, 4 and 3 differ from each other and from the range end 9, so a mark that
  // moved, stayed or landed in the wrong place shows up. Tier 600 is left without a mark on
  // purpose.
  ScanMarker stored;
  stored.set_summaries_mark(5);
  stored.set_diff_mark(Priority{399}, 4);
  stored.set_diff_mark(Priority{800}, 3);

  // A session sync of mode 1 scanned nothing: the marker is kept as it was.
  EXPECT_EQ(PerformedScans::for_flavor({UpdateFlavor::SessionSync, 1}, {6, 9}).update_scan_marker(stored), stored);

  // A summaries scan moves the commit id only.
  auto summaries = PerformedScans::for_flavor({UpdateFlavor::SessionSync, 0}, {6, 9}).update_scan_marker(stored);
  EXPECT_EQ(summaries.summaries_mark(), 9u);
  EXPECT_EQ(summaries.diff_mark(Priority{399}), 4u);
  EXPECT_EQ(summaries.diff_mark(Priority{800}), 3u);
  // A tier without a mark stays without one; a summaries scan must not make it look as if its
  // diffs had been sent.
  EXPECT_EQ(summaries.diff_mark(Priority{600}), std::nullopt);

  // One tier's diff mark replaces that tier's only; the others and the commit id stay.
  PerformedScans::DiffMarks one{};
  one[3] = 11;  // 800
  // The start of 6 has no influence here, since advancing a marker reads only the scan end and the
  // diff marks.
  auto diffs = PerformedScans(std::nullopt, 6, one).update_scan_marker(stored);
  EXPECT_EQ(diffs.summaries_mark(), 5u);
  EXPECT_EQ(diffs.diff_mark(Priority{800}), 11u);
  EXPECT_EQ(diffs.diff_mark(Priority{399}), 4u);

  // A diff sync sets every tier, system included, at the range end.
  auto all = PerformedScans::for_flavor({UpdateFlavor::DiffSync, 0}, {6, 9}).update_scan_marker(stored);
  // Tiers 400, 600 and 900 had no stored mark, so this covers creating marks as well as moving
  // them.
  for (auto tier : metadata::kTiers) EXPECT_EQ(all.diff_mark(tier), 9u) << tier.code;
  EXPECT_EQ(all.summaries_mark(), 9u);
  EXPECT_EQ(all.min_commit_id(), 9u);
}

// Two sets from this helper differ in the status alone, so comparing whole sets compares exactly
// that.
SyncQuerySet one_query_set(QueryScanStatus status) {
  SyncQuerySet set;
  set.queries["cars"].emplace(subscription::Query(LegacyBuilderQuery("true")),
                              SubscriptionEntry{status, Priority{600}, subscription::AppliedRestriction::Unrestricted});
  return set;
}

TEST(ScanPerformed, NewScanStatusesMoveOnlyAfterTheScansThatCoverThem) {
  const auto fresh = one_query_set(QueryScanStatus::New());
  // The 42 is the scan_seq passed in below, not a commit id; the scans themselves end at commit 9.
  const auto marked = one_query_set(QueryScanStatus::ScannedSince(42));
  // The three values cover a scan end alone, a scan end with diff marks, and neither.
  const auto summaries = PerformedScans::for_flavor({UpdateFlavor::SummaryResponse, 0}, {0, 9});
  const auto diffs = PerformedScans::for_flavor({UpdateFlavor::DiffSync, 0}, {0, 9});
  const auto nothing = PerformedScans::for_flavor({UpdateFlavor::SessionSync, 1}, {0, 9});

  EXPECT_EQ(summaries.maybe_update_new_local_scan_status(fresh, 42), marked);
  // A diff sync records a scan end as well, which is what lets it move the local set.
  EXPECT_EQ(diffs.maybe_update_new_local_scan_status(fresh, 42), marked);
  EXPECT_EQ(nothing.maybe_update_new_local_scan_status(fresh, 42), std::nullopt);
  // Already scanned: nothing changes, so nothing needs storing.
  EXPECT_EQ(summaries.maybe_update_new_local_scan_status(marked, 43), std::nullopt);

  EXPECT_EQ(diffs.maybe_update_new_remote_scan_status(fresh, 42), marked);
  // A summaries scan sets no diff mark, so the remote's New queries have to stay New until their
  // diffs are scanned.
  EXPECT_EQ(summaries.maybe_update_new_remote_scan_status(fresh, 42), std::nullopt);
  EXPECT_EQ(nothing.maybe_update_new_remote_scan_status(fresh, 42), std::nullopt);
}

// ---------------------------------------------------------------- marker validity

const std::vector<std::uint8_t> kLocalPerm{1, 2, 3};
const std::vector<std::uint8_t> kRemotePerm{4, 5};

// Holds both a summaries mark and diff marks, so that a partial clearing can be told from a full
// one.
ScanMarker full_marker() {
  ScanMarker m;
  m.set_summaries_mark(30);
  m.set_diff_mark(Priority{399}, 20);
  m.set_diff_mark(Priority{600}, 25);
  return m;
}

// The stored checksums are the two constants in every record; a case creates a mismatch by passing
// other bytes as the current ones. An absent list means that no exclusions were recorded, which is
// not the same as an empty list.
ScanContinuity continuity(ScanMarker marker, std::optional<std::vector<std::string>> excluded) {
  ScanContinuity c;
  c.scan_marker = std::move(marker);
  c.local_permission_hash = kLocalPerm;
  c.remote_permission_hash = kRemotePerm;
  c.excluded_collections = std::move(excluded);
  return c;
}

TEST(ScanMarkerValidity, TheStoredMarkerHoldsOnlyUnderTheSameEpochPermissionsAndExclusions) {
  using Bit = ScanContinuityInvalidationBit;
  using Excluded = std::vector<std::string_view>;
  // What an epoch change should leave: the 30 is gone, while the diff marks 20 and 25 remain.
  ScanMarker marks_only = full_marker();
  marks_only.set_summaries_mark(std::nullopt);
  // The stored three bytes plus a zero: a comparison over the common length alone would wrongly
  // accept it.
  const std::vector<std::uint8_t> longer_local{1, 2, 3, 0};
  // Same length as the stored checksum, different in the last byte only.
  const std::vector<std::uint8_t> other_remote{4, 6};

  // The fields local, remote and excluded_now describe the present, excluded_stored goes into the
  // stored record, and an empty list of reasons means that the marker holds.
  struct Case {
    const char* name;
    bool epoch_unchanged;
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> remote;
    Excluded excluded_now;
    std::optional<std::vector<std::string>> excluded_stored;
    ScanMarker expected;
    std::vector<Bit> reasons;
  };
  // Exclusions are tried in both directions: going from {a} to {b, a} keeps the marker, going from
  // {a, b} to {a} clears it. The epoch is combined with each of the other two changes to show that
  // reasons add up.
  const Case cases[] = {
      {"unchanged", true, kLocalPerm, kRemotePerm, {"a"}, std::vector<std::string>{"a"}, full_marker(), {}},
      {"epoch", false, kLocalPerm, kRemotePerm, {"a"}, std::vector<std::string>{"a"}, marks_only, {Bit::LocalEpochChange}},
      {"remote permission", true, kLocalPerm, other_remote, {}, std::vector<std::string>{}, {}, {Bit::PermissionsChange}},
      {"local permission prefix", true, longer_local, kRemotePerm, {}, std::vector<std::string>{}, {}, {Bit::PermissionsChange}},
      {"epoch and permission", false, kLocalPerm, other_remote, {}, std::vector<std::string>{}, {},
       {Bit::LocalEpochChange, Bit::PermissionsChange}},
      {"one more excluded", true, kLocalPerm, kRemotePerm, {"b", "a"}, std::vector<std::string>{"a"}, full_marker(), {}},
      {"exclusion lifted", true, kLocalPerm, kRemotePerm, {"a"}, std::vector<std::string>{"a", "b"}, {},
       {Bit::ExcludedCollectionsChange}},
      {"no stored exclusions", true, kLocalPerm, kRemotePerm, {}, std::nullopt, {}, {Bit::ExcludedCollectionsChange}},
      {"epoch and exclusions", false, kLocalPerm, kRemotePerm, {}, std::vector<std::string>{"a"}, {},
       {Bit::LocalEpochChange, Bit::ExcludedCollectionsChange}},
      // A changed permission clears the marker whatever the exclusions; it is the only reason then.
      {"permission over exclusions", true, kLocalPerm, other_remote, {}, std::vector<std::string>{"a"}, {},
       {Bit::PermissionsChange}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = continuity(full_marker(), c.excluded_stored);
    auto got = compute_scan_marker_for_update(c.epoch_unchanged, c.local, c.remote, c.excluded_now, &stored);
    EXPECT_EQ(got.marker, c.expected) << got.marker.debug();
    // Cases without reasons have to leave here, because the code below reads reasons[0].
    if (c.reasons.empty()) {
      EXPECT_FALSE(got.invalidation_reason.has_value());
      continue;
    }
    // An ASSERT rather than an EXPECT, since the optional is dereferenced below.
    ASSERT_TRUE(got.invalidation_reason.has_value());
    auto want = metadata::ScanContinuityInvalidationReason::single(c.reasons[0]);
    // The first bit is joined a second time, which is harmless as long as join forms a union.
    // Comparing the bits exactly also catches a reason that was reported in excess.
    for (auto bit : c.reasons) want = want.join(metadata::ScanContinuityInvalidationReason::single(bit));
    EXPECT_EQ(got.invalidation_reason->bits(), want.bits());
  }
}

TEST(ScanMarkerValidity, WithoutAStoredMarkerTheUpdateScansFromTheStartWithoutReason) {
  const std::vector<std::string_view> none;
  // Nothing stored, or a default marker: even changed permissions and epoch report no reason.
  auto absent = compute_scan_marker_for_update(false, kLocalPerm, kRemotePerm, none, nullptr);
  EXPECT_TRUE(absent.marker.is_empty());
  EXPECT_FALSE(absent.invalidation_reason.has_value());
  // The missing exclusion list would be a reason of its own if the marker were not empty.
  auto stored = continuity(ScanMarker{}, std::nullopt);
  // Epoch, both checksums and exclusions all mismatch here, so only the early return for an empty
  // marker can explain the missing reason.
  auto empty = compute_scan_marker_for_update(false, {}, {}, none, &stored);
  EXPECT_TRUE(empty.marker.is_empty());
  EXPECT_FALSE(empty.invalidation_reason.has_value());
}

// ---------------------------------------------------------------- local scan statuses

TEST(ScanLocalStatuses, EqualQueriesKeepTheirStatusAndNarrowedCollectionsRescan) {
  // The last sent set has a query in each of two collections; the current one keeps the query in
  // cars, adds another there, and has nothing for boats.
  SyncQuerySet last;
  const subscription::Query kept(LegacyBuilderQuery("kept"));
  const subscription::Query dropped(LegacyBuilderQuery("dropped"));
  const subscription::Query added(LegacyBuilderQuery("added"));
  last.queries["cars"].emplace(kept, SubscriptionEntry{QueryScanStatus::ScannedSince(5), Priority{600}, {}});
  last.queries["boats"].emplace(dropped, SubscriptionEntry{QueryScanStatus::ScannedSince(5), Priority{600}, {}});
  SyncQuerySet current;
  // Enters as New, so the ScannedSince(5) expected below can only come from the last sent set.
  current.queries["cars"].emplace(kept, SubscriptionEntry{QueryScanStatus::New(), Priority{600}, {}});
  current.queries["cars"].emplace(added, SubscriptionEntry{QueryScanStatus::New(), Priority{600}, {}});

  // The set is taken by value, so the second call below starts from the same unchanged one.
  auto adjusted = adjust_local_scan_statuses(current, &last);
  EXPECT_EQ(adjusted.queries.at("cars").at(kept).scan_status, QueryScanStatus::ScannedSince(5));
  EXPECT_EQ(adjusted.queries.at("cars").at(added).scan_status, QueryScanStatus::New());
  EXPECT_FALSE(adjusted.queries.contains("boats"));
  // With no query left in boats, the rescan has no entry to be recorded on and shows up among the
  // pending scans instead. The ASSERT guards the lookup on the next line.
  ASSERT_TRUE(adjusted.pending_id_sub_scans.contains("boats")) << adjusted.debug();
  EXPECT_EQ(adjusted.pending_id_sub_scans.at("boats"), QueryScanStatus::New());

  // Nothing sent before: every query is new and nothing is pending.
  auto first = adjust_local_scan_statuses(current, nullptr);
  // The same query that took over ScannedSince(5) above stays New without an earlier set.
  EXPECT_EQ(first.queries.at("cars").at(kept).scan_status, QueryScanStatus::New());
  EXPECT_TRUE(first.pending_id_sub_scans.empty());
}

}  // namespace
}  // namespace zelto::sync_docs::update
