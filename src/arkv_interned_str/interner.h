// Interners used while writing archives: the first copy of a repeated small value (an actor
// id, a dot, a map or object key) is written into the archive and its position remembered in
// a fixed-size table; later equal values refer to that copy instead of being written again.
// Readers need nothing special: an interned value is an ordinary referenced value.
//
// The archive's bytes never depend on the hash seeds: whether a value is found depends only on
// whether an equal value was remembered earlier in the same write, and whether it is
// remembered depends only on counts and arena room. Tables live inside the interner (no
// allocation), are used by one thread for one archive write at a time, and stop remembering when
// full (later values are then written in full each time; the archive stays correct). A writer of
// many archives resets them between writes, which costs what the last write remembered.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/core.h"

namespace zelto::arkv_interned_str {

// A fresh 64-bit seed from the calling thread's generator (seeded once from the OS).
std::uint64_t random_seed();

// Seeded 64-bit hash of a byte string.
std::uint64_t hash_bytes(const void* data, std::size_t len, std::uint64_t seed) noexcept;

// An id of up to 31 bytes held inline in 32 bytes, the length in byte 31 and zeros after the
// id: the key form of actor ids.
struct InlineId {
  static constexpr std::size_t kMaxLen = 31;
  std::array<std::uint8_t, 32> raw{};

  // Aborts for ids of 32 bytes or more: callers hold ids that are shorter by construction.
  static InlineId from(std::span<const std::uint8_t> id);
  std::size_t size() const noexcept { return raw[31]; }
  std::span<const std::uint8_t> bytes() const noexcept { return {raw.data(), size()}; }
  friend bool operator==(const InlineId& a, const InlineId& b) noexcept {
    return a.size() == b.size() && std::memcmp(a.raw.data(), b.raw.data(), a.size()) == 0;
  }
};

// A causal event's key: actor id plus counter.
struct DotKey {
  InlineId actor;
  std::uint64_t counter = 0;
  friend bool operator==(const DotKey&, const DotKey&) noexcept = default;
};

// How an interner hashes its key type.
template <class Key>
struct KeyHash;

template <>
struct KeyHash<InlineId> {
  static std::uint64_t hash(const InlineId& k, std::uint64_t seed) noexcept {
    return hash_bytes(k.raw.data(), k.size(), seed);
  }
};

template <>
struct KeyHash<DotKey> {
  static std::uint64_t hash(const DotKey& k, std::uint64_t seed) noexcept {
    std::uint8_t buf[InlineId::kMaxLen + 8];
    const std::size_t n = k.actor.size();
    std::memcpy(buf, k.actor.raw.data(), n);
    archive::store_le(buf + n, k.counter);
    return hash_bytes(buf, n + 8, seed);
  }
};

namespace detail {
// Tag of a hash: its low bits, 0 and 1 both becoming 1 so that 0 can mark an empty slot.
template <class Tag>
constexpr Tag tag_of(std::uint64_t h) noexcept {
  Tag t = static_cast<Tag>(h);
  return t <= 1 ? Tag{1} : t;
}
}  // namespace detail

// Open-addressing table of kSlots slots (a power of two) remembering at most kCapacity keys
// (at most three quarters of the slots, so probing always reaches an empty slot). Probing is
// triangular: h, h+1, h+3, h+6, ...
//
// Lookup and insertion come in pairs: a missed lookup records the empty slot it reached and
// the key's tag; the next insertion consumes them.
template <class Key, std::size_t kSlots, std::size_t kCapacity, class Hash = KeyHash<Key>>
class Interner {
  static_assert((kSlots & (kSlots - 1)) == 0, "slot count must be a power of two");
  static_assert(kCapacity * 4 <= kSlots * 3, "table must keep a quarter of its slots empty");
  static_assert(kSlots <= 65536, "remembered slots are kept as 16-bit indexes");

 public:
  static constexpr std::size_t slots() { return kSlots; }
  static constexpr std::size_t capacity() { return kCapacity; }

  explicit Interner(std::uint64_t seed = random_seed()) noexcept : seed_(seed) {}

  // The position of an equal key remembered earlier, or none.
  std::optional<std::uint32_t> lookup(const Key& key) noexcept {
    const std::uint64_t h = Hash::hash(key, seed_);
    const std::uint32_t tag = detail::tag_of<std::uint32_t>(h);
    std::size_t slot = static_cast<std::size_t>(h >> 32) % kSlots;
    for (std::size_t k = 1; k <= kSlots; ++k) {
      const Slot& s = slots_[slot];
      if (s.tag == 0) {
        pending_slot_ = static_cast<std::uint32_t>(slot);
        pending_tag_ = tag;
        return std::nullopt;
      }
      if (s.tag == tag && s.key == key) return s.pos;
      slot = (slot + k) % kSlots;
    }
    pending_tag_ = 0;  // unreachable while the table keeps empty slots
    return std::nullopt;
  }

  // Remembers `key` at `pos` after a missed lookup of the same key, while there is room; false
  // when it was not remembered, so that a later lookup of it misses again.
  bool insert(const Key& key, std::uint32_t pos) noexcept {
    const std::uint32_t tag = pending_tag_;
    pending_tag_ = 0;
    if (tag == 0 || count_ >= kCapacity) return false;
    slots_[pending_slot_] = Slot{key, pos, tag};
    used_[count_] = static_cast<std::uint16_t>(pending_slot_);
    ++count_;
    return true;
  }

