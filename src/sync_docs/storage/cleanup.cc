/*
 * Decides which stored sessions to keep and carries the decisions out. run_session_cleanup reads
 * the repo's session stream, gives each session that is not disabled a disposition (keep, delete
 * or eviction cleanup) and passes it to one of two bounded queues; what a queue gives back is
 * deleted. Sessions still queued when the stream ends are handled by their own disposition.
 * Actions run as separate tasks, a limited number at a time. An eviction cleanup trims the
 * session's metadata in one transaction while holding its claim, and can answer that the session
 * should be deleted instead.
 */
#include "sync_docs/storage/cleanup.h"

#include <algorithm>
#include <deque>

#include "logging/log.h"
#include "utils/task_executor.h"
#include "store_backend/metadata.h"
#include "sync_docs/metadata/records/id_subscriptions.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/metadata/records/summaries.h"
#include "time/instant.h"

namespace zelto::sync_docs::storage::cleanup {

namespace cleanup_local {

constexpr std::string_view kTarget = "zelto_sync_docs::storage::cleanup";
// Per-session actions (deletions, eviction cleanups) in flight at a time.
constexpr std::size_t kActionsInFlight = 2;

using metadata::MetadataError;

std::string peer_text(const types::PeerId& remote) { return types::FullPeerId{remote}.to_string(); }

// One passed-on item: a session to act on, or the error that ends the run.
struct Action {
  types::PeerId remote;
  CleanupDisposition disposition;
};

discard_filter::MetadataDiscardFlags all_discard_flags() {
  discard_filter::MetadataDiscardFlags flags;
  flags.receiver_discards_remote_summaries = true;
  flags.receiver_discards_remote_id_subs = true;
  flags.sender_discards_remote_summaries = true;
  return flags;
}

std::string error_text(const metadata::WriteTransactionError& e) { return e.message(); }

}  // namespace cleanup_local
using namespace cleanup_local;

// ------------------------------------------------------------------ dispositions

CleanupDisposition determine_cleanup_disposition(const types::PeerId& remote, const SessionStatusInfo& status,
                                                 std::chrono::nanoseconds ttl,
                                                 const std::optional<EvictionRequest>& eviction_request) {
  // The overload below takes the time as an argument, so its decision depends on its inputs alone.
  return determine_cleanup_disposition(remote, status, ttl, eviction_request, time::wall_clock());
}

CleanupDisposition determine_cleanup_disposition(const types::PeerId& remote, const SessionStatusInfo& status,
                                                 std::chrono::nanoseconds ttl,
                                                 const std::optional<EvictionRequest>& eviction_request,
                                                 std::uint64_t now_ms) {
  // This test comes first so that a connected or disabled session is kept even when the TTL is
  // zero.
  if (status.sync_session_status != SyncSessionStatus::NotConnected) return CleanupDisposition::keep();
  if (ttl.count() <= 0) {
    // The field names of this event and of the next ones differ; log readers rely on both.
    ZLOG_DEBUG(kTarget, "remote peer marked for deletion (ttl is zero)", logging::field("remote_peer_id", peer_text(remote)));
    return CleanupDisposition::remove();
  }
  if (!status.last_seen) {
    ZLOG_DEBUG(kTarget, "remote peer never successfully replicated - marked",
               logging::field("remote.peer_id", peer_text(remote)));
    return CleanupDisposition::remove();
  }
  // The cast truncates: a TTL of 500 microseconds passes the check above but counts as 0 ms here.
  const auto ttl_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
  // A sum past the largest time can only lie in the future.
  const std::uint64_t expires =
      *status.last_seen > UINT64_MAX - ttl_ms ? UINT64_MAX : *status.last_seen + ttl_ms;
  // The comparison is strict. Last seen at 1000 with a TTL of 500 ms gives 1500: at 1500 the
  // session is still kept, at 1501 it is deleted.
  if (expires < now_ms) {
    ZLOG_DEBUG(kTarget, "remote peer last-seen exceeds TTL - marked", logging::field("remote.peer_id", peer_text(remote)));
    return CleanupDisposition::remove();
  }
  if (eviction_request) {
    ZLOG_DEBUG(kTarget, "remote peer last-seen within TTL - marked for possible eviction cleanup",
               logging::field("remote.peer_id", peer_text(remote)));
    // The document list may be absent; attempt_eviction_cleanup then cleans as if everything had
    // been evicted.
    return CleanupDisposition::eviction_cleanup(eviction_request->documents);
  }
  ZLOG_TRACE(kTarget, "remote peer last-seen within TTL - not marked", logging::field("remote.peer_id", peer_text(remote)));
  return CleanupDisposition::keep();
}

// ------------------------------------------------------------------ the queue

bool entry_less(const RetainedSessionQueueEntry& a, const RetainedSessionQueueEntry& b) {
  // Orders a max-heap whose top is the session to give up first. Entries never seen, last seen at
  // 100 and last seen at 200 are popped in exactly that order. The peer id settles ties, so the
  // choice does not depend on the order of arrival.
  if (a.last_seen.has_value() != b.last_seen.has_value()) return a.last_seen.has_value();  // never seen is greater
  if (a.last_seen && *a.last_seen != *b.last_seen) return *a.last_seen > *b.last_seen;    // older is greater
  return a.remote < b.remote;
}

std::optional<types::PeerId> RetainedSessionQueue::track_disconnected_session(types::PeerId remote,
                                                                              std::optional<std::uint64_t> last_seen,
                                                                              CleanupDisposition disposition) {
  // A session due for deletion anyway takes no slot, so it cannot push out one worth keeping.
  if (disposition.kind() == CleanupDisposition::Kind::Delete) return remote;
  if (remaining_limit_ == 0) return remote;
  entries_.push_back(RetainedSessionQueueEntry{last_seen, std::move(disposition), std::move(remote)});
  std::push_heap(entries_.begin(), entries_.end(), entry_less);
  // The peer given back need not be the one just added: with a limit of 2 and entries last seen at
  // 300 and 100, adding 200 gives back the one seen at 100.
  return pop_if_overfilled();
}

std::optional<types::PeerId> RetainedSessionQueue::count_retained_connected() {
  // A connected session uses up a slot without becoming an entry, since it must not be deleted.
  // With a limit of 2 and two entries queued, one connected session lowers the limit to 1 and the
  // older entry is given back. At 0 the limit stays put, as an unsigned value would wrap; further
  // connected sessions are simply tolerated.
  if (remaining_limit_ > 0) --remaining_limit_;
  return pop_if_overfilled();
}

std::optional<types::PeerId> RetainedSessionQueue::pop_if_overfilled() {
  // One pop is enough: the queue is within its limit between calls, and each caller either adds
  // one entry or lowers the limit by one.
  if (entries_.size() <= remaining_limit_) return std::nullopt;
  std::pop_heap(entries_.begin(), entries_.end(), entry_less);
  types::PeerId remote = std::move(entries_.back().remote);
  entries_.pop_back();
  return remote;
}

std::vector<std::pair<types::PeerId, CleanupDisposition>> RetainedSessionQueue::into_entries() && {
  std::vector<std::pair<types::PeerId, CleanupDisposition>> out;
  out.reserve(entries_.size());
  // Entries come out in heap layout, not sorted by age. Those to be kept are included, and act
  // does nothing for them.
  for (auto& e : entries_) out.emplace_back(std::move(e.remote), std::move(e.disposition));
  entries_.clear();
  return out;
}

// ------------------------------------------------------------------ eviction cleanup

bool allows_eviction_cleanup(std::uint64_t version) noexcept {
  // Both ends are included; for version 22 or 28 attempt_eviction_cleanup asks for deletion
  // instead.
  return version >= 23 && version <= 27;
}

std::optional<EvictionFilterPolicy> eviction_filter_policy(const configuration::ParameterStore& params) {
  // Without a policy the per-document cleanup is not used, even when the request lists documents;
  // the session is then cleaned as if everything had been evicted.
  if (!params.get<bool>("enable_selective_eviction_filters")) return std::nullopt;
  return EvictionFilterPolicy{};
}

runtime::Task<std::expected<void, MetadataError>> attempt_cleanup_as_if_everything_evicted(metadata::Transaction& txn) {
  // The three clearing steps and the new pending filter belong to one transaction, and any failure
  // returns before the commit.
  const std::optional<discard_filter::Scope> everything = discard_filter::Scope(discard_filter::Everything{});
  if (auto r = co_await metadata::clear_acked_local_summaries_with_scope(txn, everything); !r) co_return r;
  if (auto r = co_await metadata::clear_acked_local_id_subscriptions_with_scope(txn, everything); !r) co_return r;
  if (auto r = co_await metadata::clear_remote_summaries_with_scope(txn, everything); !r) co_return r;
  auto changed = co_await metadata::change_offline_cleanup_meta(txn, [](metadata::OfflineCleanupMeta& m) {
    // An earlier pending filter can be overwritten without merging, because this scope already
    // covers whatever it held.
    m.pending_filter = discard_filter::MetadataDiscardFilter{discard_filter::Scope(discard_filter::Everything{}),
                                                             all_discard_flags()};
  });
  if (!changed) co_return changed;
  auto committed = co_await txn.commit();
  if (!committed) co_return std::unexpected(MetadataError::backend(std::move(committed.error())));
  co_return std::expected<void, MetadataError>{};
}

runtime::Task<std::expected<void, MetadataError>> attempt_cleanup_with_individual_doc_keys(
    const metadata::SessionMetadata& session, metadata::Transaction& txn, const std::vector<EvictedDocument>& documents,
    const EvictionFilterPolicy& policy) {
  auto stored = co_await metadata::get_offline_cleanup_meta(txn);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  std::optional<discard_filter::Scope> pending;
  // Starts from the scope an earlier cleanup left pending; beginning with an empty one would
  // forget the documents recorded there.
  if (*stored && (*stored)->pending_filter) pending = (*stored)->pending_filter->scope;

  // Every party's summary of each evicted document, in batches the backend takes.
  std::vector<store_backend::OwnedPath> paths;
  paths.reserve(documents.size());
  for (const auto& [collection, id] : documents) {
    // The path stops at the document id and names no party, which is why one path per document is
    // enough.
    store_backend::OwnedPath path = metadata::path_of("s", store_backend::as_bytes(collection));
    auto bytes = id.bytes();
    path.emplace_back(bytes.begin(), bytes.end());
    paths.push_back(std::move(path));
  }
  // At least 1, because a step of 0 would keep the loop below from advancing.
  const auto step = static_cast<std::size_t>(std::max<std::uint64_t>(1, metadata::max_batch_of(session)));
  for (std::size_t at = 0; at < paths.size(); at += step) {
    // The last batch may be shorter: 250 paths with a step of 100 go out as 100, 100 and 50.
    const std::size_t n = std::min(step, paths.size() - at);
    auto deleted = co_await txn.documents_meta_mut().del_batch(txn.write_backend(),
                                                               std::span<const store_backend::OwnedPath>(paths.data() + at, n));
    if (!deleted) co_return deleted;
  }

  // The acknowledged local id subscriptions, each document once.
  std::vector<metadata::DocKey> distinct(documents.begin(), documents.end());
  // std::unique removes only adjacent duplicates, so the keys have to be sorted first.
  std::ranges::sort(distinct);
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (auto r = co_await metadata::clear_party_id_subscriptions_batch(session, txn, metadata::Party::Local, distinct); !r) {
    co_return r;
  }

  for (const auto& [collection, id] : documents) {
    // A new filter is made at most once, on the first document when nothing was pending. It is
    // sized for the larger of the document count and the policy's minimum: with a minimum of 1000,
    // 10 documents give 1000 and 5000 give 5000. A scope that was already pending is reused as it
    // stands.
    if (!pending) {
      pending = discard_filter::Scope(discard_filter::DocFilter(
          std::max<std::uint64_t>(documents.size(), policy.initial_capacity), policy.false_positive_rate));
    }
    // A scope that carries no filter yields null here and is written back unchanged.
    if (auto* filter = pending->filter()) filter->insert(collection, id.bytes());
  }
  auto changed = co_await metadata::change_offline_cleanup_meta(txn, [&pending](metadata::OfflineCleanupMeta& m) {
    if (pending) {
      m.pending_filter = discard_filter::MetadataDiscardFilter{std::move(*pending), all_discard_flags()};
    } else {
      // Reached only when the document list is empty and nothing was pending before.
      m.pending_filter.reset();
    }
  });
  if (!changed) co_return changed;
  auto committed = co_await txn.commit();
  if (!committed) co_return std::unexpected(MetadataError::backend(std::move(committed.error())));
  co_return std::expected<void, MetadataError>{};
}

// Answers whether the caller should delete the session instead. True covers cleanup being switched
// off, a storage that cannot be checked or opened, a protocol version outside the range and a
// failed transaction or cleanup. False means the session was cleaned, has no database or is
// claimed by someone else, and is then not deleted.
runtime::Task<bool> attempt_eviction_cleanup(const SessionStorageRepo& repo, SessionCache& cache,
                                             const configuration::ParameterStore& params, types::PeerId remote,
                                             EvictedDocuments documents) {
  const std::string remote_text = peer_text(remote);
  if (!params.get<bool>("doc_sync_retain_sessions_post_eviction")) {
    ZLOG_TRACE(kTarget, "eviction cleanup disabled by system parameter - falling back to delete",
               logging::field("remote.peer_id", remote_text));
    co_return true;
  }
  std::shared_ptr<ClaimableSessionStorage> storage;
  {
    // `cached` and `got` are confined to this block because both hold shares of the claim lock,
    // and `got` may hold the claim itself. Kept any longer, they would make try_claim below fail
    // after this call had opened the storage, and would keep the entry referenced when it is to
    // leave the cache.
    CachedSession cached = co_await cache.get_or_create_cached(remote);
    auto got = co_await cached.get_storage_or_claim();
    if (got.is_storage()) {
      storage = std::move(*got.storage());
    } else {
      auto config = repo.session_storage_config(remote);
      auto exists = co_await config->metadata_db_exists();
      // A check that failed and a check that found no database are told apart: the first asks for
      // deletion, the second only lets the cache entry go.
      if (!exists) {
        ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but storage cannot be opened",
                   logging::field("remote.peer_id", remote_text), logging::field("error", exists.error().message()));
        co_return true;
      }
      if (!*exists) {
        // Replacing the claim with a null storage destroys the guard and so releases the lock;
        // `storage` stays null, which the test after the block picks up.
        got = StorageOrClaim{std::shared_ptr<ClaimableSessionStorage>()};
      } else {
        auto opened = co_await cached.open_storage_with_corruption_recovery(config, *got.claim(), repo.service_registry());
        if (!opened) {
          ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but storage cannot be opened",
                     logging::field("remote.peer_id", remote_text), logging::field("error", opened.error().chain_text()));
          co_return true;
        }
        storage = std::move(*opened);
      }
    }
  }
  if (!storage) {
    // What was taken is let go above, so the entry can leave the cache.
    co_await repo.remove_if_unreferenced(remote);
    ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but no storage exists",
               logging::field("remote.peer_id", remote_text));
    co_return false;
  }

  // Declared before the transaction, so on every return the transaction is destroyed first and the
  // claim is released after it. The claim is only tried, so a live session makes the cleanup step
  // aside, not wait.
  auto claimed = storage->try_claim();
  if (!claimed) {
    ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but cannot be cleaned because it is claimed",
               logging::field("remote.peer_id", remote_text));
    co_return false;
  }
  bool delete_instead = false;
  auto txn = co_await storage->metadata()->write_transaction();
  if (!txn) {
    ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but write transaction failed",
               logging::field("remote.peer_id", remote_text), logging::field("error", error_text(txn.error())));
    co_return true;
  }
  auto protocol = co_await metadata::get_protocol_meta(*txn);
  // Three layers are checked in turn: the read succeeded, a record exists, and it names a version.
  // If one is missing, the session counts as not allowed and is deleted.
  const bool allowed = protocol && *protocol && (*protocol)->version &&
                       allows_eviction_cleanup(*(*protocol)->version);
  if (!allowed) {
    ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but the protocol version doesn't allow it",
               logging::field("remote.peer_id", remote_text));
    co_return true;
  }
  const auto policy = eviction_filter_policy(params);
  std::expected<void, MetadataError> cleaned;
  // Needs both a document list and the policy; lacking either, it takes the coarser cleanup.
  if (documents && policy) {
    cleaned = co_await attempt_cleanup_with_individual_doc_keys(*storage->metadata(), *txn, *documents, *policy);
  } else {
    cleaned = co_await attempt_cleanup_as_if_everything_evicted(*txn);
  }
  if (!cleaned) {
    ZLOG_TRACE(kTarget, "session selected for eviction cleanup, but cleanup failed",
               logging::field("remote.peer_id", remote_text), logging::field("error", cleaned.error().message()));
    delete_instead = true;
  }
  // The claimed storage goes with this frame, which tells the data_sync_info collection.
  co_return delete_instead;
}

