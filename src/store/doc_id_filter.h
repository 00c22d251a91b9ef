#pragma once
// The approximate set of (collection, document id) keys with which replication records the
// documents a peer subscribed to by id. Membership may answer yes for a key never inserted, at
// about the configured error rate; it never answers no for a key inserted and not removed.
//
// Keys are reduced to fingerprints (XXH3-64 of the key's bytes); the table stores a fixed number
// of each fingerprint's bits, with its quotient (leading bits) choosing the home slot, and counts
// repeated insertions. It grows by doubling up to its maximum size, where it refuses new keys.
// A slot takes four bytes when the fingerprints fit them (the configured sizes, up to some 2^24
// keys at a 1 % error rate), eight otherwise: a bulk's receiver holds a filter of every document.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::store::doc_id_filter {

// A full filter at its largest size; carries the number of entries it holds then.
struct CapacityExceeded {
  std::uint64_t max_capacity = 0;
  friend bool operator==(const CapacityExceeded&, const CapacityExceeded&) = default;
};

// A resizable counting quotient table of fingerprints.
class QuotientFilter {
 public:
  // Refuses an error rate outside (0, 1), a maximum capacity of 0 or beyond what a table can
  // address, and an initial capacity above the maximum.
  static std::expected<QuotientFilter, std::string> create(std::uint64_t initial_capacity,
                                                           std::uint64_t max_capacity, double error_rate);

  // Adds one count of `hash`'s fingerprint (never beyond `max_count`).
  std::expected<void, CapacityExceeded> insert(std::uint64_t hash, std::uint64_t max_count);
  // Takes one count of `hash`'s fingerprint; whether there was one.
  bool remove(std::uint64_t hash);
  bool contains(std::uint64_t hash) const;
  void clear();

  // Distinct fingerprints held.
  std::uint64_t len() const noexcept { return len_; }
  // Entries the table holds at its current size before it must grow.
  std::uint64_t capacity() const noexcept;
  // Entries it holds at its largest size: 19/20 of its slots, rounded up.
  std::uint64_t max_capacity() const noexcept { return capacity_at(max_quotient_bits_); }
  std::uint64_t slot_count() const noexcept;
  // 4 or 8.
  std::size_t slot_bytes() const noexcept;
  unsigned fingerprint_bits() const noexcept { return fingerprint_bits_; }

  static std::uint64_t capacity_at(unsigned quotient_bits) noexcept;

 private:
  QuotientFilter(unsigned quotient_bits, unsigned max_quotient_bits, unsigned fingerprint_bits);
  std::uint64_t fingerprint(std::uint64_t hash) const noexcept { return hash >> (64 - fingerprint_bits_); }
  void grow();

  unsigned quotient_bits_;
  unsigned max_quotient_bits_;
  unsigned fingerprint_bits_;
  // Fingerprint + 1 per slot; 0 is an empty slot.
  std::variant<std::vector<std::uint32_t>, std::vector<std::uint64_t>> slots_;
  // Count - 1 of the fingerprints inserted more than once (rare: ids are inserted once).
  std::unordered_map<std::uint64_t, std::uint64_t> extra_counts_;
  std::uint64_t len_ = 0;
};

class DocIdFilter {
 public:
  // Sized by "doc_id_filter_initial_capacity", "doc_id_filter_max_capacity" and
  // "doc_id_filter_error_rate"; sizes the table refuses fall back to the defaults.
  static DocIdFilter new_as_configured(const service_registry::ServiceRegistry& registry);
  explicit DocIdFilter(QuotientFilter filter, std::uint64_t revision = 0)
      : filter_(std::move(filter)), revision_(revision) {}

  // XXH3-64 (seed 0) of: the collection name's bytes, 0xFF, the id's byte length as a
  // little-endian u64, the id's bytes (its stored TLV form).
  static std::uint64_t fingerprint(std::string_view collection, std::span<const std::uint8_t> doc_id);

  std::expected<void, CapacityExceeded> insert_new(std::string_view collection, std::span<const std::uint8_t> doc_id);
  bool remove(std::string_view collection, std::span<const std::uint8_t> doc_id);
  bool contains(std::string_view collection, std::span<const std::uint8_t> doc_id) const;
  bool contains_fingerprint(std::uint64_t fingerprint) const { return filter_.contains(fingerprint); }
  void clear();

  std::uint64_t len() const noexcept { return filter_.len(); }
  bool is_empty() const noexcept { return len() == 0; }
  // Changes whenever the content changes.
  std::uint64_t revision() const noexcept { return revision_; }
  const QuotientFilter& filter() const noexcept { return filter_; }

 private:
  void bump_revision();

  QuotientFilter filter_;
  std::uint64_t revision_ = 0;
};

}  // namespace zelto::store::doc_id_filter
