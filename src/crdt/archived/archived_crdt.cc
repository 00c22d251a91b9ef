/*
 * Reads document parts in place from archived bytes and turns them into owned values. The views
 * hold pointers into the buffer, and nested records sit behind signed 32-bit offsets counted from
 * the place where the offset itself is stored. The arkv_validate functions and their helpers walk
 * the same layout through a Validator, which checks ranges, depth and element counts. The views
 * follow offsets without bounds checks, so bytes from outside must pass validation before a view
 * reads them. Conversions still report bad lengths, flags, tags and map order as errors, while
 * lookups and newest-dot reads rely on the strict order that validation enforces.
 */
#include "crdt/archived/archived_crdt.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "types/value/value_ord.h"

namespace zelto::crdt {

namespace {

using archive::load_le;
using archive::Validator;
using AErr = archive::Error;
using VResult = std::expected<void, AErr>;

// Leaves the enclosing function with the error of expr, whatever value type that function's own
// result has. The do-while makes it a single statement, so it can be the body of a for loop
// without braces.
#define ZELTO_ARKV_TRY(expr)                                   \
  do {                                                         \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// Unsigned byte order, a proper prefix first: the order of actor ids and of map keys.
std::strong_ordering compare_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

// Dot order: counter, then actor bytes.
std::strong_ordering compare_dots(ArchivedDot a, ArchivedDot b) noexcept {
  // The counter decides first, so {b, 3} comes before {a, 4}; actor bytes matter only between
  // equal counters.
  if (auto c = a.counter() <=> b.counter(); c != 0) return c;
  return compare_bytes(a.actor().bytes(), b.actor().bytes());
}

// Offset stored in place of a pointer to an absent optional record. It has to be compared before
// the offset is followed, because adding it would give an address one byte after the offset's own
// start.
constexpr std::int32_t kNone = 1;

}  // namespace

Error arkv_deserialization_error(std::string_view what) {
  return Error::deserialization_error(tlv::Error::deserialization_message("invalid archive: " + std::string(what)));
}

// ---- Views and conversions --------------------------------------------------------------------

std::span<const std::uint8_t> ArchivedActorId::bytes() const noexcept {
  const std::uint32_t n = size();
  // An id without bytes, as the zero dot carries, gives an empty span and its offset is not
  // followed.
  if (n == 0) return {};
  return {p_ + load_le<std::int32_t>(p_), n};
}

std::expected<ActorId, Error> ArchivedActorId::to_owned() const {
  // The length is tested before bytes() builds a span from it. A refusal by from_bytes gives the
  // same error.
  if (size() > ActorId::kMaxLen) return std::unexpected(arkv_deserialization_error("actor id of 32 bytes or more"));
  auto a = ActorId::from_bytes(bytes());
  if (!a) return std::unexpected(arkv_deserialization_error("actor id of 32 bytes or more"));
  return *a;
}

std::expected<Dot, Error> ArchivedDot::to_owned() const {
  auto a = actor().to_owned();
  if (!a) return std::unexpected(a.error());
  return Dot(*a, counter());
}

ArchivedDot ArchivedDotset::operator[](std::uint32_t i) const noexcept {
  // Two hops: the vector points to an array of 4-byte slots, and each slot holds an offset from
  // itself to a dot record. With the vector at 100 and offset 20, slot 2 is at 128; if it holds
  // -40, the dot is at 88.
  const std::uint8_t* slot = p_ + load_le<std::int32_t>(p_) + std::size_t{i} * 4;
  return ArchivedDot(slot + load_le<std::int32_t>(slot));
}

std::expected<std::optional<Dot>, Error> ArchivedDotset::max_dot() const {
  // Dots are stored in ascending order, so the last one is the largest and no scan is needed. An
  // empty set gives an empty optional, not an error.
  if (empty()) return std::optional<Dot>{};
  auto d = (*this)[size() - 1].to_owned();
  if (!d) return std::unexpected(d.error());
  return std::optional<Dot>(*d);
}

std::expected<Dotset, Error> ArchivedDotset::to_owned() const {
  Dotset::Set::Storage dots;
  const std::uint32_t n = size();
  // The count comes from the archive, so the reservation made from it is capped; a longer set
  // grows as it is filled.
  dots.reserve(std::min<std::size_t>(n, utils::smallset::kMaxReserve));
  bool ordered = true;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto d = (*this)[i].to_owned();
    if (!d) return std::unexpected(d.error());
    // Equal neighbours count as disorder too: counters 3, 5, 5 of one actor clear the flag at the
    // third dot. The unchecked constructor therefore gets strictly ascending dots only.
    if (!dots.empty() && !(dots.back() < *d)) ordered = false;
    dots.push_back(std::move(*d));
  }
  // Archives are written from sets; anything else is still turned into a proper set.
  if (ordered) return Dotset(Dotset::Set::from_ordered_unchecked(std::move(dots)));
  return Dotset(Dotset::Set::from_unordered(std::move(dots)));
}

const std::uint8_t* ArchivedSummary::entry(std::uint32_t i) const noexcept {
  return p_ + load_le<std::int32_t>(p_) + std::size_t{i} * arkv_size::kSummaryEntry;
}

std::expected<Summary, Error> ArchivedSummary::to_owned() const {
  Summary s;
  const std::uint32_t n = size();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto a = actor(i).to_owned();
    if (!a) return std::unexpected(a.error());
    s.set(*a, counter(i));
  }
  return s;
}

