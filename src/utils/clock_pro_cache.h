#pragma once
// A bounded cache with CLOCK-Pro replacement, alone (ClockProShard, no locking) and sharded
// (ShardedClockProCache, one reader-writer lock per shard).
//
// CLOCK-Pro keeps resident entries as hot or cold and remembers recently evicted cold keys as
// non-resident "test" entries. A new key enters cold and in its test period; a cold entry that is
// read again during its test period, or a key that comes back while still remembered, becomes
// hot. Hot entries are demoted to cold when not read since the hot hand last passed. Entries read
// only once therefore pass through the small cold part and never push out the hot ones, so a scan
// of many one-time keys leaves the working set in place.
//
// Three hands move round one circular list: the cold hand evicts, the hot hand demotes hot
// entries and ends test periods, the test hand forgets non-resident keys. Every entry weighs 1.
// The hot part is a fixed share of the capacity and the non-resident keys a fixed share of it.
//
// Reading an entry (get) only sets its reference bit, an atomic, so the sharded cache reads
// under the shared hold of a shard's lock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/random_seed.h"

namespace zelto::utils::cache {

// Shares of the capacity, in percent.
struct ClockProShares {
  std::size_t hot_percent = 97;
  std::size_t ghost_percent = 50;
};

template <class K, class V, class Hash = std::hash<K>>
class ClockProShard {
 public:
  explicit ClockProShard(std::size_t capacity, ClockProShares shares = {}) : shares_(shares) {
    set_capacity(capacity);
  }
  ClockProShard(const ClockProShard&) = delete;
  ClockProShard& operator=(const ClockProShard&) = delete;

  std::size_t capacity() const noexcept { return capacity_; }
  // Resident entries.
  std::size_t size() const noexcept { return hot_count_ + cold_count_; }
  std::size_t hot_count() const noexcept { return hot_count_; }
  std::size_t ghost_count() const noexcept { return ghost_count_; }

  // The resident value of `key`, marked as read; null when not resident.
  const V* get(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end() || it->second->kind == Kind::Ghost) return nullptr;
    it->second->referenced.store(true, std::memory_order_relaxed);
    return &*it->second->value;
  }
  // Whether `key` is resident, without marking it.
  bool contains(const K& key) const {
    auto it = index_.find(key);
    return it != index_.end() && it->second->kind != Kind::Ghost;
  }

  // The resident value of `key` (marked as read) and false, or `make()` stored under it and
  // true. Storing may evict other entries; with capacity 0 nothing is stored and the made value
  // is handed back alone.
  template <class Make>
  std::pair<V, bool> get_or_insert(const K& key, Make&& make) {
    if (const V* v = get(key)) return {*v, false};
    V value = std::forward<Make>(make)();
    if (capacity_ == 0) return {std::move(value), true};
    auto it = index_.find(key);
    if (it != index_.end()) {
      // A remembered key came back within its test period: it is worth keeping hot.
      remove_node(it->second);
      make_room();
      link(key, value, Kind::Hot);
      ++hot_count_;
      while (hot_count_ > hot_target()) run_hot_hand();
    } else {
      make_room();
      link(key, value, Kind::Cold);
      ++cold_count_;
    }
    return {std::move(value), true};
  }

  // Removes the entry of `key`, resident or remembered; true when a resident one went.
  bool remove(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const bool resident = it->second->kind != Kind::Ghost;
    remove_node(it->second);
    return resident;
  }

