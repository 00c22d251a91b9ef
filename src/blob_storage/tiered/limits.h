// How the in-memory tier counts its bytes: one counter for every in-memory blob of the process
// (`AggregateMemoryTracker`), one tracker per blob (`BlobMemoryTracker`) and the two limits they
// are held to. A refusal never fails an operation: it tells the store to use the disk instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "configuration/store.h"
#include "metrics/handles.h"
#include "metrics/metadata.h"

namespace zelto::blob_storage::tiered {

inline constexpr std::string_view kMaxBlobSizeParameter = "tiered_blob_store_max_blob_size_before_spillover_to_disk";
inline constexpr std::string_view kMaxTotalSizeParameter =
    "tiered_blob_store_max_total_blob_size_before_spillover_to_disk";

inline constinit metrics::MetricInfo IN_MEMORY_BYTES_INFO{
    metrics::kStatic, "zelto.blob_storage.tiered.in_memory_bytes",
    "The total number of bytes occupied by in-memory blobs in the `TieredBlobStore`",
    "zelto_blob_storage_tiered::metrics", metrics::Level::Info, metrics::MetricUnit::Bytes};
inline const metrics::MetricsGauge IN_MEMORY_BYTES_GAUGE{IN_MEMORY_BYTES_INFO};

enum class MemoryLimitExceeded : std::uint8_t { PerBlob, Aggregate };

// "per-blob memory limit exceeded", "aggregate blob memory limit exceeded".
std::string_view to_text(MemoryLimitExceeded reason) noexcept;

template <class T>
using LimitResult = std::expected<T, MemoryLimitExceeded>;

struct BlobMemoryLimits {
  std::uint64_t max_blob_size = 10485760;
  std::uint64_t max_total_size = 268435456;

  friend bool operator==(const BlobMemoryLimits&, const BlobMemoryLimits&) = default;
};

// The limits' current values through subscriptions made once, for the store's hot paths; each
// read sees the parameters as they are now.
class LimitParameters {
 public:
  explicit LimitParameters(const configuration::ParameterStore& parameters);
  BlobMemoryLimits current() const;

 private:
  configuration::CachedParameter<std::uint64_t> max_blob_size_;
  configuration::CachedParameter<std::uint64_t> max_total_size_;
};

// The bytes admitted for all in-memory blobs of the process. Lock-free: concurrent admissions
// never push the total past the limit they are checked against.
class AggregateMemoryTracker {
 public:
  std::uint64_t total_bytes() const noexcept { return total_.load(std::memory_order_acquire); }
  // Adds `n` unless the total would then exceed `max_total_size` (or overflow).
  LimitResult<void> admit(std::uint64_t n, std::uint64_t max_total_size) noexcept;
  // Takes `n` off, stopping at 0 rather than wrapping.
  void release(std::uint64_t n) noexcept;

 private:
  std::atomic<std::uint64_t> total_{0};
};

// The bytes one blob has admitted into the aggregate and not yet released; dropping the tracker
// releases them. It does not keep the aggregate alive: with the aggregate gone every admission is
// refused with `Aggregate` and nothing is released.
class BlobMemoryTracker {
 public:
  BlobMemoryTracker() = default;
  explicit BlobMemoryTracker(std::weak_ptr<AggregateMemoryTracker> aggregate) : aggregate_(std::move(aggregate)) {}
  BlobMemoryTracker(BlobMemoryTracker&& o) noexcept
      : aggregate_(std::move(o.aggregate_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BlobMemoryTracker& operator=(BlobMemoryTracker&& o) noexcept;
  BlobMemoryTracker(const BlobMemoryTracker&) = delete;
  BlobMemoryTracker& operator=(const BlobMemoryTracker&) = delete;
  ~BlobMemoryTracker() { release_all(); }

  LimitResult<void> add_byte_count(std::uint64_t n, const BlobMemoryLimits& limits);
  // How many more bytes the blob could admit now: an estimate, since other blobs move the total.
  std::uint64_t estimate_remaining(const BlobMemoryLimits& limits) const;
  std::uint64_t bytes() const noexcept { return bytes_; }
  const std::weak_ptr<AggregateMemoryTracker>& aggregate() const noexcept { return aggregate_; }
  // Gives every admitted byte back; the tracker then holds 0.
  void release_all() noexcept;

 private:
  friend class TrackedMemoryData;
  std::weak_ptr<AggregateMemoryTracker> aggregate_;
  std::uint64_t bytes_ = 0;
};

}  // namespace zelto::blob_storage::tiered
