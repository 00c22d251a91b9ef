#pragma once
// What one update file is built with: the session's negotiated protocol and the system parameters
// that shape it, read once when creation starts so that a parameter changing meanwhile cannot
// split one file between two behaviours.
//
// PerformedScans records which scans of the local commit log an update made; the commit range it
// covered and the scan marker the next update starts from follow from it (scan_markers.h).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/protocol/session_settings.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/encoding.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::configuration {
class ParameterStore;
}  // namespace zelto::configuration

namespace zelto::sync_docs::update {

// The protocol a session negotiated, kept by the documents peer (protocol/session_settings.h).
using protocol::SessionProtocolSettings;

// The eviction filters of a session sync: a Bloom filter per query of at most `ids_per_query`
// document ids, never sized below `min_capacity`.
struct EvictionFilterPolicy {
  double false_positive_probability = 0.01;
  std::uint64_t min_capacity = 100;
  std::uint64_t ids_per_query = 5000;
  friend bool operator==(const EvictionFilterPolicy&, const EvictionFilterPolicy&) = default;
};

// How a session sync reaches the remote: 0 carries the subscribed summaries and id subscriptions
// itself; 1 asks the remote for summary requests instead; 2 is the older form of 0 without the
// local id-subscription records.
using SessionSyncMode = std::uint8_t;

struct UpdateCreationOptions {
  // Absent: no eviction filters are sent.
  std::optional<EvictionFilterPolicy> eviction_filter;
  protocol::CombinedFlags protocol_flags;
  // Set by the sending trigger for the first diff sync of a session; the diff writer stops past it.
  std::optional<std::uint32_t> initial_diff_limit;
  protocol::ProtocolVersion protocol_version = protocol::kNewestProtocolVersion;
  std::uint8_t record_writer_setting = 0;
  bool protocol_trace = false;
  std::uint8_t session_sync_mode_setting = 0;
  std::uint8_t crdt_document_version = 0;

  // Reads "enable_selective_eviction_filters", "selective_eviction_filter_ids_per_query" (only
  // when the filters are on) and "enable_doc_sync_protocol_trace".
  static UpdateCreationOptions derive_from(const SessionProtocolSettings& settings,
                                           const configuration::ParameterStore& params);

  record::EncodingOptions encoding_options() const noexcept {
    return record::EncodingOptions::derive_from(protocol_flags);
  }
  bool compress_records() const noexcept { return record_writer_setting != 0; }
  // 0 for setting 0; 1 for setting 1 where the protocol has mode 1; 2 otherwise.
  SessionSyncMode session_sync_mode() const noexcept;

  friend bool operator==(const UpdateCreationOptions&, const UpdateCreationOptions&) = default;
};

// The kind of update as far as its scans go: the flavor, with the session-sync mode of a session
// sync (ignored for the others).
struct ScanFlavor {
  record::UpdateFlavor flavor = record::UpdateFlavor::NoDiffs;
  SessionSyncMode session_sync_mode = 0;
  friend bool operator==(const ScanFlavor&, const ScanFlavor&) = default;
};

// A range of commit ids, both ends included.
struct CommitRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const CommitRange&, const CommitRange&) = default;
};

// Which scans one update made of the commit log: the summaries scan up to `scan_end` (when it
// counts as a scan of everything subscribed) and, for a diff sync, the diff scan of each tier.
class PerformedScans {
 public:
  // Diff marks in tier order (system first), as the stored marker keeps them.
  using DiffMarks = metadata::ScanMarker::DiffMarks;

  PerformedScans() = default;
  PerformedScans(std::optional<std::uint64_t> scan_end, std::uint64_t scan_start, DiffMarks diff_marks)
      : scan_end_(scan_end), scan_start_(scan_start), diff_marks_(diff_marks) {}

  // The scans an update of `flavor` made over `range`.
  static PerformedScans for_flavor(const ScanFlavor& flavor, CommitRange range);

  std::optional<std::uint64_t> scan_end() const noexcept { return scan_end_; }
  std::uint64_t scan_start() const noexcept { return scan_start_; }
  const DiffMarks& diff_marks() const noexcept { return diff_marks_; }
  bool has_diff_marks() const noexcept;
  // A priority that is not a tier is a broken invariant.
  void set_diff_mark(metadata::Priority tier, std::uint64_t commit_id);

  // The commit range the update covered, or none when it scanned nothing.
  std::optional<CommitRange> to_scan_range() const;
  // `marker` advanced by these scans.
  metadata::ScanMarker update_scan_marker(const metadata::ScanMarker& marker) const;
  // The diff kinds set, in tier order, then the summaries kind when a scan end is recorded.
  std::vector<metadata::ScanMarkKind> to_scan_mark_kinds() const;

  // The set with its New queries marked scanned at `scan_seq`, or none when nothing changed. The
  // local set moves only after a summaries scan, the remote one only after diff scans.
  std::optional<subscription::SyncQuerySet> maybe_update_new_local_scan_status(subscription::SyncQuerySet set,
                                                                              std::uint64_t scan_seq) const;
  std::optional<subscription::SyncQuerySet> maybe_update_new_remote_scan_status(subscription::SyncQuerySet set,
                                                                               std::uint64_t scan_seq) const;

  // PerformedScans { scan_end: Some(7), scan_start: 3, diff_marks: {600: 7} }
  std::string debug() const;
  friend bool operator==(const PerformedScans&, const PerformedScans&) = default;

 private:
  std::optional<std::uint64_t> scan_end_;
  std::uint64_t scan_start_ = 0;
  DiffMarks diff_marks_{};
};

}  // namespace zelto::sync_docs::update