// Registers.

template <>
types::ArchivedValue ArchivedRegister<types::Value>::value() const noexcept {
  // The value lies at the start of the register record, so both share one pointer. These
  // specializations must stay above the explicit instantiations, whose members call value().
  return types::ArchivedValue(p_);
}
template <>
types::ArchivedAttachmentHandle ArchivedRegister<types::AttachmentHandle>::value() const noexcept {
  return types::ArchivedAttachmentHandle(p_);
}
template <>
std::int64_t ArchivedRegister<std::int64_t>::value() const noexcept {
  return load_le<std::int64_t>(p_);
}

namespace {
// Lets to_owned and aw_diff share one body for the three value types: the two archived views are
// converted, while the integer is already an owned value.
template <class T>
T owned_register_value(const ArchivedRegister<T>& r) {
  if constexpr (std::is_same_v<T, types::Value>) {
    return r.value().to_value();
  } else if constexpr (std::is_same_v<T, types::AttachmentHandle>) {
    return r.value().to_owned();
  } else {
    return r.value();
  }
}
}  // namespace

template <class T>
std::expected<Register<T>, Error> ArchivedRegister<T>::to_owned() const {
  auto d = dot().to_owned();
  if (!d) return std::unexpected(d.error());
  return Register<T>(owned_register_value(*this), std::move(*d), is_bottom());
}

// Returns the whole register when the peer has not seen its dot, otherwise a bottom register that
// keeps the dot. For a dot with counter 5, a peer at 5 or 7 for that actor gets bottom; a peer at
// 4, or without that actor, gets the value.
template <class T>
std::expected<Register<T>, Error> ArchivedRegister<T>::aw_diff(const Summary& peer) const {
  auto d = dot().to_owned();
  if (!d) return std::unexpected(d.error());
  const auto seen = peer.get(d->actor);
  // A counter of 0 counts as seen even by a peer that has no entry for the actor, so the zero dot
  // gives bottom for every peer.
  if ((seen && *seen >= d->counter) || (!seen && d->counter == 0)) return Register<T>::bottom(std::move(*d));
  return Register<T>(owned_register_value(*this), std::move(*d), is_bottom());
}

// The member templates are defined in this source file, so code elsewhere can link only against
// the types instantiated here. A further register type needs a line here and its own value()
// specialization.
template class ArchivedRegister<types::Value>;
template class ArchivedRegister<types::AttachmentHandle>;
template class ArchivedRegister<std::int64_t>;

// Counters.

namespace {
// Integers are added as unsigned numbers, where overflow wraps instead of being undefined: the
// largest int64 plus 1 becomes the smallest. Doubles are added directly.
template <class T>
T add_amount(T a, T b) noexcept {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  } else {
    return a + b;
  }
}
}  // namespace

template <class T>
const std::uint8_t* ArchivedCausalCounter<T>::element(std::uint32_t i) const noexcept {
  return p_ + load_le<std::int32_t>(p_) + std::size_t{i} * arkv_size::kCounterElement;
}

template <class T>
T ArchivedCausalCounter<T>::value() const noexcept {
  // An empty counter gives zero. The amounts are added in stored order, which matters for doubles,
  // since another order may round differently.
  T sum{};
  const std::uint32_t n = size();
  for (std::uint32_t i = 0; i < n; ++i) sum = add_amount(sum, amount(i));
  return sum;
}

template <class T>
std::expected<CausalCounter<T>, Error> ArchivedCausalCounter<T>::to_owned() const {
  typename CausalCounter<T>::Elements elements;
  const std::uint32_t n = size();
  elements.reserve(std::min<std::size_t>(n, utils::smallset::kMaxReserve));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto a = actor(i).to_owned();
    if (!a) return std::unexpected(a.error());
    elements.insert_or_assign(*a, CounterElement<T>{timestamp(i), amount(i)});
  }
  return CausalCounter<T>(std::move(elements));
}

// Keeps the elements whose timestamp the peer has not reached. With A at 4 and B at 9, a peer that
// knows A up to 4 and B up to 8 gets B alone, with its full amount and not a difference. An actor
// unknown to the peer is kept. If nothing remains, the result is an empty optional, which callers
// must tell apart from an error.
template <class T>
std::expected<std::optional<CausalCounter<T>>, Error> ArchivedCausalCounter<T>::aw_diff(const Summary& peer) const {
  typename CausalCounter<T>::Elements elements;
  const std::uint32_t n = size();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto a = actor(i).to_owned();
    if (!a) return std::unexpected(a.error());
    const auto seen = peer.get(*a);
    if (seen && *seen >= timestamp(i)) continue;
    elements.insert_or_assign(*a, CounterElement<T>{timestamp(i), amount(i)});
  }
  if (elements.empty()) return std::optional<CausalCounter<T>>{};
  return std::optional<CausalCounter<T>>(CausalCounter<T>(std::move(elements)));
}

