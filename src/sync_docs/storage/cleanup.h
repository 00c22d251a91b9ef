// Retention cleanup of session storages: for every stored session, keep it, delete it, or keep it
// and clean its metadata after local evictions. Disconnected sessions of each class (server
// peers, mesh peers) are kept up to that class's limit, least recently seen going first; a
// session outside the retention TTL, or never seen in a completed session, is deleted whatever
// the limit. Deletion and eviction cleanup only try a storage's claim, so a live session wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "configuration/store.h"
#include "runtime/task.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/error.h"
#include "sync_docs/storage/repo.h"
#include "sync_docs/storage/status.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"

namespace zelto::sync_docs::storage::cleanup {

// A document the local application evicted: its collection and id.
using EvictedDocument = std::pair<std::string, types::DocumentId>;
// Shared and read-only; null means that everything counts as evicted.
using EvictedDocuments = std::shared_ptr<const std::vector<EvictedDocument>>;

// What a sweep that follows a local eviction carries.
struct EvictionRequest {
  EvictedDocuments documents;  // null: everything was evicted
};

class CleanupDisposition {
 public:
  enum class Kind : std::uint8_t { Keep, Delete, EvictionCleanup };

  static CleanupDisposition keep() { return CleanupDisposition(Kind::Keep, nullptr); }
  static CleanupDisposition remove() { return CleanupDisposition(Kind::Delete, nullptr); }
  static CleanupDisposition eviction_cleanup(EvictedDocuments documents) {
    return CleanupDisposition(Kind::EvictionCleanup, std::move(documents));
  }

  Kind kind() const noexcept { return kind_; }
  // EvictionCleanup only; null: everything counts as evicted.
  const EvictedDocuments& documents() const noexcept { return documents_; }
  friend bool operator==(const CleanupDisposition&, const CleanupDisposition&) = default;

 private:
  CleanupDisposition(Kind kind, EvictedDocuments documents) : kind_(kind), documents_(std::move(documents)) {}
  Kind kind_;
  EvictedDocuments documents_;
};

// The verdict for one session; reads the wall clock.
CleanupDisposition determine_cleanup_disposition(const types::PeerId& remote, const SessionStatusInfo& status,
                                                 std::chrono::nanoseconds ttl,
                                                 const std::optional<EvictionRequest>& eviction_request);
// The same at wall-clock time `now_ms` (milliseconds since the Unix epoch).
CleanupDisposition determine_cleanup_disposition(const types::PeerId& remote, const SessionStatusInfo& status,
                                                 std::chrono::nanoseconds ttl,
                                                 const std::optional<EvictionRequest>& eviction_request,
                                                 std::uint64_t now_ms);

struct RetainedSessionQueueEntry {
  std::optional<std::uint64_t> last_seen;
  CleanupDisposition disposition;
  types::PeerId remote;
};

// The greater entry goes first: never seen before any seen one, then the older last-seen time;
// equal times by the larger peer id (its bytes).
bool entry_less(const RetainedSessionQueueEntry& a, const RetainedSessionQueueEntry& b);

// The disconnected sessions of one class retained so far, at most the remaining limit of them.
class RetainedSessionQueue {
 public:
  explicit RetainedSessionQueue(std::uint32_t limit) : remaining_limit_(limit) {}

  // The peer to delete now, if any: the session itself when its disposition is Delete or no
  // place is left, else the greatest entry once the queue holds more than the limit.
  std::optional<types::PeerId> track_disconnected_session(types::PeerId remote, std::optional<std::uint64_t> last_seen,
                                                          CleanupDisposition disposition);
  // A connected session takes one place; the peer to delete now, if any.
  std::optional<types::PeerId> count_retained_connected();
  // Removes and returns the greatest entry's peer while the queue holds more than the limit.
  std::optional<types::PeerId> pop_if_overfilled();
  // The entries left, as (peer, disposition), in no particular order.
  std::vector<std::pair<types::PeerId, CleanupDisposition>> into_entries() &&;

  std::size_t size() const noexcept { return entries_.size(); }
  std::uint32_t remaining_limit() const noexcept { return remaining_limit_; }

 private:
  std::vector<RetainedSessionQueueEntry> entries_;  // a max-heap by entry_less
  std::uint32_t remaining_limit_;
};

// Runs the whole cleanup over the repository's stored sessions, at most two per-session actions
// (deletions, eviction cleanups) at a time, each a task of its own that shares what it uses.
// Success, or the first backend error met while reading a session's status; failures of
// deletion and eviction cleanup are logged, never returned. `cache` is the repository's
// (`repo->cache_ptr()`); the limits come from "doc_sync_retain_server_sessions_limit" and
// "doc_sync_retain_mesh_sessions_limit".
runtime::Task<std::expected<void, StorageError>> run_session_cleanup(std::shared_ptr<const SessionStorageRepo> repo,
                                                                     std::shared_ptr<SessionCache> cache,
                                                                     std::shared_ptr<const configuration::ParameterStore> params,
                                                                     std::chrono::nanoseconds ttl,
                                                                     std::optional<EvictionRequest> eviction_request,
                                                                     std::uint32_t server_limit,
                                                                     std::uint32_t mesh_limit);

// Cleans a retained session's metadata after an eviction. True: delete the session instead.
runtime::Task<bool> attempt_eviction_cleanup(const SessionStorageRepo& repo, SessionCache& cache,
                                             const configuration::ParameterStore& params, types::PeerId remote,
                                             EvictedDocuments documents);

// Whether the stored protocol version lets a session be cleaned rather than deleted: 23 to 27.
bool allows_eviction_cleanup(std::uint64_t version) noexcept;

// How a per-document cleanup builds a new pending filter; none: only the everything cleanup.
struct EvictionFilterPolicy {
  double false_positive_rate = 0.01;
  std::uint64_t initial_capacity = 100;
};
// Selective (0.01, 100) when "enable_selective_eviction_filters" is on.
std::optional<EvictionFilterPolicy> eviction_filter_policy(const configuration::ParameterStore& params);

// Clears, in `txn`, as if every document had been evicted, and commits.
runtime::Task<std::expected<void, metadata::MetadataError>> attempt_cleanup_as_if_everything_evicted(
    metadata::Transaction& txn);
// Clears, in `txn`, what concerns the evicted documents, records them in the pending filter, and
// commits.
runtime::Task<std::expected<void, metadata::MetadataError>> attempt_cleanup_with_individual_doc_keys(
    const metadata::SessionMetadata& session, metadata::Transaction& txn, const std::vector<EvictedDocument>& documents,
    const EvictionFilterPolicy& policy);

}  // namespace zelto::sync_docs::storage::cleanup