  // Evicts by the replacement order until the resident entries fit.
  void set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    while (size() > capacity_) run_cold_hand();
    while (hot_count_ > hot_target()) run_hot_hand();
    while (ghost_count_ > ghost_target()) run_test_hand();
  }

  // Visits the resident entries in clock order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& n : clock_) {
      if (n.kind != Kind::Ghost) f(n.key, *n.value);
    }
  }

 private:
  enum class Kind : std::uint8_t { Hot, Cold, Ghost };
  struct Node {
    K key;
    std::optional<V> value;
    Kind kind;
    // A cold entry (resident or not) within its test period.
    bool in_test;
    mutable std::atomic<bool> referenced{false};
    Node(K k, V v, Kind kd) : key(std::move(k)), value(std::move(v)), kind(kd), in_test(kd == Kind::Cold) {}
  };
  using List = std::list<Node>;
  using Iter = typename List::iterator;

  std::size_t hot_target() const noexcept {
    // At least one slot stays cold, so a new entry always has somewhere to land.
    const std::size_t hot = capacity_ * shares_.hot_percent / 100;
    return capacity_ == 0 ? 0 : std::min(hot, capacity_ - 1);
  }
  std::size_t ghost_target() const noexcept { return capacity_ * shares_.ghost_percent / 100; }

  Iter next(Iter it) {
    ++it;
    return it == clock_.end() ? clock_.begin() : it;
  }

  // New entries go in just behind the hot hand, the clock's head.
  void link(const K& key, const V& value, Kind kind) {
    Iter at = clock_.emplace(clock_.empty() ? clock_.end() : hot_hand_, key, value, kind);
    index_.emplace(key, at);
    if (clock_.size() == 1) hot_hand_ = cold_hand_ = test_hand_ = at;
  }

  void remove_node(Iter it) {
    switch (it->kind) {
      case Kind::Hot: --hot_count_; break;
      case Kind::Cold: --cold_count_; break;
      case Kind::Ghost: --ghost_count_; break;
    }
    index_.erase(it->key);
    Iter after = next(it);
    const bool last = clock_.size() == 1;
    for (Iter* hand : {&hot_hand_, &cold_hand_, &test_hand_}) {
      if (*hand == it) *hand = last ? clock_.end() : after;
    }
    clock_.erase(it);
  }

  void make_room() {
    while (size() >= capacity_ && size() > 0) run_cold_hand();
  }

  // Evicts one cold entry, promoting the read ones it passes.
  void run_cold_hand() {
    if (cold_count_ == 0) run_hot_hand();
    while (cold_count_ > 0) {
      Iter it = cold_hand_;
      cold_hand_ = next(cold_hand_);
      if (it->kind != Kind::Cold) continue;
      if (it->referenced.exchange(false, std::memory_order_relaxed)) {
        if (it->in_test) {
          it->kind = Kind::Hot;
          it->in_test = false;
          --cold_count_;
          ++hot_count_;
          while (hot_count_ > hot_target()) run_hot_hand();
        } else {
          it->in_test = true;
        }
        continue;
      }
      if (it->in_test) {
        it->value.reset();
        it->kind = Kind::Ghost;
        --cold_count_;
        ++ghost_count_;
        while (ghost_count_ > ghost_target()) run_test_hand();
      } else {
        remove_node(it);
      }
      return;
    }
  }

  // Demotes one hot entry that was not read since the hand last passed it.
  void run_hot_hand() {
    while (hot_count_ > 0) {
      Iter it = hot_hand_;
      hot_hand_ = next(hot_hand_);
      switch (it->kind) {
        case Kind::Hot:
          if (it->referenced.exchange(false, std::memory_order_relaxed)) break;
          it->kind = Kind::Cold;
          it->in_test = false;
          --hot_count_;
          ++cold_count_;
          return;
        case Kind::Cold:
          it->in_test = false;
          break;
        case Kind::Ghost:
          remove_node(it);
          break;
      }
    }
  }

  // Forgets one non-resident key, ending the test periods it passes.
  void run_test_hand() {
    while (ghost_count_ > 0) {
      Iter it = test_hand_;
      test_hand_ = next(test_hand_);
      if (it->kind == Kind::Ghost) {
        remove_node(it);
        return;
      }
      if (it->kind == Kind::Cold) it->in_test = false;
    }
  }

  ClockProShares shares_;
  std::size_t capacity_ = 0;
  List clock_;
  std::unordered_map<K, Iter, Hash> index_;
  Iter hot_hand_ = clock_.end();
  Iter cold_hand_ = clock_.end();
  Iter test_hand_ = clock_.end();
  std::size_t hot_count_ = 0;
  std::size_t cold_count_ = 0;
  std::size_t ghost_count_ = 0;
};

// ClockProShards behind one reader-writer lock each; a key's shard is chosen by a randomly seeded
// mix of its hash. Values are handed out as copies (shared pointers in practice).
template <class K, class V, class Hash = std::hash<K>>
class ShardedClockProCache {
 public:
  // Each shard holds ceil(capacity / shards) entries; shards 0 means one.
  ShardedClockProCache(std::size_t capacity, std::size_t shards, ClockProShares shares = {})
      : seed_(runtime::random_seed()) {
    shards = std::max<std::size_t>(shards, 1);
    shards_.reserve(shards);
    for (std::size_t i = 0; i < shards; ++i) shards_.push_back(std::make_unique<Shard>(per_shard(capacity, shards), shares));
  }

  std::size_t shard_count() const noexcept { return shards_.size(); }

  std::optional<V> get(const K& key) const {
    const auto& s = shard(key);
    std::shared_lock lock(s.mutex);
    if (const V* v = s.cache.get(key)) return *v;
    return std::nullopt;
  }

  template <class Make>
  std::pair<V, bool> get_or_insert(const K& key, Make&& make) {
    auto& s = shard(key);
    {
      std::shared_lock lock(s.mutex);
      if (const V* v = s.cache.get(key)) return {*v, false};
    }
    std::unique_lock lock(s.mutex);
    return s.cache.get_or_insert(key, std::forward<Make>(make));
  }

  bool remove(const K& key) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    return s.cache.remove(key);
  }

  // Removes the resident entry of `key` when `pred(value)` holds, under one hold of the shard's
  // lock.
  template <class Pred>
  bool remove_if(const K& key, Pred&& pred) {
    auto& s = shard(key);
    std::unique_lock lock(s.mutex);
    const V* v = s.cache.get(key);
    if (v == nullptr || !pred(*v)) return false;
    return s.cache.remove(key);
  }

  // Resident entries of every shard, each shard under its shared lock in turn.
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s->mutex);
      n += s->cache.size();
    }
    return n;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s->mutex);
      s->cache.for_each(f);
    }
  }

  // Gives each shard ceil(capacity / shards), one shard at a time.
  void set_capacity(std::size_t capacity) {
    const auto each = per_shard(capacity, shards_.size());
    for (auto& s : shards_) {
      std::unique_lock lock(s->mutex);
      s->cache.set_capacity(each);
    }
  }

 private:
  struct Shard {
    Shard(std::size_t capacity, ClockProShares shares) : cache(capacity, shares) {}
    mutable std::shared_mutex mutex;
    ClockProShard<K, V, Hash> cache;
  };

  static std::size_t per_shard(std::size_t capacity, std::size_t shards) {
    // A sum that would overflow counts as the largest size.
    if (capacity > SIZE_MAX - (shards - 1)) return SIZE_MAX / shards;
    return (capacity + shards - 1) / shards;
  }

  Shard& shard(const K& key) const {
    std::uint64_t x = static_cast<std::uint64_t>(Hash{}(key)) ^ seed_;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return *shards_[x % shards_.size()];
  }

  std::uint64_t seed_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace zelto::utils::cache
