#pragma once
// A hash map split into shards, each behind its own reader-writer lock
// (readers: updates of existing entries; writers: insertions, flushes and
// garbage collection, which hold one shard at a time).
// Values are never moved once inserted (node-based map), so a reference
// found under a shard's shared lock stays valid while that lock is held.
#include <array>
#include <cstddef>
#include <mutex>
#include <shared_mutex>

#include "metrics/rw_lock.h"
#include <unordered_map>
#include <utility>

namespace zelto::metrics::detail {

template <class K, class V, class Hash, class Eq = std::equal_to<K>, std::size_t N = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Eq>;

  // Runs `fn(V&)` under the shard's shared lock if `key` is present.
  template <class Fn>
  bool with_shared(const K& key, Fn&& fn) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(const_cast<V&>(it->second));
    return true;
  }

  // Under the shard's exclusive lock: finds `key` or inserts `make()`, then
  // runs `fn(V&)` before unlocking.
  template <class Make, class Fn>
  void with_inserted(const K& key, Make&& make, Fn&& fn) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) it = s.map.emplace(key, make()).first;
    fn(it->second);
  }

  // Each shard in turn under its exclusive lock: `fn(Map&)`.
  template <class Fn>
  void for_each_shard(Fn&& fn) {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      fn(s.map);
    }
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable RwLock mutex;
    Map map;
  };
  Shard& shard(const K& key) { return shards_[index(key)]; }
  const Shard& shard(const K& key) const { return shards_[index(key)]; }
  static std::size_t index(const K& key) {
    std::size_t h = Hash{}(key);
    return (h ^ (h >> 29)) % N;
  }
  std::array<Shard, N> shards_;
};

}  // namespace zelto::metrics::detail
