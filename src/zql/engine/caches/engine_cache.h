// The keyed concurrent map under the engine's request bookkeeping (the active requests and the
// request history), with an entry count that is read without touching the map, insert-if-absent,
// and a cursor that walks every entry asynchronously.
//
// The map is an array of buckets, each behind its own asynchronous reader-writer lock: lookups
// take a bucket's shared lock, inserts and removals its exclusive lock, so work on different
// buckets never contends. A cursor keeps the exclusive lock of the bucket it stands in between
// two steps, also while its caller awaits something else; operations on that one bucket wait for
// it to move on or be dropped, every other bucket stays free.
//
// A bucket's index is the top bits of the key's hash, so doubling the array splits bucket i into
// 2i and 2i + 1 and the walk order (bucket order, hence hash order) survives growth: a cursor that
// finds the array grown between two steps goes on at the same point of the hash range. Growth
// takes no lock: it puts a doubled, empty array in place, and each bucket of the old one is
// brought over (under its own exclusive lock) before either of its two new buckets is first
// locked; every insert and removal also brings over a bucket or two that nobody holds, so the
// old array empties even when some keys are never touched. A cursor standing in an old bucket
// therefore holds back only the keys of that bucket, as before the growth. Operations that reach
// a bucket emptied by growth start again on the new array. Buckets and values are shared
// pointers, so a removed value, or the memory of a replaced array, lives on while anyone still
// reads it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "hashio/siphash13.h"
#include "logging/panic.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"

namespace zelto::zql::engine::caches::cache {

template <class K, class V>
class EngineCacheAsyncIter;

template <class K, class V>
class EngineCache {
  // Keys are hashed by their bytes: only types whose equal values have equal bytes qualify.
  static_assert(std::is_trivially_copyable_v<K> && std::has_unique_object_representations_v<K>,
                "engine cache keys are small plain values (ids, sequence numbers)");

 public:
  using Value = std::shared_ptr<V>;
  using Item = std::pair<K, Value>;
  using Iter = EngineCacheAsyncIter<K, V>;

  explicit EngineCache(std::size_t capacity_hint) : state_(std::make_shared<State>(random_keys())) {
    state_->install(std::make_shared<Table>(bits_for(capacity_hint)));
  }

  // A synchronous copy sharing the values, with the same hash keys. Each bucket is read under its
  // shared lock in turn, waiting on the calling thread while a writer (or a cursor) holds it; a
  // growth under way is finished first. The count is the source's at the end, so under concurrent
  // changes it may differ from the entries copied.
  EngineCache clone() const {
    for (;;) {
      auto snap = state_->current();
      if (snap.previous) {
        for (std::size_t j = 0; j < snap.previous->size(); ++j) {
          auto guard = snap.previous->buckets[j].blocking_write();
          if (!guard->moved) state_->bring_over_locked(*guard, *snap.previous, j, snap.table);
        }
      }
      const auto& table = snap.table;
      auto copy = std::make_shared<Table>(table->bits);
      bool moved = false;
      for (std::size_t i = 0; i < table->size() && !moved; ++i) {
        auto guard = table->buckets[i].blocking_read();
        moved = guard->moved;
        // Same keys and geometry: every entry lands in the bucket of the same index.
        if (!moved) copy->buckets[i].try_write().value()->entries = guard->entries;
      }
      if (moved) continue;  // the array grew again meanwhile: copy the new one
      EngineCache out(state_->k0, state_->k1);
      out.state_->install(std::move(copy));
      out.state_->count.store(len(), std::memory_order_release);
      return out;
    }
  }

  EngineCache(EngineCache&&) noexcept = default;
  EngineCache& operator=(EngineCache&&) noexcept = default;

