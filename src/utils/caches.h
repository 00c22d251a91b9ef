#pragma once
// Two small memoising caches behind one interface.
//
//  - cache::resizable::Cache: bounded; evicts in insertion order (first in, first out: reading
//    an entry does not make it younger). Capacity 0 disables it: every request computes.
//  - cache::single::Cache: remembers only the last key and its value.
//
// Callers ask for the value of a key and pass the computation to run on a miss. The
// computation returns std::expected<V, E>; a failure is handed back unchanged and leaves the
// cache as it was.
//
//   auto doc = cache.query(key, [&](const Key& k) { return decode(k); }, [&] { ++hits; });
//   if (!doc) return std::unexpected(doc.error());
//   use(**doc);
//
// A returned `Cached<V>` refers into the cache when the value is stored: it is valid until the
// cache is next changed. The caches take no locks; the owner serialises access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/circular_buffer.hpp>
#include <boost/container_hash/hash.hpp>

namespace zelto::utils::cache {

// A value from a cache: a reference to the stored value, or the value itself when the cache
// stores nothing.
template <class V>
class Cached {
 public:
  static Cached stored(V& value) noexcept { return Cached(std::in_place_index<0>, &value); }
  static Cached owned(V value) { return Cached(std::in_place_index<1>, std::move(value)); }

  [[nodiscard]] bool is_stored() const noexcept { return state_.index() == 0; }
  [[nodiscard]] V& operator*() noexcept {
    return is_stored() ? *std::get<0>(state_) : std::get<1>(state_);
  }
  [[nodiscard]] const V& operator*() const noexcept {
    return is_stored() ? *std::get<0>(state_) : std::get<1>(state_);
  }
  [[nodiscard]] V* operator->() noexcept { return &**this; }
  [[nodiscard]] const V* operator->() const noexcept { return &**this; }

 private:
  template <std::size_t I, class A>
  Cached(std::in_place_index_t<I> i, A&& a) : state_(i, std::forward<A>(a)) {}
  std::variant<V*, V> state_;
};

// The result of `entry`: the stored value (occupied), or the key with the means of storing a
// value for it (vacant), or only the key when the cache stores nothing (disabled).
template <class Key, class V, class Inserter>
class CacheEntry {
 public:
  struct Occupied {
    V* value;
  };
  struct Vacant {
    Key key;
    Inserter inserter;
  };
  struct Disabled {
    Key key;
  };

  explicit CacheEntry(Occupied o) : state_(std::move(o)) {}
  explicit CacheEntry(Vacant v) : state_(std::move(v)) {}
  explicit CacheEntry(Disabled d) : state_(std::move(d)) {}

  [[nodiscard]] bool is_occupied() const noexcept { return state_.index() == 0; }
  [[nodiscard]] bool is_vacant() const noexcept { return state_.index() == 1; }
  [[nodiscard]] bool is_disabled() const noexcept { return state_.index() == 2; }

  // The stored value, or the computation's result stored first (vacant) or handed back as is
  // (disabled). A failing computation leaves the cache untouched.
  template <class F>
  auto or_try_compute(F&& compute) && {
    using R = std::invoke_result_t<F, const Key&>;
    using E = typename R::error_type;
    using Out = std::expected<Cached<V>, E>;
    if (auto* o = std::get_if<Occupied>(&state_)) return Out(Cached<V>::stored(*o->value));
    const Key& key = is_vacant() ? std::get<Vacant>(state_).key : std::get<Disabled>(state_).key;
    R computed = std::invoke(std::forward<F>(compute), key);
    if (!computed) return Out(std::unexpect, std::move(computed).error());
    if (auto* v = std::get_if<Vacant>(&state_)) {
      return Out(v->inserter.insert(std::move(v->key), std::move(*computed)));
    }
    return Out(Cached<V>::owned(std::move(*computed)));
  }

 private:
  std::variant<Occupied, Vacant, Disabled> state_;
};

// The shared interface: `query` built on each cache's `entry`. The hit action runs when the
// value was found (callers count hits there, misses inside the computation).
template <class Derived>
class CacheTrait {
 public:
  template <class Q, class F, class H>
  auto query(Q&& key, F&& compute, H&& on_hit) {
    auto entry = static_cast<Derived&>(*this).entry(std::forward<Q>(key));
    if (entry.is_occupied()) std::invoke(std::forward<H>(on_hit));
    return std::move(entry).or_try_compute(std::forward<F>(compute));
  }

  template <class Q, class F>
  auto query(Q&& key, F&& compute) {
    return query(std::forward<Q>(key), std::forward<F>(compute), [] {});
  }
};

// A fast hash of the key mixed with a per-cache seed.
template <class K>
struct SeededHash {
  std::size_t seed = 0;
  std::size_t operator()(const K& key) const {
    std::size_t h = seed;
    boost::hash_combine(h, key);
    return h;
  }
};

namespace resizable {

template <class K, class V, class Hash, class Eq>
class Cache;

// Stores a value for a vacant key: with room to spare, or by first evicting the oldest entry.
template <class K, class V, class Hash, class Eq>
class CappedInserter {
 public:
  enum class Form { kRoom, kFull };
  CappedInserter(Cache<K, V, Hash, Eq>* cache, Form form) : cache_(cache), form_(form) {}
  [[nodiscard]] Form form() const noexcept { return form_; }
  Cached<V> insert(K key, V value);

