#pragma once
// Archived (zero-copy) forms of the CRDT values: read in place, validated, and converted back.
//
// Archives of documents and diffs travel between peers, so this layout is a wire format. It is
// fixed and must not change: little-endian integers, no alignment, no padding; every size below
// is exact. A relative pointer is a signed 32-bit distance from the pointer's own first byte to
// its target; a nullable one holds 1 for "none". A vector is a relative pointer to its first
// element and a u32 count (the pointer of an empty vector is never followed). Targets precede
// the records that point to them.
//
//   actor id        8   ptr -> id bytes, u32 length 1..31 (bytes shared between references)
//   dot            16   actor id (8), counter u64
//   dot set         8   vector of 4-byte pointers to dots, dots strictly ascending in dot order
//   summary         8   vector of 16-byte {actor id (8), counter u64}, actors strictly ascending
//   text            8   archive/text.h: inline up to 8 bytes, else length word and offset
//   Value           9   types/value/archived_value.h
//   attachment     25   types/ids/archived_attachment_handle.h
//
//   map entry      22   dot set (8); nullable ptr -> tombstone (4); has-value byte (1);
//                       typed value (9), or without a value: the kept CrdtType code (0 map,
//                       1 register, 2 counter, 3 attachment, 4 stcounter, 5 set) then 8 zeros
//   tombstone      26   add-wins flag (1), add-wins dots (8), add-wins summary (8),
//                       remove-wins flag (1), remove-wins dots (8); absent parts are zeros
//   typed value     9   tag (1), ptr (4), u32 (4):
//     0 map         ptr -> 30-byte elements {key text (8), entry (22)}, u32 count; ordered by
//                   key bytes then CrdtType code, no repeats
//     1 counter     ptr -> 24-byte elements {actor id (8), t u64, v f64}, u32 count; actors
//                   strictly ascending
//     2 register    ptr -> 14 bytes {Value (9), ptr -> dot (4), is_bottom (1)}, 4 zeros
//     3 attachment  ptr -> 30 bytes {attachment (25), ptr -> dot (4), is_bottom (1)}, 4 zeros
//     4 stcounter   ptr -> 21 bytes {base value i64 (8), ptr -> dot (4), is_bottom (1),
//                   vector of 24-byte {actor id (8), t u64, v i64} (8)}, 4 zeros
//     5 set         ptr -> 12 bytes {vector of 17-byte members {Value (9), dot set (8)} in
//                   strictly ascending ValueOrd order, each with at least one dot (8);
//                   nullable ptr -> vector of 16-byte {actor id (8), vector of u64 counters
//                   strictly ascending (8)}, actors strictly ascending (4)}, 4 zeros
//   Flag bytes are 0 or 1.
//
// The views below hold a pointer into a buffer and never check bounds: they are only made over
// archives that passed validation (validate_* here, or the document entry points of
// archived_document.h) or that this system wrote itself and guards by a digest. Conversions
// into owned values fail with DeserializationError rather than abort on what they can detect
// (actor ids of 32 bytes or more, unknown tags, flags, order), so trusted stored archives that
// were damaged despite their digest still do not end the process.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "archive/core.h"
#include "archive/text.h"
#include "crdt/map/awrw_map.h"
#include "crdt/values/awset.h"
#include "crdt/values/counter.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/map/embedded_crdt.h"
#include "crdt/error.h"
#include "crdt/values/register.h"
#include "crdt/values/stcounter.h"
#include "crdt/causal/summary.h"
#include "crdt/map/tombstone.h"
#include "types/ids/archived_attachment_handle.h"
#include "types/value/archived_value.h"

namespace zelto::crdt {

// Record sizes of the layout above.
namespace arkv_size {
inline constexpr std::uint32_t kActorId = 8;
inline constexpr std::uint32_t kDot = 16;
inline constexpr std::uint32_t kDotset = 8;
inline constexpr std::uint32_t kSummary = 8;
inline constexpr std::uint32_t kSummaryEntry = 16;
inline constexpr std::uint32_t kEntry = 22;
inline constexpr std::uint32_t kTombstone = 26;
inline constexpr std::uint32_t kTypedValue = 9;
inline constexpr std::uint32_t kMapElement = 30;
inline constexpr std::uint32_t kCounterElement = 24;
inline constexpr std::uint32_t kValueRegister = 14;
inline constexpr std::uint32_t kAttachmentRegister = 30;
inline constexpr std::uint32_t kStCounter = 21;
inline constexpr std::uint32_t kSet = 12;
inline constexpr std::uint32_t kSetMember = 17;
inline constexpr std::uint32_t kActiveDots = 16;
}  // namespace arkv_size

// The DeserializationError of a failed conversion, with `what` as its message.
Error arkv_deserialization_error(std::string_view what);

class ArchivedActorId {
 public:
  explicit ArchivedActorId(const std::uint8_t* p) noexcept : p_(p) {}
  std::uint32_t size() const noexcept { return archive::load_le<std::uint32_t>(p_ + 4); }
  // The stored bytes (only when size() is at most 31, which validation guarantees).
  std::span<const std::uint8_t> bytes() const noexcept;
  // Fails for ids of 32 bytes or more.
  std::expected<ActorId, Error> to_owned() const;

