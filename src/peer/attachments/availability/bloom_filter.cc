/*
 * Tests and records ids in a chain of bit arrays that lengthens as ids arrive, and converts that
 * chain to and from CBOR. An id is hashed once, and both lookups and inserts walk the same
 * positions derived from the two hashes. A lookup asks every sub-filter, while an insert first
 * does that lookup, then grows the chain if the count has reached capacity, and writes to the last
 * sub-filter only. Reading checks the untrusted fields before the filter is handed out, because
 * the position arithmetic has no checks of its own.
 */
#include "peer/attachments/availability/bloom_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "logging/panic.h"
#include "xxh3/xxh3.h"

namespace zelto::peer::attachments::availability {

IdHashes hash_id(std::span<const std::uint8_t> id_bytes) {
  const xxh3::U128 d = xxh3::hash128_value(id_bytes);
  // With a step of 0 the id would land on the same offset in every slice, so the k probes would no
  // longer differ.
  return IdHashes{d.low, d.high == 0 ? 1 : d.high};
}

namespace {

// Calls f(byte index, bit mask) for each of the id's k positions until f returns false.
template <class F>
bool for_each_position(const SubFilter& s, const IdHashes& h, F&& f) {
  // The slice length must not be 0, as it is the divisor below. Each position stays under k ×
  // slice, so it never passes the end of the bits. With k = 8, slice = 145, h1 = 1000 and h2 = 7,
  // i = 2 gives 290 + 1014 % 145 = 434, which is byte 54, mask 4.
  const std::uint64_t slice = s.slice_len();
  for (std::uint32_t i = 0; i < s.k; ++i) {
    const std::uint64_t p = std::uint64_t{i} * slice + (h.h1 + std::uint64_t{i} * h.h2) % slice;
    if (!f(static_cast<std::size_t>(p / 8), static_cast<std::uint8_t>(1u << (p % 8)))) return false;
  }
  return true;
}

// The hashes of sub-filter 0 for an error probability e: ceil(log2(1 / e)); sub-filter j takes
// j more, its error being e × 2^-(j+1).
std::uint32_t base_hashes(double e) { return static_cast<std::uint32_t>(std::ceil(-std::log2(e))); }

// Expands to several statements and declares two locals, so it needs a braced scope and a name not
// yet used there. The switch cases below have their own braces for this reason.
#define BLOOM_TRY(name, expr)                                                   \
  auto name##_result = (expr);                                                  \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

// The content of a byte string of either length.
std::expected<std::vector<std::uint8_t>, cbor::Error> read_byte_string(cbor::Reader& r) {
  BLOOM_TRY(item, r.next());
  if (item.type != cbor::Type::Bytes) return std::unexpected(cbor::invalid_type(cbor::describe(item), "a byte string"));
  return item.bytes();
}

std::expected<void, cbor::Error> skip_value(cbor::Reader& r) { return r.skip(); }

}  // namespace

bool SubFilter::contains(const IdHashes& h) const {
  // Stops at the first clear bit, so most absent ids cost few probes.
  return for_each_position(*this, h, [&](std::size_t byte, std::uint8_t mask) { return (bits[byte] & mask) != 0; });
}

void SubFilter::insert(const IdHashes& h) {
  for_each_position(*this, h, [&](std::size_t byte, std::uint8_t mask) {
    bits[byte] |= mask;
    return true;
  });
}

GrowableBloomFilter::GrowableBloomFilter(double error_probability, std::uint64_t est_insertions)
    : error_(error_probability), est_(est_insertions) {
  // The negated range test also refuses NaN, and it comes first so that base_hashes never sees a
  // value whose logarithm is undefined.
  if (!(error_probability > 0.0 && error_probability < 1.0) || est_insertions < 1 ||
      est_insertions > kMaxEstimatedInsertions || base_hashes(error_probability) + 1 > kMaxHashes) {
    zelto::panic(fmt::format("GrowableBloomFilter: error probability {} or {} expected insertions out of range",
                             error_probability, est_insertions));
  }
  // Arguments within range can still fail here: 2^32 expected ids need gigabytes of bits, far
  // above the total bound.
  if (!grow()) zelto::panic("GrowableBloomFilter: the first sub-filter passes the size bound");
}

std::size_t GrowableBloomFilter::total_bytes() const {
  std::size_t n = 0;
  for (const auto& s : subs_) n += s.bits.size();
  return n;
}

bool GrowableBloomFilter::grow() {
  const std::size_t j = subs_.size();
  if (j >= kMaxSubFilters) return false;
  // est ≤ 2^32 and j < 32: no overflow.
  const std::uint64_t cap = est_ << j;
  // The defaults give 7 + 0 + 1 = 8 hashes for the first sub-filter and 9 for the second.
  const std::uint64_t k = std::uint64_t{base_hashes(error_)} + j + 1;
  // A received filter may carry an error so small that this is passed at once; it stays usable but
  // cannot grow.
  if (k > kMaxHashes) return false;
  // For 100 ids this is ceil(144.27) = 145 bits a slice, so 8 slices take 145 bytes. The next
  // sub-filter has 200 ids, 289 bits a slice and 326 bytes.
  const double slice_bits = std::ceil(static_cast<double>(cap) / std::numbers::ln2);
  const double bytes = std::ceil(static_cast<double>(k) * slice_bits / 8.0);
  // Compared as doubles, before the cast to size_t, so a huge size is refused and not wrapped.
  // Nothing has been changed yet when any of these checks fails.
  if (!(bytes + static_cast<double>(total_bytes()) <= static_cast<double>(kMaxTotalBytes))) return false;
  subs_.push_back(SubFilter{std::vector<std::uint8_t>(static_cast<std::size_t>(bytes), 0),
                            static_cast<std::uint32_t>(k), cap});
  // The sum runs 100, 300, 700 for the default estimate.
  capacity_ += cap;
  return true;
}

bool GrowableBloomFilter::insert(std::span<const std::uint8_t> id_bytes) { return insert(hash_id(id_bytes)); }

bool GrowableBloomFilter::insert(const IdHashes& h) {
  // A false positive ends here too, so inserts_ counts only ids that set at least one new bit.
  if (may_contain(h)) return false;
  // At the bound the newest sub-filter takes the id all the same: more false positives, never a
  // lost id.
  if (inserts_ >= capacity_) grow();
  ++inserts_;
  subs_.back().insert(h);
  return true;
}

bool GrowableBloomFilter::may_contain(std::span<const std::uint8_t> id_bytes) const {
  return may_contain(hash_id(id_bytes));
}

bool GrowableBloomFilter::may_contain(const IdHashes& h) const {
  return std::ranges::any_of(subs_, [&](const SubFilter& s) { return s.contains(h); });
}

void GrowableBloomFilter::write_cbor(cbor::Writer& w) const {
  // The count must match the number of keys written below, as must the 2 of each sub-filter's map.
  w.map(5);
  w.text("b");
  w.array(subs_.size());
  for (const auto& s : subs_) {
    w.map(2);
    w.text("b");
    w.bytes(s.bits);
    w.text("k");
    w.u64(s.k);
  }
  w.text("e");
  w.f64(error_);
  w.text("t");
  w.u64(est_);
  w.text("i");
  w.u64(inserts_);
  w.text("c");
  w.u64(capacity_);
}

std::vector<std::uint8_t> GrowableBloomFilter::to_cbor() const {
  cbor::Writer w;
  write_cbor(w);
  return w.take();
}

std::expected<GrowableBloomFilter, cbor::Error> GrowableBloomFilter::read_cbor(std::span<const std::uint8_t> cbor) {
  cbor::Reader r(cbor);
  BLOOM_TRY(head, r.next());
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a Bloom filter map"));
  // Starts without sub-filters, since the public constructor would add one of its own ahead of
  // those received.
  GrowableBloomFilter f{Empty{}};
  bool seen[5] = {};
  // The order fixes the indexes used by seen and by the switch; a name not found gives 5, the mark
  // of an unknown key.
  constexpr std::string_view kFields[] = {"b", "e", "t", "i", "c"};
  std::size_t total = 0;
  // Every entry consumes input, which bounds the walk.
  for (std::size_t n = 0; n <= cbor.size(); ++n) {
    BLOOM_TRY(key, r.next());
    if (key.type == cbor::Type::End) break;
    std::size_t field = std::size(kFields);
    if (key.type == cbor::Type::Text) {
      const std::string name = key.text();
      field = static_cast<std::size_t>(std::ranges::find(kFields, name) - std::begin(kFields));
    } else if (auto s = r.skip_rest(key); !s) {
      // Only the head of a non-text key has been read, so the key is finished here and its value
      // is skipped below.
      return std::unexpected(std::move(s.error()));
    }
    if (field == std::size(kFields)) {
      if (auto s = skip_value(r); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (seen[field]) return std::unexpected(cbor::duplicate_field(kFields[field]));
    seen[field] = true;
    switch (field) {
      case 0: {
        BLOOM_TRY(arr, r.next());
        if (arr.type != cbor::Type::Array)
          return std::unexpected(cbor::invalid_type(cbor::describe(arr), "a sequence of sub-filters"));
        for (std::size_t m = 0; m <= cbor.size(); ++m) {
          BLOOM_TRY(sub, r.next());
          if (sub.type == cbor::Type::End) break;
          if (f.subs_.size() == kMaxSubFilters)
            return std::unexpected(cbor::invalid_length(f.subs_.size() + 1, "at most 32 sub-filters"));
          if (sub.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(sub), "a sub-filter map"));
          SubFilter s;
          bool have_bits = false, have_k = false;
          for (std::size_t e = 0; e <= cbor.size(); ++e) {
            BLOOM_TRY(sk, r.next());
            if (sk.type == cbor::Type::End) break;
            const std::string name = sk.type == cbor::Type::Text ? sk.text() : std::string();
            if (sk.type != cbor::Type::Text) {
              if (auto x = r.skip_rest(sk); !x) return std::unexpected(std::move(x.error()));
            }
            if (name == "b") {
              if (have_bits) return std::unexpected(cbor::duplicate_field("b"));
              BLOOM_TRY(bits, read_byte_string(r));
              s.bits = std::move(bits);
              have_bits = true;
            } else if (name == "k") {
              if (have_k) return std::unexpected(cbor::duplicate_field("k"));
              BLOOM_TRY(k, r.read_u64());
              // Tested at 64 bits, before the narrowing, or 2^32 + 1 would pass as 1.
              if (k < 1 || k > kMaxHashes)
                return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", k), "a hash count from 1 to 64"));
              s.k = static_cast<std::uint32_t>(k);
              have_k = true;
            } else if (auto x = skip_value(r); !x) {
              return std::unexpected(std::move(x.error()));
            }
          }
          if (!have_bits) return std::unexpected(cbor::missing_field("b"));
          if (!have_k) return std::unexpected(cbor::missing_field("k"));
          // Nine hashes over one byte give 8 / 9 = 0 bits a slice, and a lookup would then divide
          // by zero.
          if (s.slice_len() == 0)
            return std::unexpected(cbor::invalid_value(fmt::format("{} hashes over {} bits", s.k, s.bits.size() * 8),
                                                       "at least one bit per hash"));
          total += s.bits.size();
          if (total > kMaxTotalBytes)
            return std::unexpected(cbor::invalid_length(total, "at most 16777216 bytes of filter bits"));
          f.subs_.push_back(std::move(s));
        }
        break;
      }
      case 1: {
        BLOOM_TRY(e, r.read_f64());
        f.error_ = e;
        break;
      }
      case 2: {
        BLOOM_TRY(t, r.read_u64());
        f.est_ = t;
        break;
      }
      case 3: {
        BLOOM_TRY(i, r.read_u64());
        f.inserts_ = i;
        break;
      }
      default: {
        BLOOM_TRY(c, r.read_u64());
        f.capacity_ = c;
        break;
      }
    }
  }
  if (auto fin = r.finish(); !fin) return std::unexpected(std::move(fin.error()));
  // Checked after the walk because keys come in any order; the first missing one in kFields order
  // is reported.
  for (std::size_t i = 0; i < std::size(kFields); ++i)
    if (!seen[i]) return std::unexpected(cbor::missing_field(kFields[i]));
  // insert takes subs_.back(), which needs at least one element.
  if (f.subs_.empty()) return std::unexpected(cbor::invalid_length(0, "at least one sub-filter"));
  if (!(f.error_ > 0.0 && f.error_ < 1.0))
    return std::unexpected(
        cbor::invalid_value(fmt::format("floating point `{}`", f.error_), "an error probability between 0 and 1"));
  if (f.est_ < 1 || f.est_ > kMaxEstimatedInsertions)
    return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", f.est_), "1 to 2^32 expected insertions"));
  // Rebuilt from place: t = 100 gives 100, 200, 400. The largest shift, 2^32 << 31, still fits 64
  // bits.
  for (std::size_t j = 0; j < f.subs_.size(); ++j) f.subs_[j].capacity = f.est_ << j;
  return f;
}

#undef BLOOM_TRY

}  // namespace zelto::peer::attachments::availability
