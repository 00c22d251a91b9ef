// Compiled mutators: the changes an INSERT or UPDATE makes to one map of a document, and
// their stable hash.
//
// Stable hash. Documents built from default data take an actor id derived from this hash, so
// every peer must feed exactly these bytes; never change them. Integers are 8 bytes
// little-endian ("u64" below); values use the stable stream of types/value_hash.h.
//   MapMutators    for each entry in ascending key order: key bytes, FF, the Mutator;
//                  then the entry count (u64). An empty MapMutators is u64 0 alone.
//   Mutator        its variant number (u64, 0..6), then:
//     SetValue            the value's stable stream
//     IncrementCounter    the float's bits (u64), every NaN as 0x7FF8000000000000, ±0 as 0
//     SetAttachment       the id bytes, the id length (u64), the attachment length (u64), then
//                         01 and the metadata, or 00 when there is none. Metadata: for each
//                         entry in ascending key order key bytes, FF, value bytes, FF; then
//                         the entry count (u64)
//     MapUpdate           the nested MapMutators (with its own trailing count)
//     RemoveField         the RemoveTarget
//     StCounterSet / StCounterIncrement   the integer (u64, two's complement)
//   RemoveTarget   Typed: 01 then the CrdtType number (u64); Untyped: 00; Other: 02.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/attachment_handle.h"
#include "types/value/value.h"
#include "types/value/value_hash.h"

namespace zelto::zql_shared {

// What a removal removes. Compact codes: 0..5 a typed removal of that CrdtType; 6 Untyped (no
// type given: the key's latest variant); 7 Other (every live variant of the key).
class RemoveTarget {
 public:
  // Variant order matters (ordering).
  enum class Kind : std::uint8_t { Typed = 0, Untyped = 1, Other = 2 };

  static RemoveTarget typed(types::CrdtType t) { return RemoveTarget(Kind::Typed, t); }
  static RemoveTarget untyped() { return RemoveTarget(Kind::Untyped, types::CrdtType::Map); }
  static RemoveTarget other() { return RemoveTarget(Kind::Other, types::CrdtType::Map); }
  // Nothing for a code above 7.
  static std::optional<RemoveTarget> from_code(std::uint8_t code);

  Kind kind() const noexcept { return kind_; }
  // The removed type of a Typed removal; nothing otherwise.
  std::optional<types::CrdtType> crdt_type() const noexcept {
    return kind_ == Kind::Typed ? std::optional(type_) : std::nullopt;
  }
  std::uint8_t code() const noexcept;

  friend bool operator==(const RemoveTarget& a, const RemoveTarget& b) noexcept { return a.code() == b.code(); }

 private:
  RemoveTarget(Kind k, types::CrdtType t) : kind_(k), type_(t) {}
  Kind kind_;
  types::CrdtType type_;
};

// A map from field names, iterated in ascending byte order of names, held as one sorted vector.
// Mutators are built once, mostly in key order (an object's fields come sorted), read through
// once and dropped: a vector makes the common append one move and the whole map one block to
// free, where a tree pays a node per field. Unlike a tree, an insert or erase moves the entries
// after it, so references into the map do not survive a change to it.
//
// An entry is a plain pair of members rather than a std::pair: a std::pair of a name and a type
// that holds a FieldMap of itself cannot be instantiated by every compiler.
template <class V>
struct FieldEntry {
  std::string first;
  V second;
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

template <class V>
class FieldMap {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = FieldEntry<V>;
  using size_type = std::size_t;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  // An entry taken out of the map, to be put back (perhaps under another name).
  class node_type {
   public:
    node_type() = default;
    bool empty() const noexcept { return !entry_; }
    explicit operator bool() const noexcept { return entry_.has_value(); }
    std::string& key() { return entry_->first; }
    V& mapped() { return entry_->second; }

   private:
    friend class FieldMap;
    explicit node_type(value_type&& e) : entry_(std::move(e)) {}
    std::optional<value_type> entry_;
  };

  FieldMap() = default;
  // Like a tree's: of equal names the first given is kept.
  FieldMap(std::initializer_list<value_type> init) {
    entries_.reserve(init.size());
    for (const auto& e : init) emplace(e.first, e.second);
  }

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