template class ArchivedCausalCounter<double>;
template class ArchivedCausalCounter<std::int64_t>;

types::Value ArchivedStCounter::counter_value() const noexcept {
  // The visible number is the base plus the sum over all actors, and this last addition wraps in
  // the same way as the sum itself.
  return types::Value::i64(add_amount(base().value(), counter().value()));
}

std::expected<StCounter, Error> ArchivedStCounter::to_owned() const {
  auto b = base().to_owned();
  if (!b) return std::unexpected(b.error());
  auto c = counter().to_owned();
  if (!c) return std::unexpected(c.error());
  return StCounter(std::move(*b), std::move(*c));
}

std::expected<StCounter, Error> ArchivedStCounter::aw_diff(const Summary& peer) const {
  // The base goes out whole whatever the peer has seen; only the per-actor part is reduced. When
  // that part has nothing new, the counter of the result stays as StCounter's default constructor
  // left it.
  auto b = base().to_owned();
  if (!b) return std::unexpected(b.error());
  auto c = counter().aw_diff(peer);
  if (!c) return std::unexpected(c.error());
  StCounter out;
  out.base = std::move(*b);
  if (*c) out.counter = std::move(**c);
  return out;
}

// Sets.

const std::uint8_t* ArchivedAWSet::member_rec(std::uint32_t i) const noexcept {
  return p_ + load_le<std::int32_t>(p_) + std::size_t{i} * arkv_size::kSetMember;
}

const std::uint8_t* ArchivedAWSet::active_rec(std::uint32_t i) const noexcept {
  const std::uint8_t* vec = active_vec();
  return vec + load_le<std::int32_t>(vec) + std::size_t{i} * arkv_size::kActiveDots;
}

std::uint64_t ArchivedAWSet::active_counter(std::uint32_t i, std::uint32_t k) const noexcept {
  // The actor id takes the first 8 bytes of the record and the vector of counters follows. The
  // counters are plain 64-bit numbers in an array, so one hop reaches them, where dots need two.
  const std::uint8_t* counters = active_rec(i) + 8;
  return load_le<std::uint64_t>(counters + load_le<std::int32_t>(counters) + std::size_t{k} * 8);
}

std::expected<types::Value, Error> ArchivedAWSet::value() const {
  // Lists the members in stored order as a plain array; dots and active dots play no part.
  types::Value::Array out;
  const std::uint32_t n = size();
  out.reserve(std::min<std::size_t>(n, utils::smallset::kMaxReserve));
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(member(i).to_value());
  return types::Value::array(std::move(out));
}

std::expected<AWSet, Error> ArchivedAWSet::to_owned() const {
  AWSet s;
  const std::uint32_t n = size();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto dots = member_dots(i).to_owned();
    if (!dots) return std::unexpected(dots.error());
    if (dots->empty()) continue;  // a present member always has a dot
    s.members.emplace(types::ValueOrd(member(i).to_value()), std::move(*dots));
  }
  // Absent and empty active dots stay distinct: an empty list still assigns an empty ActiveDots,
  // while an absent one leaves the field as AWSet's constructor set it.
  if (has_active_dots()) {
    const std::uint32_t count = active_size();
    ActiveDots active;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto a = active_actor(i).to_owned();
      if (!a) return std::unexpected(a.error());
      const std::uint32_t nc = active_counter_count(i);
      ActiveDotCounters counters;
      for (std::uint32_t k = 0; k < nc; ++k) counters.push_back(active_counter(i, k));
      // Counters out of order or repeated are repaired here, so 4, 2, 4 becomes 2, 4. Validation
      // is stricter and refuses such a list.
      std::sort(counters.begin(), counters.end());
      counters.erase(std::unique(counters.begin(), counters.end()), counters.end());
      // g++ 12 at -O3 warns (-Warray-bounds, -Wstringop-overread) that moving the counters reads past
      // their inline storage: the small vector copies from it only while the counters fit in it, and
      // hands its heap buffer over otherwise.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
      active.insert_or_assign(*a, std::move(counters));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    }
    s.active_dots = std::move(active);
  }
  return s;
}

// Tombstones, entries, typed values, maps.

std::expected<Tombstone, Error> ArchivedTombstone::to_owned() const {
  // Both flags are tested before either is used, so a byte such as 2 is an error and is not taken
  // for present or absent.
  if (p_[0] > 1 || p_[17] > 1) return std::unexpected(arkv_deserialization_error("tombstone flag"));
  Tombstone t;
  if (has_add_wins()) {
    auto dots = add_wins_dots().to_owned();
    if (!dots) return std::unexpected(dots.error());
    auto seen = add_wins_summary().to_owned();
    if (!seen) return std::unexpected(seen.error());
    // Without dots the summary is dropped as well. The returned tombstone can thus be empty, and
    // the entry conversion checks for that.
    if (!dots->empty()) t.add_wins = AddWinsTombstone(std::move(*dots), std::move(*seen));
  }
  if (has_remove_wins()) {
    auto dots = remove_wins_dots().to_owned();
    if (!dots) return std::unexpected(dots.error());
    if (!dots->empty()) t.remove_wins = std::move(*dots);
  }
  return t;
}

