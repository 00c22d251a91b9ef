/*
 * Hands out one shared entry per attachment id and sweeps away those whose time has passed. A
 * lookup works out the new expiry before it takes the mutex, then makes the entry or renews its
 * expiry; the sweep runs under the same mutex, so no lookup can hand out an entry while it is
 * being judged and erased.
 */
#include "peer/attachments/entry/entry_cache.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "configuration/store.h"
#include "logging/log.h"

namespace zelto::peer::attachments {

namespace entry_cache_impl {
constexpr std::string_view kTarget = "zelto::attachments::entry";
// A host may set any time-out; beyond a century it means "never" all the same, and the instant
// arithmetic stays in range.
constexpr std::uint64_t kMaxTimeoutMs = 100ull * 365 * 24 * 3600 * 1000;
}  // namespace entry_cache_impl

EntryCache::EntryCache(const configuration::ParameterStore& params)
    : timeout_ms_([cached = params.cached<std::uint64_t>("attachments_entry_cache_timeout_ms")] { return cached.get(); }) {}

SharedEntry EntryCache::get_attachment_entry(const types::AttachmentId& id) const {
  const auto timeout = std::chrono::milliseconds(std::min(timeout_ms_(), entry_cache_impl::kMaxTimeoutMs));
  const auto expiry = time::Instant::now() + std::chrono::duration_cast<time::Duration>(timeout);
  std::lock_guard lk(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) {
    it = map_.emplace(id, Slot{AttachmentEntry::make(std::nullopt, true), expiry}).first;
  } else {
    // Set, not extended: with the time-out lowered from 6000 to 1000 ms, a lookup at 100 ms moves
    // an expiry of 6000 back to 1100.
    it->second.expiry = expiry;
  }
  return it->second.entry;
}

void EntryCache::gc_handles() const {
  const auto now = time::Instant::now();
  std::lock_guard lk(mu_);
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.expiry <= now && AttachmentEntry::is_unique(it->second.entry)) {
      ZLOG_TRACE(entry_cache_impl::kTarget, fmt::format("Removing AttachmentEntry {}", it->first.to_string()));
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t EntryCache::len() const {
  std::lock_guard lk(mu_);
  return map_.size();
}

}  // namespace zelto::peer::attachments