 private:
  const std::uint8_t* p_;
};

class ArchivedDot {
 public:
  explicit ArchivedDot(const std::uint8_t* p) noexcept : p_(p) {}
  ArchivedActorId actor() const noexcept { return ArchivedActorId(p_); }
  std::uint64_t counter() const noexcept { return archive::load_le<std::uint64_t>(p_ + 8); }
  std::expected<Dot, Error> to_owned() const;

 private:
  const std::uint8_t* p_;
};

class ArchivedDotset {
 public:
  explicit ArchivedDotset(const std::uint8_t* p) noexcept : p_(p) {}
  std::uint32_t size() const noexcept { return archive::load_le<std::uint32_t>(p_ + 4); }
  bool empty() const noexcept { return size() == 0; }
  ArchivedDot operator[](std::uint32_t i) const noexcept;
  // The greatest dot (the last one), none for an empty set.
  std::expected<std::optional<Dot>, Error> max_dot() const;
  // Dots in stored order.
  std::expected<Dotset, Error> to_owned() const;

 private:
  const std::uint8_t* p_;
};

class ArchivedSummary {
 public:
  explicit ArchivedSummary(const std::uint8_t* p) noexcept : p_(p) {}
  std::uint32_t size() const noexcept { return archive::load_le<std::uint32_t>(p_ + 4); }
  bool empty() const noexcept { return size() == 0; }
  ArchivedActorId actor(std::uint32_t i) const noexcept { return ArchivedActorId(entry(i)); }
  std::uint64_t counter(std::uint32_t i) const noexcept { return archive::load_le<std::uint64_t>(entry(i) + 8); }
  // Entries in stored order (a repeated actor keeps the later counter); mode Hybrid.
  std::expected<Summary, Error> to_owned() const;

 private:
  const std::uint8_t* entry(std::uint32_t i) const noexcept;
  const std::uint8_t* p_;
};

// Registers: Register<types::Value>, Register<types::AttachmentHandle>, Register<std::int64_t>.
template <class T>
struct ArchivedRegisterTraits;
template <>
struct ArchivedRegisterTraits<types::Value> {
  using ValueView = types::ArchivedValue;
  static constexpr std::uint32_t kValueSize = 9;
};
template <>
struct ArchivedRegisterTraits<types::AttachmentHandle> {
  using ValueView = types::ArchivedAttachmentHandle;
  static constexpr std::uint32_t kValueSize = 25;
};
template <>
struct ArchivedRegisterTraits<std::int64_t> {
  using ValueView = std::int64_t;
  static constexpr std::uint32_t kValueSize = 8;
};

template <class T>
class ArchivedRegister {
 public:
  using ValueView = typename ArchivedRegisterTraits<T>::ValueView;
  static constexpr std::uint32_t kValueSize = ArchivedRegisterTraits<T>::kValueSize;
  static constexpr std::uint32_t kSize = kValueSize + 5;

  explicit ArchivedRegister(const std::uint8_t* p) noexcept : p_(p) {}
  ValueView value() const noexcept;
  ArchivedDot dot() const noexcept { return ArchivedDot(p_ + kValueSize + archive::load_le<std::int32_t>(p_ + kValueSize)); }
  bool is_bottom() const noexcept { return p_[kValueSize + 4] != 0; }

  std::expected<Register<T>, Error> to_owned() const;
  // The add-wins diff read in place: the bottom register at the same dot when `peer` covers the
  // dot, or has no entry for its actor while the dot's counter is 0; else a full copy.
  std::expected<Register<T>, Error> aw_diff(const Summary& peer) const;