  size_type size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  iterator lower_bound(std::string_view key) { return begin() + lower_index(key); }
  const_iterator lower_bound(std::string_view key) const { return begin() + lower_index(key); }
  iterator find(std::string_view key) {
    auto it = lower_bound(key);
    return it != end() && std::string_view(it->first) == key ? it : end();
  }
  const_iterator find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != end() && std::string_view(it->first) == key ? it : end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FieldMap::at");
    return it->second;
  }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("FieldMap::at");
    return it->second;
  }
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Constructs the value only when the name is new, as a tree's emplace and try_emplace do. The
  // value is made in its entry, not made aside and moved in: a mutator holding a value moves
  // through a visit of each variant it nests.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view name(key);
    if (entries_.empty() || std::string_view(entries_.back().first) < name) {
      entries_.emplace_back(std::string(std::forward<K>(key)), InPlace<Args...>{{std::forward<Args>(args)...}});
      return {end() - 1, true};
    }
    auto it = lower_bound(name);
    if (std::string_view(it->first) == name) return {it, false};
    it = entries_.emplace(it, std::string(std::forward<K>(key)), InPlace<Args...>{{std::forward<Args>(args)...}});
    return {it, true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> insert(value_type entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }
  // Puts a taken-out entry back unless its name is held; an empty one is ignored.
  std::pair<iterator, bool> insert(node_type&& node) {
    if (!node.entry_) return {end(), false};
    auto r = try_emplace(std::move(node.entry_->first), std::move(node.entry_->second));
    node.entry_.reset();
    return r;
  }
  template <class K, class M>
  std::pair<iterator, bool> insert_or_assign(K&& key, M&& value) {
    auto r = try_emplace(std::forward<K>(key), std::forward<M>(value));
    if (!r.second) r.first->second = std::forward<M>(value);
    return r;
  }

  iterator erase(const_iterator pos) { return entries_.erase(pos); }
  iterator erase(iterator pos) { return entries_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return entries_.erase(first, last); }
  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
  }
  node_type extract(std::string_view key) {
    auto it = find(key);
    if (it == end()) return node_type();
    node_type node(std::move(*it));
    entries_.erase(it);
    return node;
  }

  friend bool operator==(const FieldMap& a, const FieldMap& b) { return a.entries_ == b.entries_; }

 private:
  // The arguments of a value, made into it where the entry that converts it is made.
  template <class... Args>
  struct InPlace {
    std::tuple<Args&&...> args;
    operator V() && { return std::make_from_tuple<V>(std::move(args)); }
  };

  size_type lower_index(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
    return static_cast<size_type>(it - entries_.begin());
  }

  std::vector<value_type> entries_;
};

struct Mutator;
// The mutators of one map, field name -> mutator, iterated in ascending byte order of names.
using MapMutators = FieldMap<Mutator>;

namespace mutators {
struct SetValue {
  types::Value value;
  friend bool operator==(const SetValue&, const SetValue&) = default;
};
struct IncrementCounter {  // positive-negative counter
  double amount = 0;
  friend bool operator==(const IncrementCounter&, const IncrementCounter&) = default;
};
struct SetAttachment {
  types::AttachmentHandle handle;
  friend bool operator==(const SetAttachment&, const SetAttachment&) = default;
};
struct MapUpdate {
  MapMutators fields;
  friend bool operator==(const MapUpdate& a, const MapUpdate& b);  // below, once Mutator is complete
};
struct RemoveField {
  RemoveTarget target;
  friend bool operator==(const RemoveField&, const RemoveField&) = default;
};
struct StCounterSet {  // settable counter: the operation that sets
  std::int64_t value = 0;
  friend bool operator==(const StCounterSet&, const StCounterSet&) = default;
};
struct StCounterIncrement {  // settable counter: the operation that increments
  std::int64_t value = 0;
  friend bool operator==(const StCounterIncrement&, const StCounterIncrement&) = default;
};
}  // namespace mutators