// ------------------------------------------------------------------ the run

namespace cleanup_local {

runtime::Task<void> act(std::shared_ptr<const SessionStorageRepo> repo, std::shared_ptr<SessionCache> cache,
                        std::shared_ptr<const configuration::ParameterStore> params, Action action) {
  bool remove = action.disposition.kind() == CleanupDisposition::Kind::Delete;
  if (action.disposition.kind() == CleanupDisposition::Kind::EvictionCleanup) {
    // The locals of that coroutine, its claim among them, are gone once it answers, so a deletion
    // that follows does not run into the claim this action took.
    remove = co_await attempt_eviction_cleanup(*repo, *cache, *params, action.remote, action.disposition.documents());
  }
  // Sessions to keep end here, and so do eviction cleanups that answered false.
  if (!remove) co_return;
  ZLOG_DEBUG(kTarget, "deleting session storage for remote peer", logging::field("remote_peer_id", peer_text(action.remote)));
  co_await repo->attempt_delete_session(std::move(action.remote));
}

}  // namespace cleanup_local
using namespace cleanup_local;

runtime::Task<std::expected<void, StorageError>> run_session_cleanup(std::shared_ptr<const SessionStorageRepo> repo,
                                                                     std::shared_ptr<SessionCache> cache,
                                                                     std::shared_ptr<const configuration::ParameterStore> params,
                                                                     std::chrono::nanoseconds ttl,
                                                                     std::optional<EvictionRequest> eviction_request,
                                                                     std::uint32_t server_limit,
                                                                     std::uint32_t mesh_limit) {
  // Each kind of peer has its own limit, so many sessions of one kind cannot push out those of the
  // other.
  RetainedSessionQueue server(server_limit);
  RetainedSessionQueue mesh(mesh_limit);
  // The actions in flight, oldest first; each owns what it uses, and a handle dropped with the
  // run aborts its action.
  std::deque<utils::KronTaskHandle<void>> running;
  const auto executor = utils::TaskExecutor::current();
  // The lambda is a coroutine that reaches its captures through the closure, so the closure has to
  // outlive each call; it is a named local and every call is awaited at once.
  auto start = [&](Action action) -> runtime::Task<void> {
    // Waits for the oldest action, not for whichever ends first: if the first is slow and the
    // second already done, a third still waits for the first. The join result is dropped, so a
    // failed action does not stop the run.
    if (running.size() >= kActionsInFlight) {
      (void)co_await running.front().join();
      running.pop_front();
    }
    running.push_back(executor.spawn_scoped(utils::TaskSpan::named("session_cleanup_action"),
                                            act(repo, cache, params, std::move(action))));
  };
  auto finish_all = [&]() -> runtime::Task<void> {
    while (!running.empty()) {
      (void)co_await running.front().join();
      running.pop_front();
    }
  };

  auto stream = repo->session_stream();
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!item->status) {
      // The actions passed on before it come first; then the error ends the run.
      co_await finish_all();
      // Sessions still held in the two queues are left alone on this path, since their
      // dispositions are acted on only after the stream has ended.
      co_return std::unexpected(std::move(item->status.error()));
    }
    const SessionStatusInfo& status = *item->status;
    // A disabled session is neither counted nor cleaned.
    if (status.sync_session_status == SyncSessionStatus::Disabled) continue;
    auto disposition = determine_cleanup_disposition(item->remote, status, ttl, eviction_request);
    // A session for which it is not known whether the remote is a wildcard counts against the mesh
    // limit.
    RetainedSessionQueue& queue = status.remote_is_wildcard.value_or(false) ? server : mesh;
    std::optional<types::PeerId> doomed =
        status.sync_session_status == SyncSessionStatus::Connected
            ? queue.count_retained_connected()
            : queue.track_disconnected_session(item->remote, status.last_seen, std::move(disposition));
    if (doomed) {
      // Whatever disposition the session had, being over the limit turns it into a deletion; one
      // marked for eviction cleanup is no longer worth cleaning.
      Action action{std::move(*doomed), CleanupDisposition::remove()};
      co_await start(std::move(action));
    }
  }
  // Named, not temporaries of the loops: a coroutine must not suspend inside a range-for over a
  // temporary (g++ 12 destroys it early).
  std::vector<std::pair<types::PeerId, CleanupDisposition>> left = std::move(server).into_entries();
  std::vector<std::pair<types::PeerId, CleanupDisposition>> mesh_left = std::move(mesh).into_entries();
  left.insert(left.end(), std::make_move_iterator(mesh_left.begin()), std::make_move_iterator(mesh_left.end()));
  for (std::size_t i = 0; i < left.size(); ++i) {
    Action action{std::move(left[i].first), std::move(left[i].second)};
    co_await start(std::move(action));
  }
  // Returning with handles still in `running` would abort their actions, so the last ones are
  // awaited here.
  co_await finish_all();
  co_return std::expected<void, StorageError>{};
}

}  // namespace zelto::sync_docs::storage::cleanup
