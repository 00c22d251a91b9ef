/*
 * Implements an approximate counting set over 64-bit hashes as an open-addressed table with linear
 * probing, and wraps it in a filter keyed by collection and id that carries a revision number. A
 * key's bytes are hashed, the table keeps the leading bits of the hash, and the top of those picks
 * the slot where a probe starts. Lookup, insertion, removal and growth share one probing helper
 * that works on either slot width. Repeat counts live beside the table, keyed by the same stored
 * bits, so they stay valid when slots move.
 */
#include "store/doc_id_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "service_registry/service_registry.h"
#include "xxh3/xxh3.h"

namespace zelto::store::doc_id_filter {

namespace {

constexpr std::string_view kTarget = "zelto_store::doc_id_filter";
// 64 slots: below that a table is all overhead.
constexpr unsigned kMinQuotientBits = 6;
// 2^40 slots is far beyond any maximum this filter is configured with.
constexpr unsigned kMaxQuotientBits = 40;
// A fingerprint + 1 must fit a slot.
constexpr unsigned kMaxFingerprintBits = 63;

// The fallback of new_as_configured, which panics unless create accepts these. 1000000 entries
// take 2^21 slots, as 2^20 hold 996148.
constexpr std::uint64_t kDefaultInitialCapacity = 0;
constexpr std::uint64_t kDefaultMaxCapacity = 1000000;
constexpr double kDefaultErrorRate = 0.01;

// The smallest size whose full capacity covers `capacity`; 0 gives the minimum of 6 bits. A result
// of kMaxQuotientBits + 1 means that no permitted size is enough, which create tests for.
unsigned quotient_bits_for(std::uint64_t capacity) {
  unsigned q = kMinQuotientBits;
  while (q <= kMaxQuotientBits && QuotientFilter::capacity_at(q) < capacity) ++q;
  return q;
}

// A fingerprint + 1 fits a four-byte slot.
constexpr unsigned kMaxNarrowFingerprintBits = 31;

// The probes over one table of slots, `Slots` a (const) vector of four- or eight-byte slots.
template <class Slots>
struct Probe {
  Slots& slots;
  unsigned fingerprint_bits;
  unsigned quotient_bits;

