// The Heckel diff: how a new sequence differs from an old one, as steps a list view can replay.
//
// Each element is seen through a key (which old and new elements are the same element) and a
// 64-bit content hash (whether that element changed). Every key present on both sides anchors a
// pair; a key repeated on one side is paired in order with its occurrences on the other, and the
// surplus stays unpaired. Linear in the two lengths on average: one table lookup per element.
//
// The steps come as: every Delete by ascending old position, then, by ascending new position,
// an Insert, or an Update (content hash changed) followed by a Move (the element is not where
// the deletions and insertions before it put it).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hashio/siphash13.h"

namespace zelto::heckel {

struct DiffStep {
  enum class Kind : std::uint8_t { Insert, Delete, Move, Update };
  Kind kind;
  std::uint64_t old_pos = 0;  // Delete, Move
  std::uint64_t new_pos = 0;  // Insert, Move, Update

  static constexpr DiffStep insert(std::uint64_t new_pos) noexcept { return {Kind::Insert, 0, new_pos}; }
  static constexpr DiffStep remove(std::uint64_t old_pos) noexcept { return {Kind::Delete, old_pos, 0}; }
  static constexpr DiffStep move(std::uint64_t old_pos, std::uint64_t new_pos) noexcept {
    return {Kind::Move, old_pos, new_pos};
  }
  static constexpr DiffStep update(std::uint64_t new_pos) noexcept { return {Kind::Update, 0, new_pos}; }

  friend bool operator==(const DiffStep&, const DiffStep&) = default;
};

// "Insert(2)", "Delete(0)", "Move(1, 3)", "Update(4)".
std::ostream& operator<<(std::ostream& os, const DiffStep& step);

namespace detail {

inline constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

// A key table entry: the old positions of one key, as a queue threaded through `next_old`.
struct Entry {
  std::uint64_t head = kNone;
  std::uint64_t tail = kNone;
};

// Steps 4 and 5 of the diff, once every position is paired or not.
std::vector<DiffStep> steps_from_pairs(std::span<const std::uint64_t> old_partner,
                                       std::span<const std::uint64_t> new_partner,
                                       std::span<const std::uint64_t> old_hashes,
                                       std::span<const std::uint64_t> new_hashes);

// Keys returned by reference are looked up through a pointer, so the table copies no key.
template <class K, class Hash, class Eq>
struct PtrHash {
  Hash hash;
  std::size_t operator()(const K* k) const { return hash(*k); }
};
template <class K, class Hash, class Eq>
struct PtrEq {
  Eq eq;
  bool operator()(const K* a, const K* b) const { return eq(*a, *b); }
};

}  // namespace detail

// The steps that turn `old_items` into `new_items`. `key(item)` gives the element's key (a value
// or a reference that stays valid for the call), `content_hash(item)` its 64-bit content hash.
// KeyHash and KeyEq must agree: equal keys hash alike.
template <class KeyHash = void, class KeyEq = std::equal_to<>, class Item, class KeyFn, class HashFn>
std::vector<DiffStep> diff_(std::span<const Item> old_items, std::span<const Item> new_items, KeyFn&& key,
                            HashFn&& content_hash) {
  using KeyResult = std::invoke_result_t<KeyFn&, const Item&>;
  using K = std::remove_cvref_t<KeyResult>;
  using H = std::conditional_t<std::is_void_v<KeyHash>, std::hash<K>, KeyHash>;
  constexpr bool by_ref = std::is_lvalue_reference_v<KeyResult>;
  using TableKey = std::conditional_t<by_ref, const K*, K>;
  using TableHash = std::conditional_t<by_ref, detail::PtrHash<K, H, KeyEq>, H>;
  using TableEq = std::conditional_t<by_ref, detail::PtrEq<K, H, KeyEq>, KeyEq>;

  const std::size_t m = old_items.size();
  const std::size_t k = new_items.size();
  std::vector<detail::Entry> entries;
  entries.reserve(k);
  std::unordered_map<TableKey, std::size_t, TableHash, TableEq> table(k);
  auto entry_of = [&](const Item& item) -> std::size_t {
    decltype(auto) kk = key(item);
    TableKey tk = [&]() -> TableKey {
      if constexpr (by_ref) {
        return &kk;
      } else {
        return std::move(kk);
      }
    }();
    auto [it, fresh] = table.try_emplace(std::move(tk), entries.size());
    if (fresh) entries.emplace_back();
    return it->second;
  };

  // New elements first: their entries, and for each the entry it will draw its partner from.
  std::vector<std::size_t> new_entry(k);
  std::vector<std::uint64_t> new_hashes(k);
  for (std::size_t i = 0; i < k; ++i) {
    new_entry[i] = entry_of(new_items[i]);
    new_hashes[i] = content_hash(new_items[i]);
  }
  // Old elements queue up under their keys in ascending order.
  std::vector<std::uint64_t> next_old(m, detail::kNone);
  std::vector<std::uint64_t> old_hashes(m);
  for (std::size_t j = 0; j < m; ++j) {
    auto& e = entries[entry_of(old_items[j])];
    if (e.tail == detail::kNone) {
      e.head = j;
    } else {
      next_old[e.tail] = j;
    }
    e.tail = j;
    old_hashes[j] = content_hash(old_items[j]);
  }
  // Pairing: the n-th new occurrence of a key takes the n-th old one.
  std::vector<std::uint64_t> old_partner(m, detail::kNone);
  std::vector<std::uint64_t> new_partner(k, detail::kNone);
  for (std::size_t i = 0; i < k; ++i) {
    auto& e = entries[new_entry[i]];
    if (e.head == detail::kNone) continue;
    const std::uint64_t p = e.head;
    e.head = next_old[p];
    if (e.head == detail::kNone) e.tail = detail::kNone;
    old_partner[p] = i;
    new_partner[i] = p;
  }
  return detail::steps_from_pairs(old_partner, new_partner, old_hashes, new_hashes);
}

// The content hash of a stored document: SipHash-1-3 under a zero key over the length of the
// id's encoded bytes (u64 little-endian), those bytes, then each summary entry in its order as
// the actor's bytes and the counter (u64 little-endian). It depends on the id and the summary
// only, and is the same in every process. `summary` iterates pairs of (actor, counter) whose
// actor gives its bytes with as_ref().
template <class Summary>
std::uint64_t content_hash(std::span<const std::uint8_t> id_bytes, const Summary& summary) {
  hashio::SipHasher13 h;
  auto u64 = [&](std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.update(std::span<const std::uint8_t>(b, 8));
  };
  u64(id_bytes.size());
  h.update(id_bytes);
  for (const auto& [actor, counter] : summary) {
    h.update(std::span<const std::uint8_t>(actor.as_ref()));
    u64(static_cast<std::uint64_t>(counter));
  }
  return h.finish();
}

}  // namespace zelto::heckel