std::optional<ArchivedTombstone> ArchivedAWRWMapEntry::tombstone() const noexcept {
  // The offset is stored at byte 8 of the entry and counts from there, so the 8 is added again
  // when it is followed.
  const std::int32_t off = load_le<std::int32_t>(p_ + 8);
  if (off == kNone) return std::nullopt;
  const ArchivedTombstone t(p_ + 8 + off);
  // A tombstone record without dots is what a decoded entry holds as no tombstone (the writer
  // never makes one; conversion drops it): every reader in place must see none as well.
  const bool add_wins = t.has_add_wins() && t.add_wins_dots().size() != 0;
  const bool remove_wins = t.has_remove_wins() && t.remove_wins_dots().size() != 0;
  if (!add_wins && !remove_wins) return std::nullopt;
  return t;
}

CrdtType ArchivedAWRWMapEntry::crdt_type() const noexcept {
  // Byte 13 has two meanings: it is the tag of the typed value when there is one, and the CrdtType
  // code itself when the entry was removed. The has_value() test must therefore come first.
  if (has_value()) return value().crdt_type();
  return static_cast<CrdtType>(p_[13]);
}

std::expected<AWRWMapEntry, Error> ArchivedAWRWMapEntry::to_owned() const {
  auto dots = this->dots().to_owned();
  if (!dots) return std::unexpected(dots.error());
  std::optional<Tombstone> tomb;
  if (auto t = tombstone()) {
    auto owned = t->to_owned();
    if (!owned) return std::unexpected(owned.error());
    if (!owned->empty()) tomb = std::move(*owned);
  }
  const std::uint8_t flag = p_[12];
  if (flag > 1) return std::unexpected(arkv_deserialization_error("entry value flag"));
  // Optional because the entry is built in one of two ways, from its value or through removed().
  // Its dots and tombstone are set after that, so they replace whatever construction put there.
  std::optional<AWRWMapEntry> entry;
  if (flag == 1) {
    auto v = value().to_owned();
    if (!v) return std::unexpected(v.error());
    entry.emplace(std::move(*v));
  } else {
    // The range is tested before the cast, with Set taken as the highest code. This keeps a stray
    // byte from becoming a CrdtType that has no name.
    if (p_[13] > static_cast<std::uint8_t>(CrdtType::Set)) return std::unexpected(arkv_deserialization_error("CRDT type"));
    entry.emplace(AWRWMapEntry::removed(static_cast<CrdtType>(p_[13])));
  }
  entry->dots = std::move(*dots);
  if (tomb) entry->tombstone = std::move(*tomb);
  return std::move(*entry);
}

std::optional<ArchivedAWRWMap> ArchivedEmbeddedCrdt::if_map() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::Map)) return std::nullopt;
  const std::uint32_t count = load_le<std::uint32_t>(p_ + 5);
  // An empty map gets a null element pointer, which is never read because the searches and loops
  // over the map are bounded by its count.
  return ArchivedAWRWMap(count == 0 ? nullptr : target(), count);
}
std::optional<ArchivedCounter> ArchivedEmbeddedCrdt::if_counter() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::Counter)) return std::nullopt;
  return ArchivedCounter(p_ + 1);  // the pointer and count form the element vector
}
std::optional<ArchivedValueRegister> ArchivedEmbeddedCrdt::if_register() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::Register)) return std::nullopt;
  return ArchivedValueRegister(target());
}
std::optional<ArchivedAttachmentRegister> ArchivedEmbeddedCrdt::if_attachment() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::Attachment)) return std::nullopt;
  return ArchivedAttachmentRegister(target());
}
std::optional<ArchivedStCounter> ArchivedEmbeddedCrdt::if_stcounter() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::StCounter)) return std::nullopt;
  return ArchivedStCounter(target());
}
std::optional<ArchivedAWSet> ArchivedEmbeddedCrdt::if_set() const noexcept {
  if (p_[0] != static_cast<std::uint8_t>(EmbeddedKind::Set)) return std::nullopt;
  return ArchivedAWSet(target());
}

std::expected<EmbeddedCrdt, Error> ArchivedEmbeddedCrdt::to_owned() const {
  auto wrap = [](auto r) -> std::expected<EmbeddedCrdt, Error> {
    if (!r) return std::unexpected(r.error());
    return EmbeddedCrdt(std::move(*r));
  };
  // Each case number must equal the EmbeddedKind that its accessor tests, because the returned
  // optional is dereferenced without a check. Maps nest, so case 0 can come back here through the
  // map's entries.
  switch (p_[0]) {
    case 0: return wrap(if_map()->to_owned());
    case 1: return wrap(if_counter()->to_owned());
    case 2: return wrap(if_register()->to_owned());
    case 3: return wrap(if_attachment()->to_owned());
    case 4: return wrap(if_stcounter()->to_owned());
    case 5: return wrap(if_set()->to_owned());
    default: return std::unexpected(arkv_deserialization_error("typed value tag"));
  }
}

