// What one peer asks of another: its subscription queries by collection, each with its priority,
// how far its documents were already scanned into updates for that remote and whether the remote
// restricted it; optionally the everything query; and the collections to scan again because the
// queries on them narrowed. A session derives its local set from the local subscriptions, carries
// scan progress over from the set it sent before, moves statuses as updates are scanned, refused
// and acknowledged, and applies what the remote says it cannot serve.
//
//   auto next = SyncQuerySet::with_scan_status_from(std::move(local), previous);
//   next = SyncQuerySet::reset_collections_with_narrowed_id_sub_scope(std::move(next), *previous);
//   next = SyncQuerySet::maybe_mark_new_as_scanned_at(std::move(next), commit_id);
//
// Every operation takes its set by value and returns the set to use from then on, changed or not.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sync_docs/subscription/query.h"
#include "types/ids/priority.h"
#include "zql/errors.h"

namespace zelto::sync_docs::subscription {

// New: nothing of the query's documents was scanned yet, so the next update scans them from the
// start. ScannedSince(c): scanned as of commit c; later changes are found incrementally.
class QueryScanStatus {
 public:
  constexpr QueryScanStatus() = default;
  static constexpr QueryScanStatus New() { return QueryScanStatus(); }
  static constexpr QueryScanStatus ScannedSince(std::uint64_t commit_id) { return QueryScanStatus(commit_id); }

  constexpr bool is_new() const noexcept { return !scanned_since_; }
  constexpr std::optional<std::uint64_t> scanned_since() const noexcept { return scanned_since_; }

  // "New", "ScannedSince(42)".
  std::string debug() const;

  friend constexpr bool operator==(const QueryScanStatus&, const QueryScanStatus&) = default;

 private:
  constexpr explicit QueryScanStatus(std::uint64_t commit_id) : scanned_since_(commit_id) {}
  std::optional<std::uint64_t> scanned_since_;
};

// Suppressed: the remote reported that it cannot serve the query; it is left out when the set is
// compiled until the remote lifts the restriction.
enum class AppliedRestriction : std::uint8_t { Unrestricted, Suppressed };

// "Unrestricted", "Suppressed".
std::string_view applied_restriction_name(AppliedRestriction r) noexcept;

struct SubscriptionEntry {
  QueryScanStatus scan_status;
  types::Priority priority;
  AppliedRestriction applied_restriction = AppliedRestriction::Unrestricted;

  std::string debug() const;
  friend bool operator==(const SubscriptionEntry&, const SubscriptionEntry&) = default;
};

// Shared with the session basis analysis, which also reports a first-time Initialized.
enum class ItemChangeAnalysis : std::uint8_t { Initialized, Updated, Unchanged };

// "Initialized", "Updated", "Unchanged".
std::string_view item_change_analysis_name(ItemChangeAnalysis a) noexcept;

struct SyncQuerySetChangeAnalysis {
  ItemChangeAnalysis queries = ItemChangeAnalysis::Unchanged;
  ItemChangeAnalysis priorities = ItemChangeAnalysis::Unchanged;
  friend bool operator==(const SyncQuerySetChangeAnalysis&, const SyncQuerySetChangeAnalysis&) = default;
};

// What the remote reported it cannot serve: ZQL statement texts, and older-language queries by
// collection.
struct RemoteSubscriptionRestrictions {
  std::set<std::string, std::less<>> zql_queries;
  std::map<std::string, std::set<LegacyBuilderQuery>, std::less<>> legacy_queries;
  friend bool operator==(const RemoteSubscriptionRestrictions&, const RemoteSubscriptionRestrictions&) = default;
};

// The TLV envelope of a 32-byte BLAKE3 digest.
struct SubscriptionsRecordHash {
  std::vector<std::uint8_t> bytes;

  // Each byte as two upper-case hexadecimal digits; with a precision, only the bytes whose two
  // digits fit into that many.
  std::string debug(std::optional<std::size_t> precision = std::nullopt) const;
  friend bool operator==(const SubscriptionsRecordHash&, const SubscriptionsRecordHash&) = default;
};

class SyncQuerySet;

struct ReconciledRestrictions;

class SyncQuerySet {
 public:
  using CollectionQueries = std::map<Query, SubscriptionEntry>;
  using Queries = std::map<std::string, CollectionQueries, std::less<>>;
  using PendingScans = std::map<std::string, QueryScanStatus, std::less<>>;

  // Absent, or the status of the everything query (the set asks for every document).
  std::optional<QueryScanStatus> everything;
  Queries queries;
  // Collections whose documents are to be scanned again because the queries on them narrowed.
  PendingScans pending_id_sub_scans;

  // The everything status, each query's in map order, then each pending scan's.
  std::vector<QueryScanStatus> all_statuses() const;

  // The hash both sides compare to check that they assume the same subscriptions. It covers the
  // older-language form of every query (so a ZQL query that has none fails it) and the everything
  // flag, never statuses, priorities, restrictions or pending scans.
  std::expected<SubscriptionsRecordHash, zql::errors::PeerUnsupportedQueryError> get_record_hash() const;

  // Whether the queries (and the everything query) or the priorities of queries in both differ
  // between this set and `other`. Statuses and restrictions are not compared.
  SyncQuerySetChangeAnalysis analyze_difference(const SyncQuerySet& other) const;

  // The new set with the scan progress of `previous` carried over: the previous set itself when
  // neither queries nor priorities changed; otherwise the new set whose queries that `previous`
  // also had keep their status and restriction, with the previous everything status and pending
  // scans.
  static SyncQuerySet with_scan_status_from(SyncQuerySet next, const SyncQuerySet* previous);
  // Marks every collection on which `previous` had a query that `set` lacks (or that `set` lacks
  // altogether) for a fresh scan.
  static SyncQuerySet reset_collections_with_narrowed_id_sub_scope(SyncQuerySet set, const SyncQuerySet& previous);
  // After the remote refused an update built from commit `commit_id`: every status scanned since
  // that commit or later is New again.
  static SyncQuerySet maybe_reset_scanned_since(SyncQuerySet set, std::uint64_t commit_id);
  // After a scan at commit `commit_id`: every New status becomes scanned since it, and pending
  // scans that were already scanned before it are done.
  static SyncQuerySet maybe_mark_new_as_scanned_at(SyncQuerySet set, std::uint64_t commit_id);
  // Suppresses the queries the remote reported it cannot serve and lifts the restriction of the
  // others; a lifted query is New again, since its documents were left out until now.
  static ReconciledRestrictions reconcile_remote_restrictions(SyncQuerySet set,
                                                              const RemoteSubscriptionRestrictions& restrictions);

  // SyncQuerySet { everything: ..., queries: {...}, pending_id_sub_scans: {...} }
  std::string debug() const;

  friend bool operator==(const SyncQuerySet&, const SyncQuerySet&) = default;
};

struct ReconciledRestrictions {
  SyncQuerySet set;
  std::size_t newly_suppressed = 0;
  std::size_t lifted = 0;
};

}  // namespace zelto::sync_docs::subscription