  // Masking wraps an index correctly because slot counts are powers of two.
  std::uint64_t mask() const noexcept { return slots.size() - 1; }
  // With 13-bit fingerprints and 6 quotient bits the shift is 7, giving homes 0 to 63.
  std::uint64_t home(std::uint64_t fingerprint) const noexcept {
    return fingerprint >> (fingerprint_bits - quotient_bits);
  }
  // The slot holding `fingerprint`, or the empty slot where its probe ended (as `found` false).
  std::uint64_t find(std::uint64_t fingerprint, bool& found) const noexcept {
    // The table is never full, so every probe ends at the fingerprint or at an empty slot.
    for (std::uint64_t i = home(fingerprint);; i = (i + 1) & mask()) {
      // Widened to 64 bits, so the comparison with fingerprint + 1 is exact for four-byte slots
      // too.
      const std::uint64_t s = slots[i];
      if (s == 0) {
        found = false;
        return i;
      }
      if (s == fingerprint + 1) {
        found = true;
        return i;
      }
    }
  }
  // Needs an empty slot in the table; a fingerprint already present is rewritten in place.
  void place(std::uint64_t fingerprint) {
    bool found = false;
    auto slot = find(fingerprint, found);
    slots[slot] = static_cast<typename std::remove_cvref_t<Slots>::value_type>(fingerprint + 1);
  }
  void erase_at(std::uint64_t slot) {
    // Backward shift: an entry further along the probe run moves into the hole unless its home
    // lies after the hole, so no probe run is ever broken.
    std::uint64_t hole = slot;
    for (std::uint64_t j = (slot + 1) & mask(); slots[j] != 0; j = (j + 1) & mask()) {
      const std::uint64_t h = home(slots[j] - 1);
      // Compares the wrapped distances to j from its home and from the hole. With 64 slots and the
      // hole at 63, an entry at 1 with home 62 has 3 >= 2 and moves; one with home 0 has 1 < 2 and
      // stays.
      if (((j - h) & mask()) >= ((j - hole) & mask())) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = 0;
  }
};

template <class Slots>
Probe<Slots> probe(Slots& slots, unsigned fingerprint_bits, unsigned quotient_bits) {
  return Probe<Slots>{slots, fingerprint_bits, quotient_bits};
}

}  // namespace

// ---------------------------------------------------------------- QuotientFilter

std::uint64_t QuotientFilter::capacity_at(unsigned quotient_bits) noexcept {
  // 64 slots give (1216 + 19) / 20 = 61. The slots left over are what lets find stop on an absent
  // fingerprint.
  return ((std::uint64_t{1} << quotient_bits) * 19 + 19) / 20;
}

std::expected<QuotientFilter, std::string> QuotientFilter::create(std::uint64_t initial_capacity,
                                                                 std::uint64_t max_capacity, double error_rate) {
  // The negated range test also refuses NaN, for which both comparisons are false.
  if (!(error_rate > 0.0 && error_rate < 1.0)) return std::unexpected("the error rate must lie between 0 and 1");
  if (max_capacity == 0) return std::unexpected("the maximum capacity must not be 0");
  if (initial_capacity > max_capacity) return std::unexpected("the initial capacity exceeds the maximum capacity");
  const unsigned max_q = quotient_bits_for(max_capacity);
  if (max_q > kMaxQuotientBits) return std::unexpected("the maximum capacity is too large");
  // Fingerprints keep the same bits at every size, so the error rate only improves below the
  // largest size.
  const auto remainder = static_cast<unsigned>(std::max(1.0, std::ceil(std::log2(1.0 / error_rate))));
  const unsigned fingerprint_bits = std::min(kMaxFingerprintBits, max_q + remainder);
  return QuotientFilter(std::min(quotient_bits_for(initial_capacity), max_q), max_q, fingerprint_bits);
}

// The slot width is settled here for good, since growth changes the quotient bits but not the
// fingerprint bits. An all-ones 32-bit fingerprint + 1 would wrap to 0, the empty mark, in four
// bytes, hence the limit of 31.
QuotientFilter::QuotientFilter(unsigned quotient_bits, unsigned max_quotient_bits, unsigned fingerprint_bits)
    : quotient_bits_(quotient_bits), max_quotient_bits_(max_quotient_bits), fingerprint_bits_(fingerprint_bits) {
  const std::size_t n = std::size_t{1} << quotient_bits;
  if (fingerprint_bits <= kMaxNarrowFingerprintBits) {
    slots_.emplace<std::vector<std::uint32_t>>(n, 0);
  } else {
    slots_.emplace<std::vector<std::uint64_t>>(n, 0);
  }
}

std::uint64_t QuotientFilter::slot_count() const noexcept {
  return std::visit([](const auto& slots) -> std::uint64_t { return slots.size(); }, slots_);
}

std::size_t QuotientFilter::slot_bytes() const noexcept {
  return std::visit([](const auto& slots) { return sizeof(slots[0]); }, slots_);
}

std::uint64_t QuotientFilter::capacity() const noexcept {
  // Below the largest size the table grows early, which keeps probes short; only the largest
  // size fills up to the capacity it reports.
  if (quotient_bits_ < max_quotient_bits_) return (std::uint64_t{3} << quotient_bits_) / 4;
  return capacity_at(quotient_bits_);
}

void QuotientFilter::grow() {
  std::visit(
      [this](auto& slots) {
        // Sized from the old quotient_bits_, so this must come before the increment, and the probe
        // after it, or entries would land by their old homes. extra_counts_ stays as it is,
        // because its keys do not depend on the table size.
        auto old = std::exchange(slots, std::remove_cvref_t<decltype(slots)>(std::size_t{2} << quotient_bits_, 0));
        ++quotient_bits_;
        auto p = probe(slots, fingerprint_bits_, quotient_bits_);
        for (auto s : old) {
          if (s != 0) p.place(s - 1);
        }
      },
      slots_);
}

// A fingerprint already held needs no slot, so it neither grows the table nor is refused by a full
// one. A refusal leaves the filter unchanged.
std::expected<void, CapacityExceeded> QuotientFilter::insert(std::uint64_t hash, std::uint64_t max_count) {
  const auto fp = fingerprint(hash);
  bool found = false;
  std::visit([&](const auto& slots) { probe(slots, fingerprint_bits_, quotient_bits_).find(fp, found); }, slots_);
  if (found) {
    // A missing entry is created as 0, a count of one. With max_count 10, extra stops at 9 and the
    // call still succeeds; a zero entry is dropped again below.
    auto& extra = extra_counts_[fp];
    if (max_count > 0 && extra < max_count - 1) ++extra;
    if (extra == 0) extra_counts_.erase(fp);
    return {};
  }
  // Below the largest size, 64 slots have a capacity of 48, so the 49th distinct fingerprint
  // doubles the table first.
  if (len_ + 1 > capacity()) {
    if (quotient_bits_ >= max_quotient_bits_) return std::unexpected(CapacityExceeded{max_capacity()});
    grow();
  }
  // Probes afresh, because growing moves the slots.
  std::visit([&](auto& slots) { probe(slots, fingerprint_bits_, quotient_bits_).place(fp); }, slots_);
  ++len_;
  return {};
}

// Keys whose stored bits agree share one entry and its count, so a count is taken whichever of
// them added it.
bool QuotientFilter::remove(std::uint64_t hash) {
  const auto fp = fingerprint(hash);
  return std::visit(
      [&](auto& slots) {
        auto p = probe(slots, fingerprint_bits_, quotient_bits_);
        bool found = false;
        auto slot = p.find(fp, found);
        if (!found) return false;
        // Extra counts go first; the slot is freed and len_ lowered when the last count goes.
        if (auto it = extra_counts_.find(fp); it != extra_counts_.end()) {
          if (--it->second == 0) extra_counts_.erase(it);
          return true;
        }
        p.erase_at(slot);
        --len_;
        return true;
      },
      slots_);
}

bool QuotientFilter::contains(std::uint64_t hash) const {
  bool found = false;
  std::visit([&](const auto& slots) { probe(slots, fingerprint_bits_, quotient_bits_).find(fingerprint(hash), found); },
             slots_);
  return found;
}

// Keeps the slot count, so a grown table does not shrink.
void QuotientFilter::clear() {
  std::visit([](auto& slots) { std::ranges::fill(slots, 0); }, slots_);
  extra_counts_.clear();
  len_ = 0;
}

// ---------------------------------------------------------------- DocIdFilter

DocIdFilter DocIdFilter::new_as_configured(const service_registry::ServiceRegistry& registry) {
  auto params = registry.get<configuration::ParameterStore>();
  const auto initial = params->get<std::uint64_t>("doc_id_filter_initial_capacity");
  const auto max = params->get<std::uint64_t>("doc_id_filter_max_capacity");
  const auto error_rate = *params->watch<double>("doc_id_filter_error_rate").borrow();
  auto filter = QuotientFilter::create(initial, max, error_rate);
  if (!filter) {
    ZLOG_ERROR(kTarget, "DocIdFilter: failed to create QFilter", logging::field("error", filter.error()),
               logging::field("initial_capacity", initial), logging::field("max_capacity", max),
               logging::field("error_rate", error_rate));
    // All three defaults replace the configured values together, even if just one was at fault.
    filter = QuotientFilter::create(kDefaultInitialCapacity, kDefaultMaxCapacity, kDefaultErrorRate);
    if (!filter) zelto::panic("DocIdFilter: failed to create QFilter with the default sizes");
  }
  return DocIdFilter(std::move(*filter));
}

// Hashing in pieces equals hashing the joined bytes, so the order of the updates is the key
// layout. Values given to contains_fingerprint must be computed the same way.
std::uint64_t DocIdFilter::fingerprint(std::string_view collection, std::span<const std::uint8_t> doc_id) {
  static constexpr std::array<std::uint8_t, 1> kSeparator{0xFF};
  std::array<std::uint8_t, 8> length{};
  auto n = static_cast<std::uint64_t>(doc_id.size());
  // A size of 300 becomes 0x2C, 0x01 and six zero bytes, whatever the host's byte order.
  for (auto& b : length) {
    b = static_cast<std::uint8_t>(n & 0xFF);
    n >>= 8;
  }
  xxh3::Hasher64 hasher(0);
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(collection.data()), collection.size()));
  hasher.update(kSeparator);
  hasher.update(length);
  hasher.update(doc_id);
  return hasher.digest();
}

