/*
 * Admits finished requests into a keyed store, keeps it within its size, and serves lookups,
 * removals and dumps from it. insert tests the request against the qualifier list, renders it,
 * stores it under the next key, and then either walks eviction_cursor_ up to free room or calls
 * defrag to renumber. Lookups, counts and removals by id scan the entries, since the keys say
 * nothing of the request. log_new_content and report_deletions read from the later of the cursor
 * and their own watermark up to next_key_. insert, remove and set_size try trim_lock_ and skip
 * their cursor or trimming work when it is taken.
 */
#include "zql/engine/caches/request_history.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "types/value/value_json.h"
#include "zql/request/request.h"
#include "zql/engine/caches/statement.h"
#include "zql/resolver/records/statement.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::zql::engine::caches::cache {
namespace {

// The history tests filter captured events on this exact text.
constexpr std::string_view kTarget = "zelto::zql::engine::caches::cache";

std::uint64_t bounded_size(std::uint64_t requested) {
  if (requested >= RequestHistoryCache::kMinSize) return requested;
  ZLOG_INFO(kTarget, "Invalid request history cache size; using minimum (8).",
            logging::field("requested_size", requested));
  return RequestHistoryCache::kMinSize;
}

// A missing field and a field that is not a string both give nullptr, so callers cannot tell them
// apart.
const std::string* string_field(const types::Value& v, std::string_view key) {
  const auto* f = v.get_field(key);
  return f ? f->if_string() : nullptr;
}

}  // namespace

// dump_limit_ reads size_, which works because size_ is declared earlier in the class and members
// initialise in declaration order. A size of 3 gives 8 for both. Later set_size calls leave
// dump_limit_ as it is.
RequestHistoryCache::RequestHistoryCache(SystemInfoSender system_info, std::uint64_t size, std::uint64_t threshold_ms,
                                         std::size_t capacity_hint)
    : system_info_(std::move(system_info)),
      entries_(capacity_hint),
      size_(bounded_size(size)),
      qualifiers_(default_qualifiers(threshold_ms)),
      dump_limit_(size_.load()) {}

runtime::Task<void> RequestHistoryCache::insert(request::Request& request, statement::SharedStatement& statement) {
  {
    // The block ends the shared lock before the first co_await below.
    std::shared_lock lock(qualifiers_mutex_);
    if (!admits(qualifiers_, request, statement)) co_return;
  }
  statement.logged.fetch_add(1, std::memory_order_relaxed);
  // Rendered after admits has run, so the stored object carries the "~qualifier" that
  // report_deletions reads.
  auto value = std::make_shared<const types::Value>(request.to_value_object());

  if (auto resolved = request.get_statement(); resolved && resolved->get_if<resolver::modification::Remove>()) {
    const auto state = request.get_state();
    if (state == request::RequestState::Failed || state == request::RequestState::Stopped) {
      ZLOG_WARN(kTarget, "remove request", logging::field("request", types::to_json_string(request::log_form(*value))));
    } else {
      ZLOG_INFO(kTarget, "remove request", logging::field("request", types::to_json_string(request::log_form(*value))));
    }
  }

  const std::uint64_t key = next_key_.fetch_add(1);
  co_await entries_.insert(key, std::move(value));
  std::uint64_t n = entries_.len();
  const std::uint64_t size = size_.load();
  // Trimming starts as soon as the count reaches size, so steady inserts leave size - 1 entries:
  // with size 8, the eighth insert removes the oldest and 7 stay.
  if (n < size) co_return;

  auto trim = trim_lock_.try_lock();
  if (!trim) co_return;
  std::uint64_t k = eviction_cursor_.fetch_add(1);
  // With size 8, key 20 and cursor 4 the gap is 16 and the walk goes ahead; with cursor 3 it is 17
  // and the entries are renumbered. A renumbering by another task may have moved the cursor past
  // this key, so key >= k is tested before the unsigned subtraction could wrap.
  if (key >= k && key - k <= 2 * size) {
    trim.reset();
    // Each step claims its own cursor value, so concurrent trimmers never remove the same key.
    while (k < key) {
      // Keys already gone cost a step but do not lower n. The walk stops short of key, so this
      // insert never evicts its own entry.
      if (co_await entries_.remove(k)) {
        if (--n <= size) co_return;
      }
      k = eviction_cursor_.fetch_add(1);
    }
    co_return;
  }
  co_await defrag();
}

runtime::Task<void> RequestHistoryCache::defrag() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> keys;
  std::uint64_t n = 0;
  {
    // The copy is this task's own, so walking it waits on nobody.
    Cache snapshot = entries_.clone();
    n = snapshot.len();
    keys.reserve(n);
    auto it = co_await snapshot.begin_async();
    while (auto item = co_await it.next()) keys.push_back(item->first);
  }
  // Reserves base to base + n in one step, so inserts running meanwhile get larger keys. With n =
  // 9, base = 100 and size 8, the newest entry takes 109, the eighth newest 102, the ninth is
  // dropped, and the cursor is set to 101.
  const std::uint64_t base = next_key_.fetch_add(n + 1);
  std::sort(keys.begin(), keys.end(), std::greater<>());
  const std::uint64_t size = size_.load();
  std::uint64_t new_key = base + n;
  for (std::uint64_t i = 0; i < keys.size(); ++i) {
    auto entry = co_await entries_.remove(keys[i]);
    // An entry removed since the snapshot uses up no new key, which keeps the new keys
    // consecutive. One past the newest size has already been taken out and is simply dropped.
    if (!entry || i >= size) continue;
    co_await entries_.insert(new_key, std::move(*entry));
    --new_key;
  }
  eviction_cursor_.store(new_key);
  if (new_key < base) {
    ZLOG_DEBUG(kTarget, "Query request history may have dropped entries whilst defragmenting/resizing");
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ZLOG_INFO(kTarget, "Query request history defragmentation/resize completed", logging::field("elapsed", elapsed));
}

