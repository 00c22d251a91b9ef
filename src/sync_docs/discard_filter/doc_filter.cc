#include "sync_docs/discard_filter/doc_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "logging/panic.h"
#include "xxh3/xxh3.h"

namespace zelto::sync_docs::discard_filter {

KeyHashes hash_key(std::string_view collection, std::span<const std::uint8_t> doc_id) {
  // The key's bytes laid out once, with room for the 0x00 of h2, so that both hashes are one-shot
  // digests: the streaming state costs more than the hashing for keys this short.
  const std::size_t n = collection.size() + 1 + doc_id.size() + 8;
  std::uint8_t small[256];
  std::vector<std::uint8_t> large;
  std::uint8_t* buf = small;
  if (n + 1 > sizeof small) {
    large.resize(n + 1);
    buf = large.data();
  }
  std::uint8_t* p = buf;
  p = std::copy(collection.begin(), collection.end(), p);
  *p++ = 0xff;
  p = std::copy(doc_id.begin(), doc_id.end(), p);
  std::uint64_t len = doc_id.size();
  for (int i = 0; i < 8; ++i) {
    *p++ = static_cast<std::uint8_t>(len);
    len >>= 8;
  }
  *p = 0x00;
  KeyHashes out;
  out.h1 = xxh3::hash64(std::span<const std::uint8_t>(buf, n));
  out.h2 = xxh3::hash64(std::span<const std::uint8_t>(buf, n + 1));
  if (out.h2 == 0) out.h2 = 1;
  return out;
}

namespace {

// Calls f(byte index, bit mask) for each of the key's k positions.
template <class F>
bool for_each_position(const Bloom& b, const KeyHashes& h, F&& f) {
  const std::uint64_t slice = b.slice_len();
  std::uint64_t x = h.h1;
  std::uint64_t y = h.h2;
  for (std::uint32_t i = 0; i < b.k; ++i) {
    const std::uint64_t p = x % slice + std::uint64_t{i} * slice;
    if (!f(static_cast<std::size_t>(p / 8), static_cast<std::uint8_t>(1u << (p % 8)))) return false;
    x += y;
    y += i;
  }
  return true;
}

}  // namespace

bool Bloom::contains(const KeyHashes& h) const {
  return for_each_position(*this, h, [&](std::size_t byte, std::uint8_t mask) { return (bits[byte] & mask) != 0; });
}

void Bloom::insert(const KeyHashes& h) {
  for_each_position(*this, h, [&](std::size_t byte, std::uint8_t mask) {
    bits[byte] |= mask;
    return true;
  });
}

DocFilter::DocFilter(std::uint64_t est_insertions, double desired_error_prob)
    : desired_error_prob_(desired_error_prob), est_insertions_(est_insertions) {
  if (!(desired_error_prob > 0.0 && desired_error_prob < 1.0))
    zelto::panic(fmt::format("DocFilter: error probability {} outside (0, 1)", desired_error_prob));
}

std::expected<DocFilter, cbor::Error> DocFilter::from_wire(std::vector<Bloom> blooms, double desired_error_prob,
                                                           std::uint64_t est_insertions, std::uint64_t inserts,
                                                           std::uint64_t capacity) {
  if (!(desired_error_prob > 0.0 && desired_error_prob < 1.0))
    return std::unexpected(cbor::invalid_value(fmt::format("floating point `{}`", desired_error_prob),
                                               "an error probability between 0 and 1"));
  for (const auto& b : blooms) {
    if (b.k < 1 || b.k > kMaxSlices)
      return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", b.k), "a number of slices from 1 to 64"));
    if (b.bits.empty()) return std::unexpected(cbor::invalid_length(0, "a bit buffer of at least one byte"));
    if (b.slice_len() == 0)
      return std::unexpected(cbor::invalid_value(fmt::format("{} slices of {} bits", b.k, b.bits.size() * 8),
                                                 "at least one bit per slice"));
  }
  DocFilter f;
  f.blooms_ = std::move(blooms);
  f.desired_error_prob_ = desired_error_prob;
  f.est_insertions_ = est_insertions;
  f.inserts_ = inserts;
  f.capacity_ = capacity;
  return f;
}

bool DocFilter::may_contain(std::string_view collection, std::span<const std::uint8_t> doc_id) const {
  if (blooms_.empty()) return false;
  const KeyHashes h = hash_key(collection, doc_id);
  for (const auto& b : blooms_)
    if (b.contains(h)) return true;
  return false;
}

bool DocFilter::insert(std::string_view collection, std::span<const std::uint8_t> doc_id) {
  const KeyHashes h = hash_key(collection, doc_id);
  for (const auto& b : blooms_)
    if (b.contains(h)) return false;
  if (inserts_ >= capacity_) grow();
  ++inserts_;
  blooms_.back().insert(h);
  return true;
}

void DocFilter::grow() {
  const auto n = static_cast<double>(blooms_.size());
  const double error = desired_error_prob_ * std::pow(kTighteningRatio, n);
  // est_insertions × 2^n, saturating: only a filter far beyond any memory gets there. A filter
  // made for no keys still holds one per sub-filter and more in each later one, or every
  // insertion would add a sub-filter.
  std::uint64_t cap = std::max<std::uint64_t>(est_insertions_, 1);
  for (std::size_t i = 0; i < blooms_.size(); ++i)
    cap = cap > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : cap * 2;
  const auto k = static_cast<std::uint32_t>(std::ceil(std::log2(1.0 / error)));
  const double slice_bits = std::ceil(static_cast<double>(cap) / std::numbers::ln2);
  // A sub-filter past what memory can hold is a broken invariant (a filter grown by billions of
  // keys), not something to wrap around into a small one.
  const double total_bits = static_cast<double>(k) * slice_bits;
  if (!(total_bits < 0x1p62)) zelto::panic(fmt::format("DocFilter: a sub-filter of {} bits", total_bits));
  const auto bytes = static_cast<std::size_t>((static_cast<std::uint64_t>(total_bits) + 7) / 8);
  blooms_.push_back(Bloom{std::vector<std::uint8_t>(bytes, 0), k});
  capacity_ = cap > std::numeric_limits<std::uint64_t>::max() - capacity_ ? std::numeric_limits<std::uint64_t>::max()
                                                                          : capacity_ + cap;
}

}  // namespace zelto::sync_docs::discard_filter
