/*
 * Attaches the shared bucket configuration to store timing histogram names, and builds the label
 * that tells collections' series apart. The label carries the plain name or a keyed hash of it,
 * depending on the schema secrecy at the moment of the call.
 */
#include "lume_peer_store/metrics.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "hashio/siphash13.h"
#include "logging/log.h"

namespace zelto::lume_peer_store::store_metrics {

ZELTO_HISTOGRAM_META(kTxnCommitMeta, kStoreSecondsConfig, "zelto.store.transaction.commit_secs");
ZELTO_HISTOGRAM_META(kTxnLockWaitMeta, kStoreSecondsConfig, "zelto.store.transaction.lock_wait_secs");
ZELTO_HISTOGRAM_META(kTxnMonotonicWaitMeta, kStoreSecondsConfig, "zelto.store.transaction.monotonic_wait_secs");
ZELTO_HISTOGRAM_META(kTxnLockHoldMeta, kStoreSecondsConfig, "zelto.store.transaction.lock_hold_secs");
ZELTO_HISTOGRAM_META(kEventDelayMeta, kStoreSecondsConfig, "zelto.store.database.event_delay_secs");

namespace {

const std::array<std::uint64_t, 2>& pseudonym_key() {
  // Drawn once, on first use, and kept until the process ends; a new key per call would split one
  // collection into many series.
  static const std::array<std::uint64_t, 2> key = [] {
    std::random_device random;
    std::array<std::uint64_t, 2> k{};
    // Each draw gives 32 bits, so two fill one half.
    for (auto& half : k) half = (std::uint64_t{random()} << 32) ^ std::uint64_t{random()};
    return k;
  }();
  return key;
}

}  // namespace

zelto::metrics::Label collection_label(std::string_view collection) {
  if (!logging::schema_is_secret()) return zelto::metrics::Label("collection", std::string(collection));
  const auto& key = pseudonym_key();
  const std::uint64_t hash = hashio::SipHasher13(key[0], key[1]).update(collection).finish();
  // Zero padding keeps the width at 16 digits: hash 0x2a ends in "2a" after fourteen zeros.
  return zelto::metrics::Label("collection", fmt::format("redacted-{:016x}", hash));
}

}  // namespace zelto::lume_peer_store::store_metrics
