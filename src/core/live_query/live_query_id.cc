/*
 * Makes and prints live-query ids, and hashes both kinds of id with SipHash-1-3 under keys drawn
 * per hasher object, so two hashers normally disagree on the same id.
 */
#include "core/live_query/live_query_id.h"

#include <random>

#include "hashio/siphash13.h"
#include "store/error.h"
#include "store_transaction_handle/transaction_handle.h"

namespace zelto::core::live_query {

namespace {

// One generator per thread, seeded from `random_device` on that thread's first call, so calls need
// no lock.
std::uint64_t random_key() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng();
}

}  // namespace

LiveQueryId LiveQueryId::new_random() { return LiveQueryId(store_transaction_handle::transaction_handle::new_v4_uuid()); }

std::string LiveQueryId::to_string() const { return store::error::uuid_text(bytes_); }

LiveQueryIdHash::LiveQueryIdHash() : k0_(random_key()), k1_(random_key()) {}

std::size_t LiveQueryIdHash::operator()(const LiveQueryId& id) const noexcept {
  hashio::SipHasher13 h(k0_, k1_);
  h.update(std::span<const std::uint8_t>(id.bytes()));
  return static_cast<std::size_t>(h.finish());
}

LegacyIdHash::LegacyIdHash() : k0_(random_key()), k1_(random_key()) {}

std::size_t LegacyIdHash::operator()(LegacyLiveQueryId id) const noexcept {
  std::array<std::uint8_t, 8> bytes{};
  // Lowest byte first whatever the machine's byte order: id 258 becomes 02 01 and six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
  hashio::SipHasher13 h(k0_, k1_);
  h.update(std::span<const std::uint8_t>(bytes));
  return static_cast<std::size_t>(h.finish());
}

}  // namespace zelto::core::live_query
