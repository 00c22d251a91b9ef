/*
 * Keeps scan progress and restrictions attached to the right queries while a subscription set
 * changes, is scanned, is refused or is limited by the remote. Statuses move between New and a
 * commit id, and sets are compared by queries and priorities alone. Carrying progress over comes
 * first, then marking narrowed collections, then marking New statuses as scanned, because the
 * first step overwrites the pending scans and the last one consumes the New marks. The static
 * operations change their own copy, so only the returned set holds the result.
 */
#include "sync_docs/subscription/query_set.h"

#include <utility>

#include "types/debug_text.h"

namespace zelto::sync_docs::subscription {

namespace {

// Calls fn on every status of the set, the everything status first, then the queries', then the
// pending scans'.
template <class Set, class Fn>
void for_each_status(Set& set, Fn&& fn) {
  // Set is deduced as const or not, so one walk serves both reading statuses and rewriting them in
  // place. fn gets a reference into the set and must not add or remove entries.
  if (set.everything) fn(*set.everything);
  for (auto& [collection, queries] : set.queries) {
    for (auto& [query, entry] : queries) fn(entry.scan_status);
  }
  for (auto& [collection, status] : set.pending_id_sub_scans) fn(status);
}

// A New status has no commit, so it satisfies neither this test nor scanned_before.
bool scanned_at_or_after(const QueryScanStatus& s, std::uint64_t commit_id) {
  auto since = s.scanned_since();
  return since && *since >= commit_id;
}

bool scanned_before(const QueryScanStatus& s, std::uint64_t commit_id) {
  auto since = s.scanned_since();
  return since && *since < commit_id;
}

// A ZQL query is matched by its statement text, without its arguments. An older query is matched
// first as a whole within its own collection, then by the statement it wraps, if it has one; that
// second match ignores the collection.
bool is_restricted(std::string_view collection, const Query& query, const RemoteSubscriptionRestrictions& r) {
  if (const auto* statement = query.statement()) return r.zql_queries.contains(statement->e);
  const LegacyBuilderQuery& legacy = *query.legacy();
  if (auto it = r.legacy_queries.find(collection); it != r.legacy_queries.end() && it->second.contains(legacy)) {
    return true;
  }
  auto zql = query.zql_query_string();
  return zql && r.zql_queries.contains(*zql);
}

}  // namespace

std::string QueryScanStatus::debug() const {
  if (!scanned_since_) return "New";
  return "ScannedSince(" + std::to_string(*scanned_since_) + ")";
}

std::string_view applied_restriction_name(AppliedRestriction r) noexcept {
  return r == AppliedRestriction::Suppressed ? "Suppressed" : "Unrestricted";
}

std::string_view item_change_analysis_name(ItemChangeAnalysis a) noexcept {
  switch (a) {
    case ItemChangeAnalysis::Initialized: return "Initialized";
    case ItemChangeAnalysis::Updated: return "Updated";
    case ItemChangeAnalysis::Unchanged: return "Unchanged";
  }
  return "Unchanged";
}

std::string SubscriptionEntry::debug() const {
  return "SubscriptionEntry { scan_status: " + scan_status.debug() + ", priority: " + priority.debug() +
         ", applied_restriction: " + std::string(applied_restriction_name(applied_restriction)) + " }";
}

std::string SubscriptionsRecordHash::debug(std::optional<std::size_t> precision) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t count = bytes.size();
  // An odd precision rounds down: 5 gives 2 bytes and so 4 digits, and 1 gives an empty string.
  if (precision) count = std::min(count, *precision / 2);
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::vector<QueryScanStatus> SyncQuerySet::all_statuses() const {
  std::vector<QueryScanStatus> out;
  for_each_status(*this, [&](const QueryScanStatus& s) { out.push_back(s); });
  return out;
}

// Walks only this set, yet notices queries found only in `other`: if the counts agree and each
// query here is found there, nothing extra can remain. For {a, b} against {a, c} the counts agree,
// and the failed lookup of b reports the change.
SyncQuerySetChangeAnalysis SyncQuerySet::analyze_difference(const SyncQuerySet& other) const {
  bool queries_updated = everything.has_value() != other.everything.has_value() || queries.size() != other.queries.size();
  bool priorities_updated = false;
  for (const auto& [collection, mine] : queries) {
    auto theirs = other.queries.find(collection);
    if (theirs == other.queries.end()) {
      queries_updated = true;
      continue;
    }
    if (mine.size() != theirs->second.size()) queries_updated = true;
    for (const auto& [query, entry] : mine) {
      auto found = theirs->second.find(query);
      if (found == theirs->second.end()) {
        queries_updated = true;
      } else if (!(found->second.priority == entry.priority)) {
        // Only a query present on both sides gets here, so adding or removing one leaves the
        // priorities Unchanged.
        priorities_updated = true;
      }
    }
  }
  auto of = [](bool updated) { return updated ? ItemChangeAnalysis::Updated : ItemChangeAnalysis::Unchanged; };
  return {of(queries_updated), of(priorities_updated)};
}

SyncQuerySet SyncQuerySet::with_scan_status_from(SyncQuerySet next, const SyncQuerySet* previous) {
  if (previous == nullptr) return next;
  auto analysis = next.analyze_difference(*previous);
  if (analysis.queries == ItemChangeAnalysis::Unchanged && analysis.priorities == ItemChangeAnalysis::Unchanged) {
    // Statuses, restrictions and pending scans that `next` brought along are dropped here, since
    // the analysis does not look at them.
    return *previous;
  }
  for (auto& [collection, queries] : next.queries) {
    auto before = previous->queries.find(collection);
    if (before == previous->queries.end()) continue;
    for (auto& [query, entry] : queries) {
      auto found = before->second.find(query);
      if (found == before->second.end()) continue;
      // The priority stays that of `next`; copying the whole entry would undo a changed priority.
      entry.scan_status = found->second.scan_status;
      entry.applied_restriction = found->second.applied_restriction;
    }
  }
  // Both sides must have it: a newly added everything query stays New so that it is scanned from
  // the start, and a dropped one does not come back.
  if (next.everything && previous->everything) next.everything = previous->everything;
  // Replaces the whole map, so narrowed collections must be marked after this call or their marks
  // are lost.
  next.pending_id_sub_scans = previous->pending_id_sub_scans;
  return next;
}

SyncQuerySet SyncQuerySet::reset_collections_with_narrowed_id_sub_scope(SyncQuerySet set,
                                                                        const SyncQuerySet& previous) {
  // A set equal in its queries to the previous one narrows nothing, whether or not it is the
  // previous set itself, so no identity test is needed here.
  for (const auto& [collection, before] : previous.queries) {
    if (before.empty()) continue;
    auto now = set.queries.find(collection);
    bool narrowed = now == set.queries.end();
    // When the collection is gone, `now` is the end iterator; testing !narrowed first keeps it
    // from being dereferenced.
    for (auto it = before.begin(); !narrowed && it != before.end(); ++it) narrowed = !now->second.contains(it->first);
    // Assigning rather than only inserting restarts a scan that was already pending for this
    // collection.
    if (narrowed) set.pending_id_sub_scans.insert_or_assign(collection, QueryScanStatus::New());
  }
  return set;
}

SyncQuerySet SyncQuerySet::maybe_reset_scanned_since(SyncQuerySet set, std::uint64_t commit_id) {
  for_each_status(set, [&](QueryScanStatus& s) {
    if (scanned_at_or_after(s, commit_id)) s = QueryScanStatus::New();
  });
  return set;
}

SyncQuerySet SyncQuerySet::maybe_mark_new_as_scanned_at(SyncQuerySet set, std::uint64_t commit_id) {
  for_each_status(set, [&](QueryScanStatus& s) {
    if (s.is_new()) s = QueryScanStatus::ScannedSince(commit_id);
  });
  // Strictly below, and after the marking: at commit 100 a pending scan at 50 is erased, while one
  // just moved from New to 100 stays until a call with a higher commit.
  std::erase_if(set.pending_id_sub_scans, [&](const auto& pending) { return scanned_before(pending.second, commit_id); });
  return set;
}

ReconciledRestrictions SyncQuerySet::reconcile_remote_restrictions(SyncQuerySet set,
                                                                   const RemoteSubscriptionRestrictions& restrictions) {
  ReconciledRestrictions out;
  for (auto& [collection, queries] : set.queries) {
    for (auto& [query, entry] : queries) {
      bool restricted = is_restricted(collection, query, restrictions);
      // Only a transition changes the entry and is counted, so applying the same restrictions
      // again yields zero counts and leaves the statuses alone.
      if (restricted && entry.applied_restriction == AppliedRestriction::Unrestricted) {
        entry.applied_restriction = AppliedRestriction::Suppressed;
        ++out.newly_suppressed;
      } else if (!restricted && entry.applied_restriction == AppliedRestriction::Suppressed) {
        entry.applied_restriction = AppliedRestriction::Unrestricted;
        entry.scan_status = QueryScanStatus::New();
        ++out.lifted;
      }
    }
  }
  out.set = std::move(set);
  return out;
}

std::string SyncQuerySet::debug() const {
  std::string out = "SyncQuerySet { everything: ";
  out += everything ? "Some(" + everything->debug() + ")" : std::string("None");
  out += ", queries: {";
  bool first_collection = true;
  for (const auto& [collection, entries] : queries) {
    if (!first_collection) out += ", ";
    first_collection = false;
    out += types::debug_quote(collection) + ": {";
    bool first = true;
    for (const auto& [query, entry] : entries) {
      if (!first) out += ", ";
      first = false;
      out += query.debug() + ": " + entry.debug();
    }
    out += "}";
  }
  out += "}, pending_id_sub_scans: {";
  bool first = true;
  for (const auto& [collection, status] : pending_id_sub_scans) {
    if (!first) out += ", ";
    first = false;
    out += types::debug_quote(collection) + ": " + status.debug();
  }
  out += "} }";
  return out;
}

}  // namespace zelto::sync_docs::subscription