namespace {
// (key, CrdtType code) order of map elements.
std::strong_ordering compare_variant(std::string_view ka, CrdtType ta, std::string_view kb, CrdtType tb) noexcept {
  // Text is compared by unsigned bytes with a prefix first, so "a" sorts before "ab". The type
  // code orders the variants that share one key.
  if (int c = ka.compare(kb); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return static_cast<std::uint8_t>(ta) <=> static_cast<std::uint8_t>(tb);
}
}  // namespace

std::optional<ArchivedAWRWMapEntry> ArchivedAWRWMap::find(std::string_view k, CrdtType t) const {
  // Binary search over the half-open range [lo, hi), correct only while the elements ascend
  // strictly by key and type code. The midpoint is computed from the difference, so it cannot
  // overflow 32 bits. An empty map never enters the loop.
  std::uint32_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const auto c = compare_variant(key(mid), entry(mid).crdt_type(), k, t);
    if (c == 0) return entry(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> ArchivedAWRWMap::key_range(std::string_view k) const {
  // Returns the half-open range of positions that hold k. For keys a, b, b, c, looking up b gives
  // {1, 3}. Looking up bb gives {3, 3}, an empty range at the place where it would stand.
  std::uint32_t lo = 0, hi = count_;
  while (lo < hi) {  // first position whose key is not below k
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (key(mid) < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::uint32_t last = lo;
  while (last < count_ && key(last) == k) ++last;  // at most six variants per key
  return {lo, last};
}

std::optional<ArchivedEmbeddedCrdt> ArchivedAWRWMap::get_variant(std::string_view k, CrdtType t) const {
  // The search also finds removed entries, so the result goes through value_opt() and not value(),
  // which needs a value to be there.
  auto e = find(k, t);
  if (!e) return std::nullopt;
  return e->value_opt();
}

std::optional<ArchivedEmbeddedCrdt> ArchivedAWRWMap::get_most_recent_variant(std::string_view k) const {
  const auto [first, last] = key_range(k);
  return most_recent_variant_in(first, last);
}

std::optional<ArchivedEmbeddedCrdt> ArchivedAWRWMap::most_recent_variant_in(std::uint32_t first,
                                                                            std::uint32_t last) const {
  // Picks the live variant with the greatest newest dot; removed entries are skipped. If types 0,
  // 2 and 3 have newest counters 4, 7 and 7 from the same actor, type 3 wins. The range should
  // cover a single key, as key_range gives it. An empty range, or one with only removed entries,
  // gives no value.
  std::optional<ArchivedEmbeddedCrdt> choice;
  std::optional<ArchivedDot> choice_dot;  // none: the zero dot
  for (std::uint32_t i = first; i < last; ++i) {
    const ArchivedAWRWMapEntry e = entry(i);
    if (!e.has_value()) continue;
    const ArchivedDotset dots = e.dots();
    std::optional<ArchivedDot> d;
    // The dots ascend, so the last one is the newest.
    if (!dots.empty()) d = dots[dots.size() - 1];
    // Entries come in ascending type code, so ">=" lets the higher code win a tie. The zero
    // dot is below every other dot.
    bool take = !choice;
    if (!take) {
      if (!d) {
        // An entry without dots can replace only another one without dots, never one that has a
        // real dot.
        take = !choice_dot;
      } else {
        take = !choice_dot || compare_dots(*d, *choice_dot) >= 0;
      }
    }
    if (take) {
      choice = e.value();
      choice_dot = d;
    }
  }
  return choice;
}

std::expected<AWRWMap, Error> ArchivedAWRWMap::to_owned() const {
  AWRWMap m;
  m.values.reserve(std::min<std::size_t>(count_, utils::smallset::kMaxReserve));
  for (std::uint32_t i = 0; i < count_; ++i) {
    auto e = entry(i).to_owned();
    if (!e) return std::unexpected(e.error());
    if (!m.values.empty()) {
      const auto& prev = m.values.back();
      // Unlike a dotset, a map is not sorted again here: a misplaced or repeated (key, type) pair
      // fails the conversion. Each element is compared with the one before it, which is enough to
      // prove the whole sequence ascending.
      if (compare_variant(prev.first, prev.second.crdt_type(), key(i), e->crdt_type()) >= 0)
        return std::unexpected(arkv_deserialization_error("map entries out of order"));
    }
    m.values.emplace_back(std::string(key(i)), std::move(*e));
  }
  return m;
}

// ---- Validation -------------------------------------------------------------------------------

namespace {

// One level deeper for the scope of a referenced record.
class Deeper {
 public:
  // Enters the next level at once, but descend() may refuse, so callers must test result() before
  // they go on. The object has to be a named local, since the level lasts until its scope ends.
  explicit Deeper(Validator& v) : v_(v), r_(v.descend()) {}
  ~Deeper() {
    // A refused descent is not undone, so the depth stays balanced on error returns as well.
    if (r_) v_.ascend();
  }
  // A copy would ascend a second time for one descent.
  Deeper(const Deeper&) = delete;
  Deeper& operator=(const Deeper&) = delete;
  const VResult& result() const { return r_; }

 private:
  Validator& v_;
  VResult r_;
};

// Accepts 0 and 1 only. The range check must precede the read, as at() is used here for a position
// that may not have been checked yet.
VResult flag(const Validator& v, std::uint32_t pos) {
  ZELTO_ARKV_TRY(v.check_range(pos, 1));
  if (*v.at(pos) > 1) return std::unexpected(AErr::kInvalidValue);
  return {};
}

// Used for slots that a flag or tag declares unused: any byte there other than 0 refuses the
// archive.
VResult zeros(const Validator& v, std::uint32_t pos, std::uint32_t n) {
  ZELTO_ARKV_TRY(v.check_range(pos, n));
  for (std::uint32_t i = 0; i < n; ++i)
    if (*v.at(pos + i) != 0) return std::unexpected(AErr::kInvalidValue);
  return {};
}

// The elements of the vector record at `vec`: their first position (0 when empty), after
// charging one unit per element.
std::expected<std::uint32_t, AErr> elements(Validator& v, std::uint32_t vec, std::uint32_t elem_size) {
  // The 8 bytes are the offset and then the count. For a count of 0 the offset is neither followed
  // nor checked. The returned 0 is then no real position, so callers test the count before using
  // it.
  ZELTO_ARKV_TRY(v.check_range(vec, 8));
  const std::uint32_t count = load_le<std::uint32_t>(v.at(vec + 4));
  if (count == 0) return 0u;
  auto first = v.follow_array(vec, vec, count, elem_size);
  if (!first) return first;
  ZELTO_ARKV_TRY(v.charge(count));
  return first;
}

// Does no range check of its own; elements() must have accepted the same vector first.
std::uint32_t count_of(const Validator& v, std::uint32_t vec) { return load_le<std::uint32_t>(v.at(vec + 4)); }

VResult dot_ref(Validator& v, std::uint32_t pos) {
  auto target = v.follow(pos, pos, arkv_size::kDot);
  if (!target) return std::unexpected(target.error());
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  // The zero dot carries an actor id of no bytes (its record may point anywhere inside the
  // buffer); every other dot needs a real actor.
  if (load_le<std::uint32_t>(v.at(*target + 4)) == 0 && load_le<std::uint64_t>(v.at(*target + 8)) == 0) {
    // Both the length and the counter must be 0 to get here. A record with no actor bytes but
    // counter 3 goes on to actor_id, which refuses the empty id.
    auto self = v.follow(*target, *target, 0);
    if (!self) return std::unexpected(self.error());
    return {};
  }
  return arkv_validate::actor_id(v, *target);
}

// Counter elements (24 bytes) behind the vector at `vec`, actors strictly ascending; float
// amounts finite, as every other reader of counters takes them.
VResult counter_elements(Validator& v, std::uint32_t vec, bool float_amounts) {
  auto first = elements(v, vec, arkv_size::kCounterElement);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n = count_of(v, vec);
  if (n == 0) return {};
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t e = *first + i * arkv_size::kCounterElement;
    ZELTO_ARKV_TRY(arkv_validate::actor_id(v, e));
    // The amount lies at byte 16 of the element. NaN and infinity are refused for floats, whereas
    // every bit pattern is a usable integer.
    if (float_amounts && !std::isfinite(load_le<double>(v.at(e + 16)))) return std::unexpected(AErr::kInvalidValue);
    // Both ids have passed actor_id by now, so their bytes can be read through the views. Equal
    // neighbours fail too, which leaves one element per actor.
    if (i > 0 && compare_bytes(ArchivedActorId(v.at(e - arkv_size::kCounterElement)).bytes(),
                               ArchivedActorId(v.at(e)).bytes()) >= 0)
      return std::unexpected(AErr::kInvalidValue);
  }
  return {};
}

VResult typed_value(Validator& v, std::uint32_t pos);

VResult tombstone(Validator& v, std::uint32_t pos) {
  // Layout: flag at 0, add-wins dots at 1, their summary at 9, second flag at 17, remove-wins dots
  // at 18. A half whose flag is 0 must have its bytes all zero: 16 in the first half, 8 in the
  // second.
  ZELTO_ARKV_TRY(v.check_range(pos, arkv_size::kTombstone));
  ZELTO_ARKV_TRY(flag(v, pos));
  if (*v.at(pos) == 1) {
    ZELTO_ARKV_TRY(arkv_validate::dotset(v, pos + 1));
    ZELTO_ARKV_TRY(arkv_validate::summary(v, pos + 9));
  } else {
    ZELTO_ARKV_TRY(zeros(v, pos + 1, 16));
  }
  ZELTO_ARKV_TRY(flag(v, pos + 17));
  if (*v.at(pos + 17) == 1) return arkv_validate::dotset(v, pos + 18);
  return zeros(v, pos + 18, 8);
}

VResult map_elements(Validator& v, std::uint32_t vec) {
  auto first = elements(v, vec, arkv_size::kMapElement);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n = count_of(v, vec);
  if (n == 0) return {};
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t e = *first + i * arkv_size::kMapElement;
    // The key's pointer and length fill the first 8 bytes of the element, and the entry starts
    // right after them.
    ZELTO_ARKV_TRY(archive::validate_text(v, e));
    ZELTO_ARKV_TRY(arkv_validate::map_entry(v, e + 8));
  }
  // The order is checked in a second pass because key() and crdt_type() follow offsets, which is
  // allowed only once the elements have been validated. The strict order found here is what find()
  // and key_range() depend on.
  ArchivedAWRWMap m(v.at(*first), n);
  for (std::uint32_t i = 1; i < n; ++i)
    if (compare_variant(m.key(i - 1), m.entry(i - 1).crdt_type(), m.key(i), m.entry(i).crdt_type()) >= 0)
      return std::unexpected(AErr::kInvalidValue);
  return {};
}

VResult set(Validator& v, std::uint32_t pos) {
  // The record holds the vector of members at 0 and an optional pointer to the active dots at 8.
  ZELTO_ARKV_TRY(v.check_range(pos, arkv_size::kSet));
  auto first = elements(v, pos, arkv_size::kSetMember);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n = count_of(v, pos);
  if (n != 0) {
    Deeper d(v);
    ZELTO_ARKV_TRY(d.result());
    // Holds the previous member as an owned value, so each member is converted once and not twice.
    std::optional<types::Value> prev;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t e = *first + i * arkv_size::kSetMember;
      ZELTO_ARKV_TRY(v.check<types::Value>(e));
      // A member is a 9-byte value followed by the vector of its dots.
      ZELTO_ARKV_TRY(arkv_validate::dotset(v, e + 9));
      // A member without dots is refused here, although to_owned() would just leave it out.
      if (count_of(v, e + 9) == 0) return std::unexpected(AErr::kInvalidValue);
      // Members are distinct and in ValueOrd order; equal numbers of different kinds are one
      // member, so the check runs on the values themselves.
      types::Value cur = types::ArchivedValue(v.at(e)).to_value();
      if (prev && types::old_builder_query_collate(*prev, cur) >= 0) return std::unexpected(AErr::kInvalidValue);
      prev = std::move(cur);
    }
  }
  if (load_le<std::int32_t>(v.at(pos + 8)) == kNone) return {};
  auto vec = v.follow(pos + 8, pos + 8, 8);
  if (!vec) return std::unexpected(vec.error());
  // Two levels are entered for the active dots, one for the vector record behind the pointer and
  // one for its elements. Both last until the function returns.
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  auto afirst = elements(v, *vec, arkv_size::kActiveDots);
  if (!afirst) return std::unexpected(afirst.error());
  const std::uint32_t na = count_of(v, *vec);
  if (na == 0) return {};
  Deeper d2(v);
  ZELTO_ARKV_TRY(d2.result());
  for (std::uint32_t i = 0; i < na; ++i) {
    const std::uint32_t e = *afirst + i * arkv_size::kActiveDots;
    ZELTO_ARKV_TRY(arkv_validate::actor_id(v, e));
    if (i > 0 && compare_bytes(ArchivedActorId(v.at(e - arkv_size::kActiveDots)).bytes(),
                               ArchivedActorId(v.at(e)).bytes()) >= 0)
      return std::unexpected(AErr::kInvalidValue);
    auto cfirst = elements(v, e + 8, 8);
    if (!cfirst) return std::unexpected(cfirst.error());
    const std::uint32_t nc = count_of(v, e + 8);
    // Starts at the second counter, so lists of none or one pass. Equal neighbours are refused: 2,
    // 5, 5 fails at k = 2.
    for (std::uint32_t k = 1; k < nc; ++k)
      if (load_le<std::uint64_t>(v.at(*cfirst + (k - 1) * 8)) >= load_le<std::uint64_t>(v.at(*cfirst + k * 8)))
        return std::unexpected(AErr::kInvalidValue);
  }
  return {};
}

// A register record of `size` bytes at the pointer at `ptr`: value checked by `check_value`,
// then the dot pointer and the bottom flag at `value_size` and `value_size + 4`.
template <class CheckValue>
VResult register_at(Validator& v, std::uint32_t ptr, std::uint32_t size, std::uint32_t value_size,
                    CheckValue&& check_value) {
  // The sizes are those of the fixed part. For a value register the value takes 9 bytes, so the
  // dot pointer is at 9 and the bottom flag at 13.
  auto target = v.follow(ptr, ptr, size);
  if (!target) return std::unexpected(target.error());
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  ZELTO_ARKV_TRY(check_value(*target));
  // The dot may be the zero dot, which dot_ref accepts without an actor.
  ZELTO_ARKV_TRY(dot_ref(v, *target + value_size));
  return flag(v, *target + value_size + 4);
}

VResult typed_value(Validator& v, std::uint32_t pos) {
  // A typed value is a tag byte and 8 more bytes. Maps and counters use these as offset and count,
  // so they are passed on as a vector at pos + 1. Nested maps lead back here through map_entry,
  // and the Deeper objects on the way account for the depth.
  ZELTO_ARKV_TRY(v.check_range(pos, arkv_size::kTypedValue));
  const std::uint8_t tag = *v.at(pos);
  switch (tag) {
    case 0: return map_elements(v, pos + 1);
    case 1: return counter_elements(v, pos + 1, true);
    default: break;
  }
  if (tag > 5) return std::unexpected(AErr::kInvalidValue);
  // The other kinds need only the 4-byte offset, so the last 4 bytes must be zero.
  ZELTO_ARKV_TRY(zeros(v, pos + 5, 4));
  switch (tag) {
    case 2:
      return register_at(v, pos + 1, arkv_size::kValueRegister, 9,
                         [&](std::uint32_t at) { return v.check<types::Value>(at); });
    case 3:
      return register_at(v, pos + 1, arkv_size::kAttachmentRegister, 25,
                         [&](std::uint32_t at) { return v.check<types::AttachmentHandle>(at); });
    case 4:
      // The base is an 8-byte integer that needs no check, so the callback validates the counter
      // vector instead. That vector starts at 13, after the integer (8), the dot pointer (4) and
      // the bottom flag (1).
      return register_at(v, pos + 1, arkv_size::kStCounter, 8,
                         [&](std::uint32_t at) { return counter_elements(v, at + 13, false); });
    default: {
      auto target = v.follow(pos + 1, pos + 1, arkv_size::kSet);
      if (!target) return std::unexpected(target.error());
      Deeper d(v);
      ZELTO_ARKV_TRY(d.result());
      return set(v, *target);
    }
  }
}

}  // namespace

namespace arkv_validate {

std::expected<void, archive::Error> actor_id(archive::Validator& v, std::uint32_t pos) {
  ZELTO_ARKV_TRY(v.check_range(pos, arkv_size::kActorId));
  const std::uint32_t len = load_le<std::uint32_t>(v.at(pos + 4));
  // The length is bounded on both sides before the pointer is followed. An empty id is refused
  // here, and dot_ref alone makes an exception for the zero dot.
  if (len == 0 || len > ActorId::kMaxLen) return std::unexpected(AErr::kInvalidValue);
  auto target = v.follow(pos, pos, len);
  if (!target) return std::unexpected(target.error());
  return {};
}

std::expected<void, archive::Error> summary(archive::Validator& v, std::uint32_t pos) {
  // No separate range check is needed, since elements() begins by checking the vector's 8 bytes.
  auto first = elements(v, pos, arkv_size::kSummaryEntry);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n = count_of(v, pos);
  if (n == 0) return {};
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t e = *first + i * arkv_size::kSummaryEntry;
    ZELTO_ARKV_TRY(actor_id(v, e));
    // Strict order by actor bytes also rules out two entries for one actor, which could give two
    // different counters for it.
    if (i > 0 && compare_bytes(ArchivedActorId(v.at(e - arkv_size::kSummaryEntry)).bytes(),
                               ArchivedActorId(v.at(e)).bytes()) >= 0)
      return std::unexpected(AErr::kInvalidValue);
  }
  return {};
}

std::expected<void, archive::Error> dotset(archive::Validator& v, std::uint32_t pos) {
  auto first = elements(v, pos, 4);
  if (!first) return std::unexpected(first.error());
  const std::uint32_t n = count_of(v, pos);
  if (n == 0) return {};
  Deeper d(v);
  ZELTO_ARKV_TRY(d.result());
  // Every dot record is validated before the order check below, because comparing dots reads
  // through two offsets, to the record and to its actor's bytes.
  for (std::uint32_t i = 0; i < n; ++i) ZELTO_ARKV_TRY(dot_ref(v, *first + i * 4));
  ArchivedDotset s(v.at(pos));
  for (std::uint32_t i = 1; i < n; ++i)
    if (compare_dots(s[i - 1], s[i]) >= 0) return std::unexpected(AErr::kInvalidValue);
  return {};
}

std::expected<void, archive::Error> map_entry(archive::Validator& v, std::uint32_t pos) {
  // Layout: dots at 0, tombstone pointer at 8, value flag at 12, and 9 bytes for a typed value at
  // 13.
  ZELTO_ARKV_TRY(v.check_range(pos, arkv_size::kEntry));
  ZELTO_ARKV_TRY(dotset(v, pos));
  if (load_le<std::int32_t>(v.at(pos + 8)) != kNone) {
    auto target = v.follow(pos + 8, pos + 8, arkv_size::kTombstone);
    if (!target) return std::unexpected(target.error());
    Deeper d(v);
    ZELTO_ARKV_TRY(d.result());
    ZELTO_ARKV_TRY(tombstone(v, *target));
  }
  ZELTO_ARKV_TRY(flag(v, pos + 12));
  if (*v.at(pos + 12) == 1) return typed_value(v, pos + 13);
  // A removed entry uses the typed value's 9 bytes differently: the first is the CrdtType code it
  // had, and the other 8 must be zero.
  if (*v.at(pos + 13) > static_cast<std::uint8_t>(CrdtType::Set)) return std::unexpected(AErr::kInvalidValue);
  return zeros(v, pos + 14, 8);
}

}  // namespace arkv_validate

}  // namespace zelto::crdt