  runtime::Task<std::optional<Value>> get(K key) const {
    const std::uint64_t h = state_->hash(key);
    for (;;) {
      auto snap = state_->current();
      const std::size_t i = snap.table->index(h);
      if (snap.previous) co_await state_->bring_over(snap, i);
      // Most calls find the bucket free and take it without the frame of a wait.
      auto held = snap.table->buckets[i].try_read();
      if (!held) {
        auto waited = co_await snap.table->buckets[i].read();
        held.emplace(std::move(waited));
      }
      auto& guard = *held;
      if (guard->moved) continue;
      for (const auto& e : guard->entries) {
        if (e.first == key) co_return std::optional<Value>(e.second);
      }
      co_return std::nullopt;
    }
  }

  // Inserts the pair when the key is absent; a present key keeps its value and `value` is let go.
  // True when the pair went in.
  runtime::Task<bool> insert(K key, Value value) const {
    const std::uint64_t h = state_->hash(key);
    for (;;) {
      auto snap = state_->current();
      const std::size_t i = snap.table->index(h);
      if (snap.previous) co_await state_->bring_over(snap, i);
      std::uint64_t n = 0;
      {
        auto held = snap.table->buckets[i].try_write();
        if (!held) {
          auto waited = co_await snap.table->buckets[i].write();
          held.emplace(std::move(waited));
        }
        auto& guard = *held;
        if (guard->moved) continue;
        for (const auto& e : guard->entries) {
          if (e.first == key) co_return false;
        }
        guard->entries.emplace_back(key, std::move(value));
        n = state_->count.fetch_add(1, std::memory_order_acq_rel) + 1;
      }
      state_->help(snap);
      state_->maybe_grow(snap.table, n);
      co_return true;
    }
  }

  runtime::Task<std::optional<Value>> remove(K key) const {
    const std::uint64_t h = state_->hash(key);
    for (;;) {
      auto snap = state_->current();
      const std::size_t i = snap.table->index(h);
      if (snap.previous) co_await state_->bring_over(snap, i);
      std::optional<Value> out;
      {
        auto held = snap.table->buckets[i].try_write();
        if (!held) {
          auto waited = co_await snap.table->buckets[i].write();
          held.emplace(std::move(waited));
        }
        auto& guard = *held;
        if (guard->moved) continue;
        auto& entries = guard->entries;
        for (std::size_t j = 0; j < entries.size(); ++j) {
          if (entries[j].first != key) continue;
          out = std::move(entries[j].second);
          entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(j));
          state_->count.fetch_sub(1, std::memory_order_acq_rel);
          break;
        }
      }
      state_->help(snap);
      co_return out;
    }
  }

  // The entries counted by insert and remove: exact when the cache is quiet, otherwise behind by
  // the operations in flight. A size estimate, never a bound on the map.
  std::uint64_t len() const { return state_->count.load(std::memory_order_acquire); }

  // A cursor on the first entry in bucket order, holding that entry's bucket locked; over an
  // empty cache it has no position and holds nothing.
  runtime::Task<Iter> begin_async() const {
    Iter it(state_);
    co_await it.seek(0, 0);
    co_return it;
  }

  // For tests and diagnostics.
  std::pair<std::uint64_t, std::uint64_t> hash_keys() const { return {state_->k0, state_->k1}; }
  std::size_t bucket_count() const { return state_->current().table->size(); }
  // The key's bucket in the current array.
  std::size_t bucket_index(const K& key) const { return state_->current().table->index(state_->hash(key)); }
  // Whether buckets of a replaced array are still to be brought over.
  bool growing() const { return state_->current().previous != nullptr; }

 private:
  friend class EngineCacheAsyncIter<K, V>;

  // Growth doubles (or more) the array once entries outnumber twice the buckets.
  static constexpr std::size_t kMaxLoad = 2;
  static constexpr unsigned kMaxBits = 24;

  struct BucketData {
    std::vector<Item> entries;
    // Set, with the entries moved out, when the array grew; the bucket is then never used again.
    bool moved = false;
  };
  using BucketLock = runtime::RwLock<BucketData>;

