#include "peer/attachments/queue/fetch_queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/entry/entry_cache.h"

namespace zelto::peer::attachments::queue {

namespace {

struct Candidate {
  PriorityKey key;
  types::AttachmentId id;
};

using ReadTxn = store_backend::ReadTransaction;
using WriteTxn = store_backend::WriteTransaction;

std::string ranges_text(const std::vector<ByteRange>& ranges) {
  std::string out = "[";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) out += ", ";
    out += ranges[i].debug();
  }
  return out + "]";
}

// Whether the stored record wants fetching: present and incomplete.
bool wants_bytes(const std::optional<Attachment>& record) { return record && !record->is_complete(); }

// The first queue entry after `start` that the peer may be asked for and whose attachment is
// present and incomplete. In the read scan the record comes through a shared handle (cached,
// loaded once) when the entry is free, else from the store; inside the write transaction it is
// read from the store. No entry lock is waited for.
runtime::Task<MetaResult<std::optional<Candidate>>> scan(const Attachments& a, ReadTxn& txn,
                                                         std::optional<PriorityKey> start, const MayFetch& may_fetch,
                                                         bool in_write_txn) {
  const bool auto_fetch = a.auto_fetch();
  auto stream = co_await a.metadata().queue_stream(txn, start, auto_fetch);
  for (;;) {
    auto item = co_await stream.next();
    if (!item) co_return std::optional<Candidate>();
    if (!*item) co_return std::unexpected(std::move(item->error()));
    QueueEntry entry = std::move(**item);
    if (!may_fetch(entry.id)) continue;
    bool from_store = in_write_txn;
    if (!from_store) {
      auto handle = co_await a.entries().try_get_attachment_handle_non_blocking(a.metadata(), txn, entry.id);
      if (!handle) co_return std::unexpected(std::move(handle.error()));
      if (*handle) {
        if (!**handle || (**handle)->attachment().is_complete()) continue;
      } else {
        // Held by somebody (a transfer filling it): its stored record answers without waiting.
        from_store = true;
      }
    }
    if (from_store) {
      auto record = co_await a.metadata().get_attachment(txn, entry.id);
      if (!record) co_return std::unexpected(std::move(record.error()));
      if (!wants_bytes(*record)) continue;
    }
    co_return std::optional<Candidate>(Candidate{entry.key, std::move(entry.id)});
  }
}

// What one claim pass ended with: the exclusive handle of the claimed attachment, or none and,
// when a claim was undone because somebody held its entry, the first such id.
struct Claim {
  std::optional<AttachmentHandleMut> handle;
  std::optional<types::AttachmentId> busy;
};

// Claims the candidate, and after it the next eligible entries, in one write transaction, until
// one claim holds an incomplete record: its exclusive handle, with the claim committed.
runtime::Task<MetaResult<Claim>> dequeue_next(const Attachments& a, Candidate candidate, const MayFetch& may_fetch) {
  auto opened = co_await a.metadata().write_transaction();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::unique_ptr<WriteTxn> txn = std::move(*opened);
  bool removed = false;
  std::optional<types::AttachmentId> busy;
  for (;;) {
    auto status = co_await a.metadata().dequeue(*txn, candidate.key, candidate.id);
    if (!status) co_return std::unexpected(std::move(status.error()));
    ZLOG_DEBUG(kQueueLogTarget, "Dequeuing item", logging::field("id", candidate.id.to_string()),
               logging::field("status", std::string(to_string(*status))));
    if (*status != DequeueStatus::AlreadyInflightRaced) removed = true;

    if (*status == DequeueStatus::Success) {
      auto tried = co_await a.entries().get_attachment_handle_mut_non_blocking(a.metadata(), *txn, candidate.id);
      if (!tried) co_return std::unexpected(std::move(tried.error()));
      if (!*tried) {
        // Somebody holds the entry. Waiting for it here would hold every other writer of the
        // metadata behind that holder. Its stored record decides: nothing left to fetch drops
        // the claim as a complete one would; otherwise the claim is undone (the entry goes back
        // under its key), the scan moves on, and the caller waits for the holder if nothing
        // else is claimed.
        auto record = co_await a.metadata().get_attachment(*txn, candidate.id);
        if (!record) co_return std::unexpected(std::move(record.error()));
        if (wants_bytes(*record)) {
          auto back = co_await a.metadata().re_enqueue(*txn, candidate.id);
          if (!back) co_return std::unexpected(std::move(back.error()));
          if (!busy) busy = candidate.id;
        } else {
          auto deleted = co_await a.metadata().del_inflight(*txn, candidate.id);
          if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        }
      } else {
        AttachmentHandleMut handle = std::move(**tried);
        const bool present = handle.attachment().has_value();
        if (present && !handle.attachment()->is_complete()) {
          auto committed = co_await txn->commit();
          if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
          Claim claimed;
          claimed.handle.emplace(std::move(handle));
          co_return claimed;
        }
        if (present) {
          ZLOG_DEBUG(kQueueLogTarget, "Dequeued item already complete", logging::field("id", candidate.id.to_string()));
        } else {
          ZLOG_DEBUG(kQueueLogTarget, "Dequeued item was garbage collected",
                     logging::field("id", candidate.id.to_string()));
        }
        auto deleted = co_await a.metadata().del_inflight(*txn, candidate.id);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
      }
    }

    auto next = co_await scan(a, *txn, candidate.key, may_fetch, true);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    candidate = std::move(**next);
  }
  if (removed) {
    auto committed = co_await txn->commit();
    if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  }
  Claim none;
  none.busy = std::move(busy);
  co_return none;
}