 private:
  Cache<K, V, Hash, Eq>* cache_;
  Form form_;
};

// A bounded cache evicting in insertion order. Its table and key queue are sized for the
// capacity at creation, so filling it does not reallocate; one insertion evicts at most one
// entry. The capacity is fixed for the cache's life.
template <class K, class V, class Hash = SeededHash<K>, class Eq = std::equal_to<K>>
class Cache : public CacheTrait<Cache<K, V, Hash, Eq>> {
 public:
  using Entry = CacheEntry<K, V, CappedInserter<K, V, Hash, Eq>>;

  Cache(std::size_t capacity, std::size_t seed)
    requires std::is_same_v<Hash, SeededHash<K>>
      : Cache(capacity, Hash{seed}) {}

  Cache(std::size_t capacity, Hash hash)
      : queue_(capacity), map_(0, std::move(hash)), capacity_(capacity) {
    map_.reserve(capacity);
  }

  Entry entry(K key) {
    using I = CappedInserter<K, V, Hash, Eq>;
    if (capacity_ == 0) return Entry(typename Entry::Disabled{std::move(key)});
    if (auto it = map_.find(key); it != map_.end()) {
      return Entry(typename Entry::Occupied{&it->second});
    }
    const auto form = map_.size() < capacity_ ? I::Form::kRoom : I::Form::kFull;
    return Entry(typename Entry::Vacant{std::move(key), I(this, form)});
  }

  [[nodiscard]] bool contains(const K& key) const { return map_.contains(key); }
  [[nodiscard]] std::size_t size() const noexcept { return map_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Keys from the oldest to the youngest (the eviction order).
  [[nodiscard]] const boost::circular_buffer<K>& keys() const noexcept { return queue_; }

 private:
  friend class CappedInserter<K, V, Hash, Eq>;
  boost::circular_buffer<K> queue_;
  std::unordered_map<K, V, Hash, Eq> map_;
  std::size_t capacity_;
};

template <class K, class V, class Hash, class Eq>
Cached<V> CappedInserter<K, V, Hash, Eq>::insert(K key, V value) {
  auto& c = *cache_;
  if (form_ == Form::kFull) {
    c.map_.erase(c.queue_.front());
    c.queue_.pop_front();
  }
  c.queue_.push_back(key);
  auto [it, inserted] = c.map_.emplace(std::move(key), std::move(value));
  return Cached<V>::stored(it->second);
}

}  // namespace resizable

// Equality between a tuple of references and an owned tuple of the same element types, so a
// cache keyed by an owned tuple is searched with borrowed parts. Stops at the first element
// that differs.
template <class... Ts>
[[nodiscard]] bool tuple_ref_eq(const std::tuple<const Ts&...>& refs, const std::tuple<Ts...>& owned) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::get<I>(refs) == std::get<I>(owned)) && ...);
  }(std::index_sequence_for<Ts...>{});
}

namespace single {

namespace detail {
template <class Q, class K>
bool key_matches(const Q& query, const K& stored) {
  return query == stored;
}
template <class... Ts>
bool key_matches(const std::tuple<const Ts&...>& query, const std::tuple<Ts...>& stored) {
  return tuple_ref_eq(query, stored);
}
}  // namespace detail

template <class K, class V>
class Cache;

template <class K, class V>
class Inserter {
 public:
  explicit Inserter(Cache<K, V>* cache) : cache_(cache) {}
  template <class Q>
  Cached<V> insert(Q key, V value);

 private:
  Cache<K, V>* cache_;
};

// Remembers the last key and its value. Lookups compare borrowed parts (a tuple of references
// for a tuple key); the owned key is built only when a computed value is stored.
template <class K, class V>
class Cache : public CacheTrait<Cache<K, V>> {
 public:
  Cache() = default;

  template <class Q>
  CacheEntry<Q, V, Inserter<K, V>> entry(Q key) {
    using Entry = CacheEntry<Q, V, Inserter<K, V>>;
    if (slot_ && detail::key_matches(key, slot_->first)) {
      return Entry(typename Entry::Occupied{&slot_->second});
    }
    return Entry(typename Entry::Vacant{std::move(key), Inserter<K, V>(this)});
  }

  [[nodiscard]] const K* key() const noexcept { return slot_ ? &slot_->first : nullptr; }

 private:
  friend class Inserter<K, V>;
  std::optional<std::pair<K, V>> slot_;
};

template <class K, class V>
template <class Q>
Cached<V> Inserter<K, V>::insert(Q key, V value) {
  auto& slot = cache_->slot_;
  slot.reset();
  slot.emplace(K(std::move(key)), std::move(value));
  return Cached<V>::stored(slot->second);
}

}  // namespace single
}  // namespace zelto::utils::cache