 private:
  const std::uint8_t* p_;
};

using ArchivedValueRegister = ArchivedRegister<types::Value>;
using ArchivedAttachmentRegister = ArchivedRegister<types::AttachmentHandle>;
using ArchivedI64Register = ArchivedRegister<std::int64_t>;

// Counters: CausalCounter<double> (the map's counter) and CausalCounter<std::int64_t> (inside
// settable counters). The view is over the 8-byte element vector.
template <class T>
class ArchivedCausalCounter {
 public:
  explicit ArchivedCausalCounter(const std::uint8_t* vec) noexcept : p_(vec) {}
  std::uint32_t size() const noexcept { return archive::load_le<std::uint32_t>(p_ + 4); }
  ArchivedActorId actor(std::uint32_t i) const noexcept { return ArchivedActorId(element(i)); }
  std::uint64_t timestamp(std::uint32_t i) const noexcept { return archive::load_le<std::uint64_t>(element(i) + 8); }
  T amount(std::uint32_t i) const noexcept { return archive::load_le<T>(element(i) + 16); }

  // The sum of the amounts in stored order (i64 sums wrap).
  T value() const noexcept;
  std::expected<CausalCounter<T>, Error> to_owned() const;
  // The elements whose dot `peer` does not cover; none when there are none.
  std::expected<std::optional<CausalCounter<T>>, Error> aw_diff(const Summary& peer) const;

 private:
  const std::uint8_t* element(std::uint32_t i) const noexcept;
  const std::uint8_t* p_;
};

using ArchivedCounter = ArchivedCausalCounter<double>;

class ArchivedStCounter {
 public:
  explicit ArchivedStCounter(const std::uint8_t* p) noexcept : p_(p) {}
  ArchivedI64Register base() const noexcept { return ArchivedI64Register(p_); }
  ArchivedCausalCounter<std::int64_t> counter() const noexcept { return ArchivedCausalCounter<std::int64_t>(p_ + 13); }
  // Base plus increments, wrapping, as a signed-integer Value.
  types::Value counter_value() const noexcept;
  std::expected<StCounter, Error> to_owned() const;
  // The base always, and the increments `peer` has not seen.
  std::expected<StCounter, Error> aw_diff(const Summary& peer) const;

 private:
  const std::uint8_t* p_;
};

class ArchivedAWSet {
 public:
  explicit ArchivedAWSet(const std::uint8_t* p) noexcept : p_(p) {}
  std::uint32_t size() const noexcept { return archive::load_le<std::uint32_t>(p_ + 4); }
  types::ArchivedValue member(std::uint32_t i) const noexcept { return types::ArchivedValue(member_rec(i)); }
  ArchivedDotset member_dots(std::uint32_t i) const noexcept { return ArchivedDotset(member_rec(i) + 9); }
  bool has_active_dots() const noexcept { return archive::load_le<std::int32_t>(p_ + 8) != 1; }
  // The active dots, only when has_active_dots(): actors in stored order, each with its counters.
  std::uint32_t active_size() const noexcept { return archive::load_le<std::uint32_t>(active_vec() + 4); }
  ArchivedActorId active_actor(std::uint32_t i) const noexcept { return ArchivedActorId(active_rec(i)); }
  std::uint32_t active_counter_count(std::uint32_t i) const noexcept {
    return archive::load_le<std::uint32_t>(active_rec(i) + 12);
  }
  std::uint64_t active_counter(std::uint32_t i, std::uint32_t k) const noexcept;

  // The members as an array value, in stored (ValueOrd) order.
  std::expected<types::Value, Error> value() const;
  std::expected<AWSet, Error> to_owned() const;

 private:
  const std::uint8_t* member_rec(std::uint32_t i) const noexcept;
  const std::uint8_t* active_vec() const noexcept { return p_ + 8 + archive::load_le<std::int32_t>(p_ + 8); }
  const std::uint8_t* active_rec(std::uint32_t i) const noexcept;
  const std::uint8_t* p_;
};

class ArchivedTombstone {
 public:
  explicit ArchivedTombstone(const std::uint8_t* p) noexcept : p_(p) {}
  bool has_add_wins() const noexcept { return p_[0] != 0; }
  ArchivedDotset add_wins_dots() const noexcept { return ArchivedDotset(p_ + 1); }
  ArchivedSummary add_wins_summary() const noexcept { return ArchivedSummary(p_ + 9); }
  bool has_remove_wins() const noexcept { return p_[17] != 0; }
  ArchivedDotset remove_wins_dots() const noexcept { return ArchivedDotset(p_ + 18); }
  // Parts without dots come back absent, as from the record forms.
  std::expected<Tombstone, Error> to_owned() const;
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

class ArchivedAWRWMap;

class ArchivedEmbeddedCrdt {
 public:
  explicit ArchivedEmbeddedCrdt(const std::uint8_t* p) noexcept : p_(p) {}
  // Only for tags 0 to 5 (validated archives).
  EmbeddedKind kind() const noexcept { return static_cast<EmbeddedKind>(p_[0]); }
  CrdtType crdt_type() const noexcept { return crdt_type_of(kind()); }

