#include "peer/attachments/fetch/resolve.h"

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::peer::attachments {

namespace resolve_impl {

constexpr std::string_view kTarget = "zelto::attachments::fetch";

// How often the shared handle is tried again after it found the entry busy. Each try waits for
// the holder first, so this bounds waits, not a spin.
constexpr int kMaxBusyRetries = 64;

using Token = std::optional<std::uint64_t>;

}  // namespace resolve_impl

runtime::Task<MetaResult<resolve_impl::Token>> resolve_attachment(const FetchParts& parts, types::AttachmentId id,
                                                    ResolveCallback callback) {
  const auto text = id.to_string();
  ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {}", text));
  {
    auto looking = get_attachment_for_transfer(parts.entries, parts.metadata, id, parts.complete_from_shared);
    auto found = co_await std::move(looking);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) {
      ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {} - no handle", text));
      co_return resolve_impl::Token();
    }
    if ((*found)->attachment().is_complete()) {
      ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {} - completed fast path", text));
      callback(AttachmentStatus::completed(std::move(**found)));
      co_return resolve_impl::Token();
    }
  }

  // The entry is only tried while the write transaction is open: a transfer that holds it may
  // itself wait for the write transaction to save what it received. When it is busy the
  // transaction goes, the holder is waited for, and the whole step starts again.
  for (int attempt = 0;; ++attempt) {
    auto opening = parts.metadata.write_transaction();
    auto txn = co_await std::move(opening);
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto trying = parts.entries.try_get_attachment_handle_non_blocking(parts.metadata, **txn, id);
    auto tried = co_await std::move(trying);
    if (!tried) co_return std::unexpected(std::move(tried.error()));
    if (!*tried) {
      txn->reset();
      if (attempt >= resolve_impl::kMaxBusyRetries) {
        co_return std::unexpected(AttachmentPeerError::other(
            fmt::format("Attachment {} stayed in use while its fetch was being registered", text)));
      }
      auto reading = parts.metadata.read_transaction();
      auto read_txn = co_await std::move(reading);
      if (!read_txn) co_return std::unexpected(std::move(read_txn.error()));
      auto waiting = parts.entries.get_attachment_handle(parts.metadata, **read_txn, id);
      auto waited = co_await std::move(waiting);
      if (!waited) co_return std::unexpected(std::move(waited.error()));
      continue;
    }
    auto& handle = **tried;
    if (!handle) co_return resolve_impl::Token();
    if (handle->attachment().is_complete()) {
      ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {} - completed", text));
      callback(AttachmentStatus::completed(std::move(*handle)));
      co_return resolve_impl::Token();
    }

    auto listing = parts.metadata.get_attachment_links(**txn, id);
    auto links = co_await std::move(listing);
    if (!links) co_return std::unexpected(std::move(links.error()));
    if (links->empty()) {
      ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {} - no links, delivering Deleted", text));
      callback(AttachmentStatus::deleted());
      co_return resolve_impl::Token();
    }

    const auto token = parts.callbacks.issue_token();
    auto locking = parts.callbacks.lock();
    auto locked = co_await std::move(locking);
    bool prioritized = false;
    if (!locked.has_entry(id)) {
      locked.add_entry(id);
      ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Resolve attachment id {} - metadata prioritize", text));
      auto prioritizing = parts.metadata.prioritize(**txn, id);
      auto done = co_await std::move(prioritizing);
      if (!done) {
        // A later request prioritises it again.
        locked.remove_entry_if_empty(id);
        co_return std::unexpected(std::move(done.error()));
      }
      prioritized = true;
    }
    auto committing = (*txn)->commit();
    auto committed = co_await std::move(committing);
    if (!committed) {
      if (prioritized) locked.remove_entry_if_empty(id);
      co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
    }
    locked.insert(id, token, std::move(callback));
    ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("Registered resolve handle, cancel token = {}", token));
    // The transfers are woken only once the entry is let go: one woken while it is still held
    // finds the attachment busy and would have to wait for this request to finish.
    tried->reset();
    if (prioritized && parts.on_queue_changed) parts.on_queue_changed();
    co_return resolve_impl::Token(token);
  }
}

runtime::Task<MetaResult<bool>> return_to_queue_if_incomplete(const AttachmentMetadata& metadata,
                                                              const types::PeerId& local_peer,
                                                              types::AttachmentId id,
                                                              const std::function<void()>& on_queue_changed) {
  ZLOG_DEBUG(resolve_impl::kTarget, fmt::format("{}: Returning to queue {}", types::PrefixPeerId{local_peer}.to_string(),
                                  id.to_string()));
  auto opening = metadata.write_transaction();
  auto txn = co_await std::move(opening);
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto moving = metadata.re_enqueue(**txn, id);
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  auto committing = (*txn)->commit();
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  if (*moved && on_queue_changed) on_queue_changed();
  co_return *moved;
}

}  // namespace zelto::peer::attachments