// How often one ask waits for a holder and starts again. Each round waits for a holder to let
// go, so this bounds waits, not a spin; a peer still turned away after them is woken to ask
// again rather than left waiting for a queue change that may never come.
constexpr int kMaxBusyWaits = 16;

}  // namespace

runtime::Task<MetaResult<std::optional<AttachmentHandle>>> dequeue_incomplete(const Attachments& a,
                                                                              const MayFetch& may_fetch) {
  for (int waits = 0;; ++waits) {
    std::optional<Candidate> candidate;
    {
      auto opened = co_await a.metadata().read_transaction();
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      std::unique_ptr<ReadTxn> txn = std::move(*opened);
      auto found = co_await scan(a, *txn, std::nullopt, may_fetch, false);
      if (!found) co_return std::unexpected(std::move(found.error()));
      candidate = std::move(*found);
    }
    if (!candidate) co_return std::optional<AttachmentHandle>();

    // Bounded by the queue: each round removes the candidate's entry or ends.
    std::optional<types::AttachmentId> busy;
    for (;;) {
      Candidate current = *candidate;
      auto claimed = co_await dequeue_next(a, std::move(current), may_fetch);
      if (!claimed) co_return std::unexpected(std::move(claimed.error()));
      if (!claimed->handle) {
        busy = std::move(claimed->busy);
        break;
      }
      AttachmentHandleMut handle = std::move(*claimed->handle);
      const types::AttachmentId id = handle.id();

      auto filled = co_await a.try_complete_handle_from_shared_with_retry(std::move(handle), 0);
      if (!filled) {
        a.send_return_to_queue_if_incomplete(id);
        co_return std::unexpected(std::move(filled.error()));
      }
      if (filled->is_complete()) {
        ZLOG_DEBUG(kQueueLogTarget, "Dequeued item completed by shared backend", logging::field("id", id.to_string()));
        // Its entry is gone now, so the claim reports it raced and scans on after it.
        continue;
      }
      AttachmentHandleMut incomplete = std::move(*filled->incomplete());
      auto shared = std::move(incomplete).downgrade();
      if (!shared) co_return std::optional<AttachmentHandle>();
      ZLOG_DEBUG(kQueueLogTarget,
                 "Dequeued incomplete item successfully, missing ranges " +
                     ranges_text(shared->attachment().missing_ranges()),
                 logging::field("id", id.to_string()));
      co_return std::optional<AttachmentHandle>(std::move(*shared));
    }
    if (!busy) co_return std::optional<AttachmentHandle>();
    // Nothing was claimed, and an attachment was put back only because somebody held it for a
    // moment (a host's request registering, a record being saved). Nobody signals the queue
    // when that holder lets go, so the peer would wait for a change that never comes: the
    // holder is waited for here, outside every transaction, and the ask starts again.
    if (waits == kMaxBusyWaits) {
      a.on_queue_changed();
      co_return std::optional<AttachmentHandle>();
    }
    ZLOG_DEBUG(kQueueLogTarget, "Waiting for the holder of a queued attachment", logging::field("id", busy->to_string()));
    SharedEntry entry = a.entries().get_attachment_entry(*busy);
    { auto released = co_await entry->write(); }
  }
}

runtime::Task<MetaResult<std::uint64_t>> queue_cleanup_pass(const Attachments& a) {
  const std::uint64_t batch = std::max<std::uint64_t>(
      a.parameters()->get<std::uint64_t>("attachments_clean_queue_max_batch_size"), 1);
  std::optional<PriorityKey> cursor;
  std::uint64_t removed = 0;
  for (;;) {
    std::vector<Candidate> candidates;
    {
      auto opened = co_await a.metadata().read_transaction();
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      std::unique_ptr<ReadTxn> txn = std::move(*opened);
      auto stream = co_await a.metadata().queue_stream(*txn, cursor, true);
      while (candidates.size() < batch) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return std::unexpected(std::move(item->error()));
        QueueEntry entry = std::move(**item);
        auto tried = co_await a.entries().get_attachment_handle_mut_non_blocking(a.metadata(), *txn, entry.id);
        if (!tried) co_return std::unexpected(std::move(tried.error()));
        if (!*tried) continue;  // in use: left for a later pass
        bool stale = !wants_bytes((*tried)->attachment());
        tried->reset();
        if (!stale) {
          auto inflight = co_await a.metadata().is_inflight(*txn, entry.id);
          if (!inflight) co_return std::unexpected(std::move(inflight.error()));
          stale = *inflight;
        }
        if (stale) candidates.push_back(Candidate{entry.key, std::move(entry.id)});
      }
    }
    if (candidates.empty()) co_return removed;

    auto opened = co_await a.metadata().write_transaction();
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::unique_ptr<WriteTxn> txn = std::move(*opened);
    for (const auto& c : candidates) {
      auto done = co_await a.metadata().del_stale_queue_entry(*txn, c.key, c.id);
      if (!done) co_return std::unexpected(std::move(done.error()));
    }
    auto committed = co_await txn->commit();
    if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
    cursor = candidates.back().key;
    removed += candidates.size();
  }
}

runtime::Task<void> queue_cleanup(std::weak_ptr<Attachments> attachments, QueueCleanupReceiver wake) {
  for (;;) {
    {
      auto a = attachments.lock();
      if (!a) {
        ZLOG_DEBUG(kQueueLogTarget, "Attachments is gone, stopping queue cleanup");
        co_return;
      }
      auto pass = co_await queue_cleanup_pass(*a);
      if (!pass) {
        ZLOG_WARN(kQueueLogTarget, "Attachment queue cleanup error " + pass.error().debug());
        co_return;
      }
    }
    auto changed = co_await wake.changed();
    if (!changed) co_return;
  }
}

}  // namespace zelto::peer::attachments::queue