// One compiled mutator. Alternative order is the variant number (it is hashed).
struct Mutator {
  std::variant<mutators::SetValue, mutators::IncrementCounter, mutators::SetAttachment, mutators::MapUpdate,
               mutators::RemoveField, mutators::StCounterSet, mutators::StCounterIncrement>
      v;

  friend bool operator==(const Mutator&, const Mutator&) = default;
};

namespace mutators {
using Mutator = zql_shared::Mutator;
inline bool operator==(const MapUpdate& a, const MapUpdate& b) { return a.fields == b.fields; }
}  // namespace mutators

// ---- Stable hash (layout in the header comment) ----------------------------------------------

template <types::StreamingHasher H>
void stable_hash_generic(const RemoveTarget& t, H& h) {
  switch (t.kind()) {
    case RemoveTarget::Kind::Typed: {
      static constexpr std::uint8_t kTyped = 1;
      types::detail::stable_bytes(h, &kTyped, 1);
      types::detail::stable_u64(h, static_cast<std::uint64_t>(*t.crdt_type()));
      return;
    }
    case RemoveTarget::Kind::Untyped: {
      static constexpr std::uint8_t kUntyped = 0;
      types::detail::stable_bytes(h, &kUntyped, 1);
      return;
    }
    case RemoveTarget::Kind::Other: {
      static constexpr std::uint8_t kOther = 2;
      types::detail::stable_bytes(h, &kOther, 1);
      return;
    }
  }
}

template <types::StreamingHasher H>
void stable_hash_generic(const MapMutators& m, H& h);

template <types::StreamingHasher H>
void stable_hash_generic(const Mutator& m, H& h) {
  static constexpr std::uint8_t kFF = 0xFF;
  types::detail::stable_u64(h, m.v.index());
  std::visit(
      [&h](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, mutators::SetValue>) {
          types::stable_hash_generic(x.value, h);
        } else if constexpr (std::is_same_v<T, mutators::IncrementCounter>) {
          types::detail::stable_u64(h, types::detail::canonical_f64_bits(x.amount));
        } else if constexpr (std::is_same_v<T, mutators::SetAttachment>) {
          const auto& a = x.handle;
          types::detail::stable_bytes(h, a.id.data(), a.id.size());
          types::detail::stable_u64(h, a.id.size());
          types::detail::stable_u64(h, a.len);
          const std::uint8_t present = a.metadata ? 1 : 0;
          types::detail::stable_bytes(h, &present, 1);
          if (a.metadata) {
            for (const auto& [k, val] : *a.metadata) {
              types::detail::stable_bytes(h, k.data(), k.size());
              types::detail::stable_bytes(h, &kFF, 1);
              types::detail::stable_bytes(h, val.data(), val.size());
              types::detail::stable_bytes(h, &kFF, 1);
            }
            types::detail::stable_u64(h, a.metadata->size());
          }
        } else if constexpr (std::is_same_v<T, mutators::MapUpdate>) {
          stable_hash_generic(x.fields, h);
        } else if constexpr (std::is_same_v<T, mutators::RemoveField>) {
          stable_hash_generic(x.target, h);
        } else {
          static_assert(std::is_same_v<T, mutators::StCounterSet> || std::is_same_v<T, mutators::StCounterIncrement>);
          types::detail::stable_u64(h, static_cast<std::uint64_t>(x.value));
        }
      },
      m.v);
}

template <types::StreamingHasher H>
void stable_hash_generic(const MapMutators& m, H& h) {
  static constexpr std::uint8_t kFF = 0xFF;
  for (const auto& [k, mut] : m) {
    types::detail::stable_bytes(h, k.data(), k.size());
    types::detail::stable_bytes(h, &kFF, 1);
    stable_hash_generic(mut, h);
  }
  types::detail::stable_u64(h, m.size());
}

// The stream itself, collected (tests and diagnostics).
std::vector<std::uint8_t> stable_hash_stream(const MapMutators& m);
// XXH3-64 (seed 0, default secret) of the stream: the content digest of default data.
std::uint64_t stable_hash_xxh3_64(const MapMutators& m);

}  // namespace zelto::zql_shared
