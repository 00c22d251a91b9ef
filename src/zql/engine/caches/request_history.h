// A bounded record of finished requests that deserve attention (slow, failed, removals, far
// above their statement's norm, profiled). Each kept request is stored as its rendering, so the
// record outlives the request; argument values are already redacted there.
//
// Entries are keyed by a counter that only grows, so a larger key is a later insert. Trimming
// walks an eviction cursor up from the oldest key; when the cursor falls too far behind (after
// removals by id or a smaller size) the entries are renumbered instead.
//
// The entries sit on the engine cache, so inserts, lookups and the scans of the history's system
// collection wait on one bucket's lock at a time and never block a thread; a scan walks them in
// hash order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/semaphore.h"
#include "runtime/short_rw_lock.h"
#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/engine/caches/engine_cache.h"
#include "zql/engine/caches/history_qualifier.h"

namespace zelto::zql::request {
class Request;
}

namespace zelto::zql::engine::caches::cache {

class RequestHistoryCache {
 public:
  static constexpr std::uint64_t kMinSize = 8;
  static constexpr std::size_t kCapacityHint = 64;
  using Entry = std::shared_ptr<const types::Value>;
  using Cache = EngineCache<std::uint64_t, const types::Value>;
  using Iter = Cache::Iter;
  // Where the texts of kept deletions are reported, under a key ("deletions").
  using SystemInfoSender = std::function<void(std::string_view key, std::string text)>;

  // A size below 8 is refused (logged) and 8 is used. The threshold in milliseconds sets the
  // built-in qualifier list.
  RequestHistoryCache(SystemInfoSender system_info, std::uint64_t size, std::uint64_t threshold_ms,
                      std::size_t capacity_hint = kCapacityHint);

  // Offers a finished request: kept when a qualifier admits it, the oldest entries trimmed.
  runtime::Task<void> insert(request::Request& request, statement::SharedStatement& statement);
  // The entry whose "_id" is the request id text (lower-case hyphenated); a walk, there is no
  // index by id.
  runtime::Task<Entry> get(std::string request_id) const;
  runtime::Task<std::uint64_t> count(std::optional<std::string> database_id) const;
  runtime::Task<bool> remove(std::string request_id, std::optional<std::string> database_id);
  // A walk of every entry in bucket order (hash order), holding one bucket locked at a time.
  runtime::Task<Iter> begin_async() const { return entries_.begin_async(); }
  // The entries with their keys, oldest first; for tests and diagnostics.
  runtime::Task<std::vector<std::pair<std::uint64_t, Entry>>> entries() const;
  // Entries as counted by inserts and removals: behind by the operations in flight.
  std::uint64_t len() const { return entries_.len(); }

  void update_qualifiers(const types::Value& object);
  Qualifiers qualifiers() const;
  runtime::Task<void> set_size(std::uint64_t requested);
  std::uint64_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  void set_dump_limit(std::uint64_t limit) noexcept { dump_limit_.store(limit, std::memory_order_relaxed); }

  // Logs the entries added since the last run (at most the dump limit of keys).
  runtime::Task<void> log_new_content();
  // Reports the texts of the "delete" entries added since the last report.
  runtime::Task<void> report_deletions();

 private:
  // Renumbers the newest `size` entries under consecutive keys; runs with the trim lock held.
  runtime::Task<void> defrag();

  SystemInfoSender system_info_;
  // Guards no data: held by the one task that decides about trimming or renumbers, and only ever
  // tried, never waited for.
  runtime::Mutex<std::monostate> trim_lock_;
  Cache entries_;
  std::atomic<std::uint64_t> size_;
  std::atomic<std::uint64_t> next_key_{0};
  std::atomic<std::uint64_t> eviction_cursor_{0};
  // Never held across a wait.
  mutable runtime::ShortRwLock qualifiers_mutex_;
  Qualifiers qualifiers_;
  std::atomic<std::uint64_t> dump_watermark_{0};
  std::atomic<std::uint64_t> dump_limit_;
  std::atomic<std::uint64_t> deletions_watermark_{0};
};

}  // namespace zelto::zql::engine::caches::cache
