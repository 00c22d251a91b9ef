// A thin engine view of the document store, for tests and benchmarks that run statements over real
// collections until the engine's own store access exists. One datasource, "default", in which
// every valid collection name names a collection of the store.
//
// Each read runs in a read transaction of its own (a scan's for as long as its producer runs), and
// each write in a write transaction that it commits. Collection scans and index scans stream from
// a producer task through a real exchange, as the engine's store access does.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lume_peer_store/lume_peer_store.h"
#include "zql/engine/collection_access.h"
#include "zql/engine/feature_flags.h"
#include "zql/engine/store_access.h"

namespace zelto::zql_store {

using Store = lume_peer_store::lume_peer_store::LumePeerStore;

// Scan producers of every adapter that are still running; zero once each ended or was stopped.
std::int64_t live_producers() noexcept;

class StoreAdapter final : public zql::engine::StoreAccess {
 public:
  static constexpr std::uint64_t kDefaultFlags =
      zql::engine::FeatureFlags::kLenientTypes | zql::engine::FeatureFlags::kJoins;

  explicit StoreAdapter(Store store, zql::engine::FeatureFlags flags = zql::engine::FeatureFlags(kDefaultFlags));

  std::shared_ptr<const zql::engine::Datasource> datasource(std::string_view name) const override;
  zql::engine::FeatureFlags feature_flags() const override { return flags_; }

  const Store& store() const noexcept { return store_; }

 private:
  Store store_;
  zql::engine::FeatureFlags flags_;
  std::shared_ptr<const zql::engine::Datasource> default_;
};

}  // namespace zelto::zql_store