  struct Table {
    explicit Table(unsigned b)
        : bits(b),
          buckets(std::make_unique<BucketLock[]>(std::size_t{1} << b)),
          emptied(std::make_unique<std::atomic<bool>[]>(std::size_t{1} << b)) {}
    std::size_t size() const { return std::size_t{1} << bits; }
    std::size_t index(std::uint64_t h) const { return bits == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bits)); }
    unsigned bits;
    std::unique_ptr<BucketLock[]> buckets;
    // Per bucket, its `moved` flag as readers may check it without the lock.
    std::unique_ptr<std::atomic<bool>[]> emptied;
    // Buckets of the array this one replaces that are still to be brought over, and where the
    // helpers' sweep over them stands.
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> sweep{0};
  };

  // The array in use and, while its buckets are being brought over, the one it replaces.
  struct Snapshot {
    std::shared_ptr<Table> table;
    std::shared_ptr<Table> previous;
  };

  struct State {
    explicit State(std::pair<std::uint64_t, std::uint64_t> keys) : k0(keys.first), k1(keys.second) {}

    std::uint64_t hash(const K& key) const {
      return hashio::SipHasher13(k0, k1)
          .update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&key), sizeof(K)))
          .finish();
    }
    Snapshot current() const {
      std::lock_guard lock(mu);
      return Snapshot{table, previous};
    }
    void install(std::shared_ptr<Table> t) {
      std::lock_guard lock(mu);
      table = std::move(t);
      previous.reset();
    }

    // Under the exclusive lock of bucket `j` of `from`: moves its entries into `to`, the array
    // that replaced `from`. Their buckets there are free: nobody locks them before this is done.
    void bring_over_locked(BucketData& old, Table& from, std::size_t j, const std::shared_ptr<Table>& to) {
      for (auto& e : old.entries) {
        auto guard = to->buckets[to->index(hash(e.first))].try_write();
        if (!guard) zelto::panic("engine cache: a bucket was locked before its entries came over");
        (*guard)->entries.push_back(std::move(e));
      }
      old.entries.clear();
      old.moved = true;
      from.emptied[j].store(true, std::memory_order_release);
      if (to->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard lock(mu);
        if (table == to) previous.reset();
      }
    }

    // Makes sure the old bucket that covers bucket `i` of the snapshot's array has come over,
    // waiting for its lock if need be (while holding no other).
    runtime::Task<void> bring_over(Snapshot snap, std::size_t i) {
      if (!snap.previous) co_return;
      Table& from = *snap.previous;
      const std::size_t j = i >> (snap.table->bits - from.bits);
      if (from.emptied[j].load(std::memory_order_acquire)) co_return;
      auto guard = co_await from.buckets[j].write();
      if (!guard->moved) bring_over_locked(*guard, from, j, snap.table);
    }

    // Brings over up to two old buckets that nobody holds, so that a growth ends even when some
    // keys are never touched again. Never waits.
    void help(const Snapshot& snap) {
      if (!snap.previous) return;
      Table& from = *snap.previous;
      for (int k = 0; k < 2; ++k) {
        const std::size_t j = snap.table->sweep.fetch_add(1, std::memory_order_relaxed) % from.size();
        if (from.emptied[j].load(std::memory_order_acquire)) continue;
        auto guard = from.buckets[j].try_write();
        if (guard && !(*guard)->moved) bring_over_locked(**guard, from, j, snap.table);
      }
    }

    // Puts a doubled array in place once entries outnumber twice the buckets, unless a growth
    // is still under way.
    void maybe_grow(const std::shared_ptr<Table>& seen, std::uint64_t n) {
      if (n <= kMaxLoad * seen->size() || seen->bits >= kMaxBits) return;
      std::lock_guard lock(mu);
      if (table != seen || previous) return;
      auto grown = std::make_shared<Table>(seen->bits + 1);
      grown->pending.store(seen->size(), std::memory_order_relaxed);
      previous = seen;
      table = std::move(grown);
    }

    const std::uint64_t k0;
    const std::uint64_t k1;
    std::atomic<std::uint64_t> count{0};
    mutable std::mutex mu;  // guards `table` and `previous`; never held across a wait
    std::shared_ptr<Table> table;
    std::shared_ptr<Table> previous;
  };

  EngineCache(std::uint64_t k0, std::uint64_t k1) : state_(std::make_shared<State>(std::pair{k0, k1})) {}

  static std::pair<std::uint64_t, std::uint64_t> random_keys() {
    thread_local std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    return {rng(), rng()};
  }
  static unsigned bits_for(std::size_t capacity_hint) {
    const std::size_t buckets = std::max<std::size_t>(1, (capacity_hint + kMaxLoad - 1) / kMaxLoad);
    return std::min<unsigned>(kMaxBits, static_cast<unsigned>(std::bit_width(buckets - 1)));
  }

  std::shared_ptr<State> state_;
};

