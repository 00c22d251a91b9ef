/*
 * Implements the seeded hash, the key table kept in a byte arena, and the writer that owns the
 * interners. BytesInterner::lookup returns a remembered position or leaves an empty slot and a tag
 * for the insert that follows. Positions belong to one output buffer, so restart empties the
 * tables when it replaces the buffer.
 */
#include "arkv_interned_str/interner.h"

#include <xxhash.h>

#include <random>
#include <utility>

#include "logging/panic.h"

namespace zelto::arkv_interned_str {

std::uint64_t random_seed() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng();
}

std::uint64_t hash_bytes(const void* data, std::size_t len, std::uint64_t seed) noexcept {
  return XXH3_64bits_withSeed(data, len, seed);
}

InlineId InlineId::from(std::span<const std::uint8_t> id) {
  if (id.size() > kMaxLen) zelto::panic("actor id of 32 bytes or more cannot be interned");
  InlineId k;
  std::memcpy(k.raw.data(), id.data(), id.size());
  k.raw[31] = static_cast<std::uint8_t>(id.size());
  return k;
}

std::optional<std::uint32_t> BytesInterner::lookup(std::string_view key) {
  // Stays 0 after a hit or an overlong key, which makes a following insert do nothing.
  pending_tag_ = 0;
  if (key.size() > kMaxKeyLen) return std::nullopt;
  const std::uint64_t h = hash_bytes(key.data(), key.size(), seed_);
  const std::uint16_t tag = detail::tag_of<std::uint16_t>(h);
  // The slot comes from the hash's high half and the tag from its low 16 bits, so keys that share
  // a slot usually differ in tag.
  std::size_t slot = static_cast<std::size_t>(h >> 32) % kSlots;
  for (std::size_t k = 1; k <= kSlots; ++k) {
    const IndexSlot& s = index_[slot];
    if (s.tag == 0) {
      pending_slot_ = static_cast<std::uint32_t>(slot);
      pending_tag_ = tag;
      return std::nullopt;
    }
    if (s.tag == tag) {
      const std::uint8_t* rec = arena_.data() + s.offset;
      // Different keys can share a tag, so length and bytes decide; on a mismatch probing goes on.
      if (rec[0] == key.size() && std::memcmp(rec + 1, key.data(), key.size()) == 0)
        return archive::load_le<std::uint32_t>(rec + 1 + key.size());
    }
    // From slot 250 the probe goes on to 251, 253, 0 and 4.
    slot = (slot + k) % kSlots;
  }
  return std::nullopt;  // unreachable while the index keeps empty slots
}

void BytesInterner::insert(std::string_view key, std::uint32_t pos) {
  const std::uint16_t tag = pending_tag_;
  pending_tag_ = 0;
  // One length byte plus a 4-byte position: a 23-byte key takes 28 bytes, so 146 such keys exhaust
  // the arena before the count limit.
  const std::size_t record = key.size() + 5;
  if (tag == 0 || count_ >= kCapacity || key.size() > kMaxKeyLen || arena_used_ + record > kArenaSize) return;
  std::uint8_t* rec = arena_.data() + arena_used_;
  rec[0] = static_cast<std::uint8_t>(key.size());
  std::memcpy(rec + 1, key.data(), key.size());
  archive::store_le(rec + 1 + key.size(), pos);
  index_[pending_slot_] = IndexSlot{tag, static_cast<std::uint16_t>(arena_used_)};
  used_[count_] = static_cast<std::uint8_t>(pending_slot_);
  arena_used_ += record;
  ++count_;
}

void BytesInterner::reset() noexcept {
  // Arena bytes stay in place; without an index slot nothing reaches them.
  for (std::size_t i = 0; i < count_; ++i) index_[used_[i]] = IndexSlot{};
  count_ = 0;
  arena_used_ = 0;
  pending_tag_ = 0;
}

std::uint32_t serialize_interned(archive::Writer& w, ActorIdInterner& interner, const InlineId& id) {
  return intern(interner, id, [&] { return w.append(id.bytes()); });
}

InterningWriter::InterningWriter() { set_key_interner(&keys_); }

InterningWriter::InterningWriter(std::uint64_t actor_seed, std::uint64_t dot_seed, std::uint64_t key_seed)
    : actor_ids_(actor_seed), dots_(dot_seed), keys_(key_seed) {
  set_key_interner(&keys_);
}

void InterningWriter::restart(std::vector<std::uint8_t> buffer) {
  // The assigned temporary has no key interner, so the pointer must be set again afterwards.
  archive::Writer::operator=(archive::Writer(std::move(buffer)));
  set_key_interner(&keys_);
  actor_ids_.reset();
  dots_.reset();
  keys_.reset();
}

}  // namespace zelto::arkv_interned_str