std::expected<void, CapacityExceeded> DocIdFilter::insert_new(std::string_view collection,
                                                              std::span<const std::uint8_t> doc_id) {
  auto inserted = filter_.insert(fingerprint(collection, doc_id), std::numeric_limits<std::uint64_t>::max());
  // A repeated key moves the revision too, since its count changed.
  if (inserted) bump_revision();
  return inserted;
}

bool DocIdFilter::remove(std::string_view collection, std::span<const std::uint8_t> doc_id) {
  if (!filter_.remove(fingerprint(collection, doc_id))) return false;
  bump_revision();
  return true;
}

bool DocIdFilter::contains(std::string_view collection, std::span<const std::uint8_t> doc_id) const {
  return filter_.contains(fingerprint(collection, doc_id));
}

void DocIdFilter::clear() {
  // Tested before the table is emptied, as len() is 0 afterwards.
  if (filter_.len() > 0) bump_revision();
  filter_.clear();
}

void DocIdFilter::bump_revision() {
  // After the wrap, revision values can repeat, hence the alert.
  if (revision_ == std::numeric_limits<std::uint64_t>::max()) {
    ZLOG_ERROR(kTarget, "[ALERT] - DocIdFilter: overflow in revision counter");
    revision_ = 0;
    return;
  }
  ++revision_;
}

}  // namespace zelto::store::doc_id_filter