runtime::Task<RequestHistoryCache::Entry> RequestHistoryCache::get(std::string request_id) const {
  auto it = co_await entries_.begin_async();
  while (auto item = co_await it.next()) {
    const auto* id = string_field(*item->second, "_id");
    if (id != nullptr && *id == request_id) co_return std::move(item->second);
  }
  co_return nullptr;
}

runtime::Task<std::uint64_t> RequestHistoryCache::count(std::optional<std::string> database_id) const {
  std::uint64_t n = 0;
  auto it = co_await entries_.begin_async();
  while (auto item = co_await it.next()) {
    if (!database_id) {
      ++n;
      continue;
    }
    const auto* db = string_field(*item->second, "database_id");
    if (db == nullptr) zelto::panic("database_id field should be present");
    if (*db == *database_id) ++n;
  }
  co_return n;
}

runtime::Task<bool> RequestHistoryCache::remove(std::string request_id, std::optional<std::string> database_id) {
  std::optional<std::uint64_t> key;
  {
    // The walk holds the found entry's bucket; it is let go before the removal locks it again.
    auto it = co_await entries_.begin_async();
    while (auto item = co_await it.next()) {
      const auto* id = string_field(*item->second, "_id");
      if (id == nullptr || *id != request_id) continue;
      if (database_id) {
        const auto* db = string_field(*item->second, "database_id");
        if (db == nullptr || *db != *database_id) continue;
      }
      key = item->first;
      break;
    }
  }
  if (!key) co_return false;
  // Another task may have removed or evicted the key since the walk, and then this call reports
  // false.
  if (!co_await entries_.remove(*key)) co_return false;
  if (auto trim = trim_lock_.try_lock()) {
    std::uint64_t expected = *key;
    // Steps the cursor on only when it stands exactly on the removed key, say from 5 to 6. A
    // removal further up leaves a hole that the walk in insert passes over later.
    eviction_cursor_.compare_exchange_strong(expected, *key + 1);
  }
  co_return true;
}

runtime::Task<std::vector<std::pair<std::uint64_t, RequestHistoryCache::Entry>>> RequestHistoryCache::entries() const {
  std::vector<std::pair<std::uint64_t, Entry>> out;
  auto it = co_await entries_.begin_async();
  while (auto item = co_await it.next()) out.emplace_back(item->first, std::move(item->second));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  co_return out;
}

void RequestHistoryCache::update_qualifiers(const types::Value& object) {
  auto updated = apply_qualifier_parameter(qualifiers(), object);
  // The new list is built from a copy beforehand, so the exclusive lock covers just the move.
  std::unique_lock lock(qualifiers_mutex_);
  qualifiers_ = std::move(updated);
}

Qualifiers RequestHistoryCache::qualifiers() const {
  std::shared_lock lock(qualifiers_mutex_);
  return qualifiers_;
}

runtime::Task<void> RequestHistoryCache::set_size(std::uint64_t requested) {
  const auto size = bounded_size(requested);
  size_.store(size);
  if (size >= entries_.len()) co_return;
  if (auto trim = trim_lock_.try_lock()) co_await defrag();
}

runtime::Task<void> RequestHistoryCache::log_new_content() {
  const auto limit = dump_limit_.load();
  if (limit == 0) co_return;
  const auto end = next_key_.load();
  const auto start = std::max(eviction_cursor_.load(), dump_watermark_.load());
  std::uint64_t examined = 0;
  for (auto k = start; k < end; ++k) {
    if (auto entry = co_await entries_.get(k)) {
      ZLOG_DEBUG(kTarget, "ZQL request history dump",
                 logging::field("entry", types::to_json_string(request::log_form(**entry))));
    }
    if (++examined == limit) {
      ZLOG_DEBUG(kTarget, fmt::format("ZQL request history dump stopped at limit ({}). Refer to "
                                      "`system:request_history` for all data.",
                                      limit));
      break;
    }
  }
  // Set to end even after a stop at the limit, so the keys passed over are not dumped by a later
  // run.
  dump_watermark_.store(end);
}

runtime::Task<void> RequestHistoryCache::report_deletions() {
  const auto end = next_key_.load();
  const auto start = std::max(eviction_cursor_.load(), deletions_watermark_.load());
  for (auto k = start; k < end; ++k) {
    auto entry = co_await entries_.get(k);
    if (!entry) continue;
    // The stored qualifier decides, so a removal kept as "failed" or "threshold" is passed over.
    const auto* qualifier = string_field(**entry, "~qualifier");
    const auto* text = string_field(**entry, "text");
    // The deletions go into the device information, which replicates to the peers: the statement
    // goes without its literals, as in log lines, so no document value leaves the device this way.
    if (qualifier != nullptr && *qualifier == "delete" && text != nullptr && system_info_) {
      system_info_("deletions", zql_parser::without_literals(*text));
    }
  }
  deletions_watermark_.store(end);
}

}  // namespace zelto::zql::engine::caches::cache