// One walk over an EngineCache in bucket order. While it has a position it owns the exclusive
// lock of that position's bucket; dropping it releases the lock. An entry inserted into a bucket
// the walk has passed is not seen, one inserted into a later bucket is; one removed from a later
// bucket before the walk gets there is not.
template <class K, class V>
class EngineCacheAsyncIter {
  using Cache = EngineCache<K, V>;
  using Table = typename Cache::Table;
  using Guard = typename Cache::BucketLock::WriteGuard;

 public:
  // A moved-from cursor has no position.
  EngineCacheAsyncIter(EngineCacheAsyncIter&& o) noexcept
      : state_(std::move(o.state_)),
        table_(std::move(o.table_)),
        guard_(std::exchange(o.guard_, std::nullopt)),
        bucket_(o.bucket_),
        slot_(o.slot_) {}
  EngineCacheAsyncIter& operator=(EngineCacheAsyncIter&& o) noexcept {
    if (this != &o) {
      guard_.reset();
      state_ = std::move(o.state_);
      table_ = std::move(o.table_);
      guard_ = std::exchange(o.guard_, std::nullopt);
      bucket_ = o.bucket_;
      slot_ = o.slot_;
    }
    return *this;
  }

  bool has_position() const { return guard_.has_value(); }

  // The entry at the position, moving on to the next one (and to the next bucket's lock when
  // this bucket is done); nothing once the walk is over.
  runtime::Task<std::optional<typename Cache::Item>> next() {
    if (!guard_) co_return std::nullopt;
    const auto& entries = (**guard_).entries;
    typename Cache::Item item = entries[slot_];
    if (slot_ + 1 < entries.size()) {
      ++slot_;
      co_return std::optional(std::move(item));
    }
    guard_.reset();
    const std::size_t following = bucket_ + 1;
    co_await seek(table_->bits, following);
    co_return std::optional(std::move(item));
  }

 private:
  friend class EngineCache<K, V>;
  explicit EngineCacheAsyncIter(std::shared_ptr<typename Cache::State> state) : state_(std::move(state)) {}

  // Positions on the first entry of the first non-empty bucket at or after bucket `index` of an
  // array of 2^bits buckets, or on nothing when there is none. Arrays only grow, so the point
  // maps onto the current array exactly.
  runtime::Task<void> seek(unsigned bits, std::size_t index) {
    for (;;) {
      auto snap = state_->current();
      table_ = snap.table;
      std::size_t i = index << (table_->bits - bits);
      bits = table_->bits;
      for (; i < table_->size(); ++i) {
        co_await state_->bring_over(snap, i);
        auto guard = co_await table_->buckets[i].write();
        if (guard->moved) break;
        if (guard->entries.empty()) continue;
        guard_.emplace(std::move(guard));
        bucket_ = i;
        slot_ = 0;
        co_return;
      }
      if (i == table_->size()) break;
      index = i;  // the array grew under us: resume at the same point of the new one
    }
    table_.reset();
  }

  std::shared_ptr<typename Cache::State> state_;
  std::shared_ptr<Table> table_;
  std::optional<Guard> guard_;
  std::size_t bucket_ = 0;
  std::size_t slot_ = 0;
};

}  // namespace zelto::zql::engine::caches::cache