  // Forgets every key, for the next archive write: only the slots taken are emptied.
  void reset() noexcept {
    for (std::size_t i = 0; i < count_; ++i) slots_[used_[i]].tag = 0;
    count_ = 0;
    pending_tag_ = 0;
  }

  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    Key key{};
    std::uint32_t pos = 0;
    std::uint32_t tag = 0;  // 0: empty
  };
  std::array<Slot, kSlots> slots_{};
  // The slots taken, in the order they were: the first count_ are meaningful.
  std::array<std::uint16_t, kCapacity> used_;
  std::uint32_t pending_slot_ = 0;
  std::uint32_t pending_tag_ = 0;
  std::size_t count_ = 0;
  std::uint64_t seed_;
};

// Actor ids: 64 slots, at most 48 remembered.
using ActorIdInterner = Interner<InlineId, 64, 48>;
// Dots: 128 slots, at most 96 remembered.
using DotInterner = Interner<DotKey, 128, 96>;

// Interns through `interner`: the remembered position of an equal key, or else `write()` (which
// appends the value at the writer's end and returns its position) followed by remembering it.
// `kept`, when given, tells whether a later equal key finds this position: not when the key was
// new and the table had no room left to remember it.
template <class I, class Key, class WriteFn>
std::uint32_t intern(I& interner, const Key& key, WriteFn&& write, bool* kept = nullptr) {
  if (auto found = interner.lookup(key)) {
    if (kept) *kept = true;
    return *found;
  }
  const std::uint32_t pos = write();
  const bool remembered = interner.insert(key, pos);
  if (kept) *kept = remembered;
  return pos;
}

// Keys of maps and objects (texts shorter than 256 bytes; the archive writers pass keys of 9 to
// 23 bytes). Remembered keys live in a 4096-byte arena, one record each: length (1 byte), the
// bytes, the archive position (u32, little-endian); a 256-slot index of (u16 tag, u16 arena
// offset) finds them. At most 192 keys, and only while the next record fits the arena.
class BytesInterner final : public archive::KeyInterner {
 public:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kCapacity = 192;
  static constexpr std::size_t kArenaSize = 4096;
  static constexpr std::size_t kMaxKeyLen = 255;

  explicit BytesInterner(std::uint64_t seed = random_seed()) noexcept : seed_(seed) {}

  std::optional<std::uint32_t> lookup(std::string_view key) override;
  void insert(std::string_view key, std::uint32_t pos) override;
  // Forgets every key, for the next archive write: only the index slots taken are emptied.
  void reset() noexcept;

  std::size_t size() const noexcept { return count_; }
  std::size_t arena_used() const noexcept { return arena_used_; }

 private:
  struct IndexSlot {
    std::uint16_t tag = 0;  // 0: empty
    std::uint16_t offset = 0;
  };
  std::array<std::uint8_t, kArenaSize> arena_{};
  std::array<IndexSlot, kSlots> index_{};
  // The index slots taken: the first count_ are meaningful.
  std::array<std::uint8_t, kCapacity> used_;
  std::uint32_t pending_slot_ = 0;
  std::uint16_t pending_tag_ = 0;
  std::size_t count_ = 0;
  std::size_t arena_used_ = 0;
  std::uint64_t seed_;
};

// Appends an actor id's bytes unless an equal id was remembered, and returns where the bytes
// begin. The bytes follow the current end directly, with no gap.
std::uint32_t serialize_interned(archive::Writer& w, ActorIdInterner& interner, const InlineId& id);

// An archive writer with the three interners of one document archive write. Keys of 9 to 23
// bytes written as map or object keys go through the bytes interner automatically; actor ids
// and dots are interned by the writing code through `actor_ids()`, `dots()` and
// `serialize_interned`. Not movable: the writer refers to its own key interner. A writer of many
// archives, one after another, restarts it for each instead of setting up its tables anew.
class InterningWriter : public archive::Writer {
 public:
  InterningWriter();
  // Fixed seeds, for tests that show the output does not depend on them.
  InterningWriter(std::uint64_t actor_seed, std::uint64_t dot_seed, std::uint64_t key_seed);
  InterningWriter(InterningWriter&&) = delete;
  InterningWriter& operator=(InterningWriter&&) = delete;

  // Begins another archive in `buffer` (its capacity reused, its content cleared), with nothing
  // remembered from the last one and no error.
  void restart(std::vector<std::uint8_t> buffer);

  ActorIdInterner& actor_ids() noexcept { return actor_ids_; }
  DotInterner& dots() noexcept { return dots_; }
  BytesInterner& keys() noexcept { return keys_; }

  std::uint32_t serialize_interned(const InlineId& id) {
    return arkv_interned_str::serialize_interned(*this, actor_ids_, id);
  }

 private:
  ActorIdInterner actor_ids_;
  DotInterner dots_;
  BytesInterner keys_;
};

}  // namespace zelto::arkv_interned_str
