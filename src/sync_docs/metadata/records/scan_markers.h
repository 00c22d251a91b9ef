#pragma once
// How far the update builder's scans of the local commit log have come for one session, and the
// conditions under which they hold.
//
// A ScanMarker keeps the commit id reached by the summaries scan and, per priority tier, by the
// diff scans. A ScanContinuity is a marker with the permission hashes of both sides, the
// excluded collections and the scans the update performed. A session stores two of them, each
// with the scan sequence number of its update: the one being sent ("m") and the one the remote
// acknowledged ("c"); a null continuity means it was invalidated while the number lives on, so
// that the next update still gets a higher one.
//
// Stored forms (CBOR, read strictly as maps):
//   ScanMarkKind   "S" | {"D": priority}            (the reader also takes {"S": null})
//   ScanMarker     {"diffs": {priority: commit id, ...}, "summaries": commit id}, each key only
//                  when not empty; the diffs entries user levels ascending, system last
//   ScanContinuity {"scan_marker", "local_permission_hash", "remote_permission_hash",
//                   "excluded_collections" (array or null), "scans_performed" (only when not empty)}
//   record         [scan sequence number, ScanContinuity or null]
//
// Note the two priority orders: inside the marker's "diffs" map the system tier is written last,
// while metadata paths (invalidated ids) sort it first. Both are kept as they are: stored bytes
// depend on them.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "cbor/error.h"
#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "runtime/task.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "sync_docs/cause/reset_required.h"
#include "sync_docs/metadata/records/tiers.h"

namespace zelto::sync_docs::metadata {

using Bytes = std::vector<std::uint8_t>;  // the same as store_backend::Bytes

// ---------------------------------------------------------------- sequence numbers

// One per update that carries a scan; invalidated ids are ordered by it.
struct ScanSeqNumber {
  std::uint64_t value = 0;
  // The number plus 1; the largest number cannot advance and makes the session reset.
  std::expected<ScanSeqNumber, error::ResetRequired> try_next() const;
  std::string to_string() const { return std::to_string(value); }
  friend auto operator<=>(const ScanSeqNumber&, const ScanSeqNumber&) = default;
};

// The name of the counter in the reset error of an overflow.
inline constexpr std::string_view kScanSeqNumberCounterName = "scan sequence number";

// ---------------------------------------------------------------- mark kinds

struct ScanMarkKind {
  enum class Kind : std::uint8_t { Summaries, Diffs };
  Kind kind = Kind::Summaries;
  Priority priority{};  // Diffs only

  static ScanMarkKind summaries() { return {Kind::Summaries, Priority{}}; }
  static ScanMarkKind diffs(Priority p) { return {Kind::Diffs, p}; }
  // Diffs of system, 400, 600, 800, 900.
  static std::array<ScanMarkKind, 5> all_diff_variants();

  bool is_diffs() const noexcept { return kind == Kind::Diffs; }
  // "Summaries", "Diffs(600)", "Diffs(system)"
  std::string debug() const;
  friend bool operator==(const ScanMarkKind& a, const ScanMarkKind& b) noexcept {
    return a.kind == b.kind && (a.kind == Kind::Summaries || a.priority == b.priority);
  }
};

void write_scan_mark_kind(cbor::Writer& w, const ScanMarkKind& kind);
// Any user level outside the four tiers reads as Diffs(600).
std::expected<ScanMarkKind, cbor::Error> read_scan_mark_kind(cbor::Reader& r, const cbor::Item& head);

// ---------------------------------------------------------------- the marker

class ScanMarker {
 public:
  // Diff marks by tier, in tier order.
  using DiffMarks = std::array<std::optional<std::uint64_t>, 5>;

  std::optional<std::uint64_t> diff_mark(Priority tier) const;
  // A priority that is not a tier is a broken invariant.
  void set_diff_mark(Priority tier, std::uint64_t commit_id);
  std::optional<std::uint64_t> summaries_mark() const noexcept { return summaries_; }
  void set_summaries_mark(std::optional<std::uint64_t> commit_id) noexcept { summaries_ = commit_id; }
  const DiffMarks& diffs() const noexcept { return diffs_; }

