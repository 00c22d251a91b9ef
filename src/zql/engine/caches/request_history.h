// A bounded record of finished requests that deserve attention (slow, failed, removals, far
// above their statement's norm, profiled). Each kept request is stored as its rendering, so the
// record outlives the request; argument values are already redacted there.
//
// Entries are keyed by a counter that only grows, so a larger key is a later insert. Trimming
// walks an eviction cursor up from the oldest key; when the cursor falls too far behind (after
// removals by id or a smaller size) the entries are renumbered instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"
#include "zql/engine/caches/history_qualifier.h"

namespace zelto::zql::request {
class Request;
}

namespace zelto::zql::engine::caches::cache {

class RequestHistoryCache {
 public:
  static constexpr std::uint64_t kMinSize = 8;
  using Entry = std::shared_ptr<const types::Value>;
  // Where the texts of kept deletions are reported, under a key ("deletions").
  using SystemInfoSender = std::function<void(std::string_view key, std::string text)>;

  // A size below 8 is refused (logged) and 8 is used. The threshold in milliseconds sets the
  // built-in qualifier list.
  RequestHistoryCache(SystemInfoSender system_info, std::uint64_t size, std::uint64_t threshold_ms);

  // Offers a finished request: kept when a qualifier admits it, the oldest entries trimmed.
  void insert(request::Request& request, statement::SharedStatement& statement);
  Entry get(std::string_view request_id) const;
  std::uint64_t count(std::optional<std::string_view> database_id) const;
  bool remove(std::string_view request_id, std::optional<std::string_view> database_id);
  // The entries with their keys, oldest first.
  std::vector<std::pair<std::uint64_t, Entry>> entries() const;

  void update_qualifiers(const types::Value& object);
  Qualifiers qualifiers() const;
  void set_size(std::uint64_t requested);
  std::uint64_t size() const noexcept { return size_.load(std::memory_order_relaxed); }
  void set_dump_limit(std::uint64_t limit) noexcept { dump_limit_.store(limit, std::memory_order_relaxed); }

  // Logs the entries added since the last run (at most the dump limit of keys).
  void log_new_content();
  // Reports the texts of the "delete" entries added since the last report.
  void report_deletions();

 private:
  // The entry store. Kept behind one lock here; the history never holds it across a wait.
  std::size_t len() const;
  void put(std::uint64_t key, Entry entry);
  Entry take(std::uint64_t key);
  Entry find(std::uint64_t key) const;
  // Renumbers the newest `size` entries under consecutive keys; runs with the trim lock held.
  void defrag();

  SystemInfoSender system_info_;
  std::mutex trim_mutex_;
  mutable std::shared_mutex entries_mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::atomic<std::uint64_t> size_;
  std::atomic<std::uint64_t> next_key_{0};
  std::atomic<std::uint64_t> eviction_cursor_{0};
  mutable std::shared_mutex qualifiers_mutex_;
  Qualifiers qualifiers_;
  std::atomic<std::uint64_t> dump_watermark_{0};
  std::atomic<std::uint64_t> dump_limit_;
  std::atomic<std::uint64_t> deletions_watermark_{0};
};

}  // namespace zelto::zql::engine::caches::cache