  std::optional<ArchivedAWRWMap> if_map() const noexcept;
  std::optional<ArchivedCounter> if_counter() const noexcept;
  std::optional<ArchivedValueRegister> if_register() const noexcept;
  std::optional<ArchivedAttachmentRegister> if_attachment() const noexcept;
  std::optional<ArchivedStCounter> if_stcounter() const noexcept;
  std::optional<ArchivedAWSet> if_set() const noexcept;

  std::expected<EmbeddedCrdt, Error> to_owned() const;
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* target() const noexcept { return p_ + 1 + archive::load_le<std::int32_t>(p_ + 1); }
  const std::uint8_t* p_;
};

class ArchivedAWRWMapEntry {
 public:
  explicit ArchivedAWRWMapEntry(const std::uint8_t* p) noexcept : p_(p) {}
  ArchivedDotset dots() const noexcept { return ArchivedDotset(p_); }
  // None as well for a tombstone record whose parts hold no dots, as after conversion.
  std::optional<ArchivedTombstone> tombstone() const noexcept;
  bool has_value() const noexcept { return p_[12] != 0; }
  // Only when has_value().
  ArchivedEmbeddedCrdt value() const noexcept { return ArchivedEmbeddedCrdt(p_ + 13); }
  std::optional<ArchivedEmbeddedCrdt> value_opt() const noexcept {
    if (!has_value()) return std::nullopt;
    return value();
  }
  // The value's type, or the type kept after removal.
  CrdtType crdt_type() const noexcept;

  std::expected<AWRWMapEntry, Error> to_owned() const;
  const std::uint8_t* data() const noexcept { return p_; }

 private:
  const std::uint8_t* p_;
};

class ArchivedAWRWMap {
 public:
  // `first` points at the first 30-byte element.
  ArchivedAWRWMap(const std::uint8_t* first, std::uint32_t count) noexcept : first_(first), count_(count) {}

  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view key(std::uint32_t i) const noexcept { return archive::TextView(element(i)).str(); }
  ArchivedAWRWMapEntry entry(std::uint32_t i) const noexcept { return ArchivedAWRWMapEntry(element(i) + 8); }

  // The entry of (key, type), by binary search.
  std::optional<ArchivedAWRWMapEntry> find(std::string_view key, CrdtType t) const;
  // The positions [first, last) of the key's variants (ordered by CrdtType code).
  std::pair<std::uint32_t, std::uint32_t> key_range(std::string_view key) const;
  // The value of the (key, t) entry; none when there is no such entry or it was removed.
  std::optional<ArchivedEmbeddedCrdt> get_variant(std::string_view key, CrdtType t) const;
  // The current variant rule, as for decoded maps: among the key's entries with a value, the
  // greatest entry dot (greatest live dot, the zero dot without any), on a tie the higher
  // CrdtType code.
  std::optional<ArchivedEmbeddedCrdt> get_most_recent_variant(std::string_view key) const;
  // The same rule over the entries [first, last) of one key.
  std::optional<ArchivedEmbeddedCrdt> most_recent_variant_in(std::uint32_t first, std::uint32_t last) const;

  // Distinct keys in order, each with the positions of its variants.
  template <class F>
  void for_each_key(F&& f) const {
    std::uint32_t i = 0;
    while (i < count_) {
      std::uint32_t j = i + 1;
      const std::string_view k = key(i);
      while (j < count_ && key(j) == k) ++j;
      f(k, i, j);
      i = j;
    }
  }

  std::expected<AWRWMap, Error> to_owned() const;

 private:
  const std::uint8_t* element(std::uint32_t i) const noexcept {
    return first_ + static_cast<std::size_t>(i) * arkv_size::kMapElement;
  }
  const std::uint8_t* first_;
  std::uint32_t count_;
};

// ---- Validation -----------------------------------------------------------------------------
// Each checks the record at `pos` (whose own bytes need not be range checked yet) and
// everything it refers to, within the validator's depth and work limits.
namespace arkv_validate {
std::expected<void, archive::Error> actor_id(archive::Validator& v, std::uint32_t pos);
std::expected<void, archive::Error> summary(archive::Validator& v, std::uint32_t pos);
std::expected<void, archive::Error> dotset(archive::Validator& v, std::uint32_t pos);
std::expected<void, archive::Error> map_entry(archive::Validator& v, std::uint32_t pos);
}  // namespace arkv_validate

}  // namespace zelto::crdt