  void clear_mark(const ScanMarkKind& kind);
  bool is_empty() const noexcept;
  // The largest of all marks, or none.
  std::optional<std::uint64_t> max_commit_id() const;
  // The smallest diff mark, only when all five tiers have one.
  std::optional<std::uint64_t> min_diff_mark() const;
  // The smaller of the summaries mark and min_diff_mark(), when both are present.
  std::optional<std::uint64_t> min_commit_id() const;
  // max_commit_id() or 0: the least commit id the store must have reached.
  std::uint64_t min_expected_commit_id() const { return max_commit_id().value_or(0); }
  // Where the next diff scan of the tier starts: its mark plus 1; with `with_summaries`, the
  // smaller of that mark and the summaries mark, plus 1. None when a needed mark is absent.
  std::optional<std::uint64_t> get_range_for_next_diff_scan(Priority tier, bool with_summaries) const;

  std::string debug() const;
  friend bool operator==(const ScanMarker&, const ScanMarker&) = default;

 private:
  DiffMarks diffs_{};
  std::optional<std::uint64_t> summaries_;
};

void write_scan_marker(cbor::Writer& w, const ScanMarker& marker);
std::expected<ScanMarker, cbor::Error> read_scan_marker(cbor::Reader& r, const cbor::Item& head);

// ---------------------------------------------------------------- continuity

struct ScanContinuity {
  ScanMarker scan_marker;
  Bytes local_permission_hash;
  Bytes remote_permission_hash;
  std::optional<std::vector<std::string>> excluded_collections;
  // Up to five kinds without a separate allocation.
  boost::container::small_vector<ScanMarkKind, 5> scans_performed;

  bool performed_any_diff_scan() const;
  // ScanContinuity { scan_marker: ..., local_permission_hash: [..], ... }
  std::string debug() const;
  friend bool operator==(const ScanContinuity&, const ScanContinuity&) = default;
};

void write_scan_continuity(cbor::Writer& w, const ScanContinuity& c);
std::expected<ScanContinuity, cbor::Error> read_scan_continuity(cbor::Reader& r, const cbor::Item& head);

// One stored record, "m" or "c": the sequence number and the continuity unless invalidated.
// The continuity is shared between the cache and the update builder, so it is never changed in
// place; a change copies it.
struct ScanContinuityRecord {
  ScanSeqNumber seq;
  std::shared_ptr<const ScanContinuity> continuity;

  friend bool operator==(const ScanContinuityRecord& a, const ScanContinuityRecord& b) {
    if (a.seq != b.seq || bool(a.continuity) != bool(b.continuity)) return false;
    return !a.continuity || *a.continuity == *b.continuity;
  }
};

Bytes encode_scan_continuity_record(const ScanContinuityRecord& record);
std::expected<ScanContinuityRecord, cbor::Error> decode_scan_continuity_record(std::span<const std::uint8_t> bytes);

// The cached pair of records, once loaded (each absent when its record is).
struct ScanContinuities {
  std::optional<ScanContinuityRecord> synced;   // "c"
  std::optional<ScanContinuityRecord> sending;  // "m"
  friend bool operator==(const ScanContinuities&, const ScanContinuities&) = default;
};

// ---------------------------------------------------------------- invalidation reasons

enum class ScanContinuityInvalidationBit : std::uint8_t {
  LocalEpochChange = 0,
  LocalSubscriptionChange = 1,
  RemoteEpochChange = 2,
  InvalidatedIdOverflow = 3,
  PermissionsChange = 4,
  ExcludedCollectionsChange = 5,
  SummaryClearing = 6,
  Nacked = 7,
};

// A non-empty set of reasons: one single reason, or a combination of two or more.
class ScanContinuityInvalidationReason {
 public:
  static ScanContinuityInvalidationReason single(ScanContinuityInvalidationBit reason) {
    return ScanContinuityInvalidationReason(static_cast<std::uint8_t>(1u << static_cast<unsigned>(reason)));
  }
  ScanContinuityInvalidationReason join(const ScanContinuityInvalidationReason& other) const {
    return ScanContinuityInvalidationReason(static_cast<std::uint8_t>(bits_ | other.bits_));
  }
  bool is_single() const noexcept { return (bits_ & (bits_ - 1)) == 0; }
  bool contains(ScanContinuityInvalidationBit reason) const noexcept {
    return bits_ & (1u << static_cast<unsigned>(reason));
  }
  std::uint8_t bits() const noexcept { return bits_; }
  friend bool operator==(const ScanContinuityInvalidationReason&, const ScanContinuityInvalidationReason&) = default;

