// A growable Bloom filter of document keys, (collection name, encoded document id). Both peers of
// a session test keys against the same filter, so the hashing, bit positions and growth below
// are a shared format, not an implementation detail: change none of them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/codec.h"

namespace zelto::sync_docs::discard_filter {

// The two 64-bit hashes of a key from which its positions in every sub-filter follow.
struct KeyHashes {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;  // never 0
  friend bool operator==(const KeyHashes&, const KeyHashes&) = default;
};

// XXH3-64 (seed 0) over the collection name, a 0xFF byte, the id's bytes and the id's length as
// 8 bytes little-endian gives h1; one more 0x00 byte gives h2 (0 becomes 1).
KeyHashes hash_key(std::string_view collection, std::span<const std::uint8_t> doc_id);

// One sub-filter: a bit buffer split into k slices of equal length, one position in each.
struct Bloom {
  std::vector<std::uint8_t> bits;
  std::uint32_t k = 1;

  // (bytes × 8) / k: 0 only for a malformed sub-filter, which from_wire refuses.
  std::uint64_t slice_len() const { return k == 0 ? 0 : (std::uint64_t{bits.size()} * 8) / k; }
  // Whether every position of the key is set.
  bool contains(const KeyHashes& h) const;
  void insert(const KeyHashes& h);

  friend bool operator==(const Bloom&, const Bloom&) = default;
};

class DocFilter {
 public:
  // The tightening of the error probability from one sub-filter to the next.
  static constexpr double kTighteningRatio = 0.8515625;
  // The most slices a received sub-filter may have: 64 positions per key already take a filter
  // far beyond any error probability a peer asks for.
  static constexpr std::uint32_t kMaxSlices = 64;

  // An empty filter (no sub-filter yet: the first insertion adds one for `est_insertions` keys).
  // 0 < desired_error_prob < 1 is the caller's promise; anything else ends the process.
  DocFilter(std::uint64_t est_insertions, double desired_error_prob);

  // A filter as a peer or the session metadata sent it, checked so that every later lookup is
  // defined: 0 < desired_error_prob < 1, and every sub-filter with 1 to 64 slices and at least
  // one bit per slice (so at least one byte). Anything else fails with the reader's
  // invalid-value or invalid-length error; nothing here ends the process.
  static std::expected<DocFilter, cbor::Error> from_wire(std::vector<Bloom> blooms, double desired_error_prob,
                                                         std::uint64_t est_insertions, std::uint64_t inserts,
                                                         std::uint64_t capacity);

  // Adds the key; false (and nothing changes) when the filter already reports it present.
  bool insert(std::string_view collection, std::span<const std::uint8_t> doc_id);
  // True when some sub-filter has every position of the key set. False is certain.
  bool may_contain(std::string_view collection, std::span<const std::uint8_t> doc_id) const;

  const std::vector<Bloom>& blooms() const { return blooms_; }
  double desired_error_prob() const { return desired_error_prob_; }
  std::uint64_t est_insertions() const { return est_insertions_; }
  std::uint64_t inserts() const { return inserts_; }
  std::uint64_t capacity() const { return capacity_; }

  // The wire map {"b": sub-filters, "e": error probability (shortest exact float), "t", "i", "c"},
  // each sub-filter {"b": bytes, "k": slices}.
  void write_cbor(cbor::Writer& w) const;
  static std::expected<DocFilter, cbor::Error> read_cbor(cbor::Reader& r, const cbor::Item& head);

  friend bool operator==(const DocFilter&, const DocFilter&) = default;

 private:
  DocFilter() = default;
  void grow();

  std::vector<Bloom> blooms_;
  double desired_error_prob_ = 0.5;
  std::uint64_t est_insertions_ = 0;
  std::uint64_t inserts_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace zelto::sync_docs::discard_filter
