#pragma once
// A hash map and a hash set shared by many tasks and threads, split into buckets that each have an
// asynchronous read-write lock of their own: work on different buckets never waits, and work on
// one bucket waits only for that bucket's holders.
//
//   runtime::ConcurrentHashMap<std::uint64_t, std::shared_ptr<Service>> services;
//   services.insert_or_assign(6, service);
//   std::optional<std::shared_ptr<Service>> found = services.get(6);
//
// The lookups, insertions and removals are synchronous: each takes its bucket's lock at once when
// it is free and otherwise parks the thread until it is (the lock's blocking forms, with their
// rules: never on a current-thread runtime's thread, never while the thread holds the same
// bucket). A bucket is held only for the map operation itself, except by `lock_bucket`, whose
// guard keeps the bucket locked exclusively across the caller's waits: that is how a task walks
// the entries (the shutdown of the map's values, in shutdown/runtime.h) while other buckets stay
// free.
//
// A value replaced or removed is handed back, so that it is destroyed after the bucket's lock is
// released and its destructor cannot wait for the bucket it was in.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::runtime {

namespace detail {

// The buckets of a concurrent map or set, each behind its own lock; `Table` is the bucket's
// own standard container.
template <class Key, class Table, class Hash>
class Buckets {
 public:
  static constexpr std::size_t kDefaultCount = 16;

  explicit Buckets(std::size_t count) : count_(count == 0 ? 1 : count), buckets_(new RwLock<Table>[count_]) {}

  std::size_t count() const noexcept { return count_; }
  // The bucket a key belongs to. The standard hashes of integers are the integers themselves, so
  // the hash is mixed before it picks a bucket.
  std::size_t index_of(const Key& key) const noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>((h ^ (h >> 32)) % count_);
  }
  RwLock<Table>& at(std::size_t index) const noexcept { return buckets_[index]; }
  RwLock<Table>& of(const Key& key) const noexcept { return buckets_[index_of(key)]; }

 private:
  std::size_t count_;
  // Locking is the buckets' own synchronisation, not a change of the map: the locks are reached
  // from const operations.
  std::unique_ptr<RwLock<Table>[]> buckets_;
};

}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentHashMap {
 public:
  using Bucket = std::unordered_map<K, V, Hash, Eq>;
  static constexpr std::size_t kDefaultBuckets = detail::Buckets<K, Bucket, Hash>::kDefaultCount;

  // One bucket locked exclusively, seen read-only; the lock is released when it is destroyed.
  class LockedBucket {
   public:
    const Bucket& operator*() const noexcept { return *guard_; }
    const Bucket* operator->() const noexcept { return &*guard_; }

   private:
    friend class ConcurrentHashMap;
    explicit LockedBucket(typename RwLock<Bucket>::WriteGuard guard) : guard_(std::move(guard)) {}
    typename RwLock<Bucket>::WriteGuard guard_;
  };

  explicit ConcurrentHashMap(std::size_t buckets = kDefaultBuckets) : buckets_(buckets) {}
  ConcurrentHashMap(const ConcurrentHashMap&) = delete;
  ConcurrentHashMap& operator=(const ConcurrentHashMap&) = delete;

  // Stores `value` under `key`; the value it replaced, if any.
  std::optional<V> insert_or_assign(K key, V value) {
    std::optional<V> previous;
    auto bucket = buckets_.of(key).blocking_write();
    auto [it, inserted] = bucket->try_emplace(std::move(key), std::move(value));
    if (!inserted) previous.emplace(std::exchange(it->second, std::move(value)));
    return previous;
  }

  // A copy of the value under `key`.
  std::optional<V> get(const K& key) const {
    auto bucket = buckets_.of(key).blocking_read();
    auto it = bucket->find(key);
    if (it == bucket->end()) return std::nullopt;
    return it->second;
  }

  // Takes the value under `key` out of the map.
  std::optional<V> remove(const K& key) {
    std::optional<V> removed;
    auto bucket = buckets_.of(key).blocking_write();
    auto it = bucket->find(key);
    if (it == bucket->end()) return removed;
    removed.emplace(std::move(it->second));
    bucket->erase(it);
    return removed;
  }

  // The entries, bucket by bucket; under concurrent changes, what each bucket held when visited.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < buckets_.count(); ++i) n += buckets_.at(i).blocking_read()->size();
    return n;
  }

  std::size_t bucket_count() const noexcept { return buckets_.count(); }
  std::size_t bucket_of(const K& key) const noexcept { return buckets_.index_of(key); }
  // Waits for bucket `index` (below bucket_count()) and holds it exclusively until the guard is
  // destroyed, also while its holder waits for something else.
  Task<LockedBucket> lock_bucket(std::size_t index) const {
    co_return LockedBucket(co_await buckets_.at(index).write());
  }

 private:
  detail::Buckets<K, Bucket, Hash> buckets_;
};

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ConcurrentHashSet {
 public:
  using Bucket = std::unordered_set<K, Hash, Eq>;
  static constexpr std::size_t kDefaultBuckets = detail::Buckets<K, Bucket, Hash>::kDefaultCount;

  explicit ConcurrentHashSet(std::size_t buckets = kDefaultBuckets) : buckets_(buckets) {}
  ConcurrentHashSet(const ConcurrentHashSet&) = delete;
  ConcurrentHashSet& operator=(const ConcurrentHashSet&) = delete;

  // Whether `key` was new.
  bool insert(K key) {
    auto bucket = buckets_.of(key).blocking_write();
    return bucket->insert(std::move(key)).second;
  }
  bool contains(const K& key) const {
    auto bucket = buckets_.of(key).blocking_read();
    return bucket->contains(key);
  }
  // Whether `key` was there.
  bool remove(const K& key) {
    auto bucket = buckets_.of(key).blocking_write();
    return bucket->erase(key) != 0;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < buckets_.count(); ++i) n += buckets_.at(i).blocking_read()->size();
    return n;
  }

 private:
  detail::Buckets<K, Bucket, Hash> buckets_;
};

}  // namespace zelto::runtime