 private:
  explicit ScanContinuityInvalidationReason(std::uint8_t bits) : bits_(bits) {}
  std::uint8_t bits_;
};

// The eight metric labels in bit order: "reason_local_epoch_change", ...
const std::array<std::string_view, 8>& invalidation_reason_labels();
// Counts one invalidation on "zelto.replication.sending_scan_continuity_invalidations", each of
// the eight labels "true" or "false".
void record_sending_scan_continuity_invalidation(const ScanContinuityInvalidationReason& reason);

// ---------------------------------------------------------------- the stored records

// The record keys: the continuity being sent and the one the remote acknowledged.
inline constexpr std::string_view kSendingContinuityKey = "m";
inline constexpr std::string_view kSyncedContinuityKey = "c";

runtime::Task<store_backend::MetadataResult<std::optional<ScanContinuityRecord>>> get_stored_scan_continuity(
    store_backend::ReadTransaction& txn, const store_backend::Metadata& meta, std::string_view key);
runtime::Task<store_backend::MetadataResult<void>> store_scan_continuity(store_backend::WriteTransaction& txn,
                                                                         const store_backend::Metadata& meta,
                                                                         std::string_view key,
                                                                         const ScanContinuityRecord& record);
runtime::Task<store_backend::MetadataResult<void>> delete_scan_continuity(store_backend::WriteTransaction& txn,
                                                                          const store_backend::Metadata& meta,
                                                                          std::string_view key);

// ---------------------------------------------------------------- the session operations
//
// Inside one of the session's metadata transactions, whose cache view holds both records once
// loaded (every write transaction loads them when it starts).

class Transaction;

// Reads "c", then "m".
runtime::Task<store_backend::MetadataResult<ScanContinuities>> load_scan_continuities(Transaction& txn);

// From the loaded cache, else from storage (without filling the cache).
runtime::Task<store_backend::MetadataResult<std::optional<ScanSeqNumber>>> get_last_scan_seq_number(Transaction& txn);
runtime::Task<store_backend::MetadataResult<std::shared_ptr<const ScanContinuity>>> get_sending_update_scan_continuity(
    Transaction& txn);
runtime::Task<store_backend::MetadataResult<std::shared_ptr<const ScanContinuity>>> get_synced_scan_continuity(
    Transaction& txn);

// The update being created: "m" = [seq, continuity], and "c" the same when `also_synced`.
runtime::Task<store_backend::MetadataResult<void>> set_last_scan_continuity(Transaction& txn, ScanSeqNumber seq,
                                                                            std::shared_ptr<const ScanContinuity> continuity,
                                                                            bool also_synced);
// The remote acknowledged the update: a valid sending record becomes the synced one.
runtime::Task<store_backend::MetadataResult<void>> update_synced_scan_continuity(Transaction& txn);
// Both records lose their continuity; the sending sequence number survives.
runtime::Task<store_backend::MetadataResult<void>> invalidate_scan_continuity(Transaction& txn);
// The remote refused the update: only the sending record loses its continuity.
runtime::Task<store_backend::MetadataResult<void>> invalidate_sending_update_scan_continuity_only(Transaction& txn);
// Removes the marks of `kinds` from both records (a marker left empty drops its continuity);
// any diff kind also clears every invalidated id.
runtime::Task<store_backend::MetadataResult<void>> invalidate_scan_marks(Transaction& txn,
                                                                         std::span<const ScanMarkKind> kinds);

}  // namespace zelto::sync_docs::metadata
