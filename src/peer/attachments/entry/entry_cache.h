#pragma once
// The entries of the attachments in use, one per id, each kept for a while after its last lookup.
//
// Every lookup, new or existing, moves the entry's expiry to now plus the cache time-out
// ("attachments_entry_cache_timeout_ms", read at each lookup). The sweep drops an entry once its
// expiry has passed and nothing but the cache refers to it, so an entry in use, or looked up
// regularly, stays; one dropped is made anew (dirty) at the next lookup, so its record is read
// again. The map's mutex is taken only inside a lookup and a sweep, never while waiting for an
// entry's lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "peer/attachments/entry/entry.h"
#include "time/instant.h"
#include "types/ids/attachment_id.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::peer::attachments {

class EntryCache {
 public:
  static constexpr std::uint64_t kDefaultTimeoutMs = 6000;

  // The time-out in milliseconds, asked at each lookup.
  explicit EntryCache(std::function<std::uint64_t()> timeout_ms) : timeout_ms_(std::move(timeout_ms)) {}
  // The time-out from the parameter store.
  static EntryCache from_parameters(const configuration::ParameterStore& params);

  EntryCache(const EntryCache&) = delete;
  EntryCache& operator=(const EntryCache&) = delete;

  // The id's entry, made (without a record, dirty) when absent.
  SharedEntry get_attachment_entry(const types::AttachmentId& id) const;
  // Drops the expired entries that nothing else refers to.
  void gc_handles() const;

  std::size_t len() const;
  std::uint64_t timeout_ms() const { return timeout_ms_(); }

 private:
  struct Slot {
    SharedEntry entry;
    time::Instant expiry;
  };
  std::function<std::uint64_t()> timeout_ms_;
  mutable std::mutex mu_;
  mutable std::map<types::AttachmentId, Slot> map_;
};

}  // namespace zelto::peer::attachments
