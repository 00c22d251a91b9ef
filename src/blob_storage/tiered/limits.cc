/*
 * Accounts for in-memory blob bytes at two levels. A blob's tracker checks its own limit, then
 * asks the shared aggregate to admit the bytes, and records them only once both agree; it later
 * gives back what it recorded. The limits are passed in with each call, so a changed limit applies
 * to the next addition and not to bytes already held.
 */
#include "blob_storage/tiered/limits.h"

#include <limits>

namespace zelto::blob_storage::tiered {

std::string_view to_text(MemoryLimitExceeded reason) noexcept {
  switch (reason) {
    case MemoryLimitExceeded::PerBlob:
      return "per-blob memory limit exceeded";
    case MemoryLimitExceeded::Aggregate:
      return "aggregate blob memory limit exceeded";
  }
  return "aggregate blob memory limit exceeded";
}

LimitParameters::LimitParameters(const configuration::ParameterStore& parameters)
    : max_blob_size_(parameters.cached<std::uint64_t>(kMaxBlobSizeParameter)),
      max_total_size_(parameters.cached<std::uint64_t>(kMaxTotalSizeParameter)) {}

BlobMemoryLimits LimitParameters::current() const { return {max_blob_size_.get(), max_total_size_.get()}; }

LimitResult<void> AggregateMemoryTracker::admit(std::uint64_t n, std::uint64_t max_total_size) noexcept {
  std::uint64_t total = total_.load(std::memory_order_acquire);
  // Bounded by the number of competing writers: each lost race means another one succeeded.
  for (;;) {
    // The first test keeps the sum from wrapping. With a total of 90 and a limit of 100, 10 more
    // bytes pass and 11 do not. Even 0 bytes are refused when the total is already above the
    // limit.
    if (n > std::numeric_limits<std::uint64_t>::max() - total || total + n > max_total_size) {
      return std::unexpected(MemoryLimitExceeded::Aggregate);
    }
    // A failed exchange reloads the total, so the limit is checked again against the fresh value
    // before the next try.
    if (total_.compare_exchange_weak(total, total + n, std::memory_order_seq_cst, std::memory_order_acquire)) break;
  }
  if (n != 0) IN_MEMORY_BYTES_GAUGE.increment(static_cast<double>(n));
  return {};
}

void AggregateMemoryTracker::release(std::uint64_t n) noexcept {
  if (n == 0) return;
  std::uint64_t total = total_.load(std::memory_order_acquire);
  for (;;) {
    // Stops at 0, since an unsigned total would otherwise wrap to a huge value and block later
    // admissions.
    const std::uint64_t next = total > n ? total - n : 0;
    if (total_.compare_exchange_weak(total, next, std::memory_order_seq_cst, std::memory_order_acquire)) break;
  }
  IN_MEMORY_BYTES_GAUGE.decrement(static_cast<double>(n));
}

BlobMemoryTracker& BlobMemoryTracker::operator=(BlobMemoryTracker&& o) noexcept {
  if (this != &o) {
    // The bytes held so far must go back to the old aggregate before its pointer is replaced. The
    // self-check keeps an assignment to itself from dropping its own count.
    release_all();
    aggregate_ = std::move(o.aggregate_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

LimitResult<void> BlobMemoryTracker::add_byte_count(std::uint64_t n, const BlobMemoryLimits& limits) {
  if (n > std::numeric_limits<std::uint64_t>::max() - bytes_ || bytes_ + n > limits.max_blob_size) {
    return std::unexpected(MemoryLimitExceeded::PerBlob);
  }
  auto aggregate = aggregate_.lock();
  // Once the aggregate is gone, nothing more can be admitted, which is reported as the aggregate
  // limit.
  if (!aggregate) return std::unexpected(MemoryLimitExceeded::Aggregate);
  if (auto ok = aggregate->admit(n, limits.max_total_size); !ok) return ok;
  bytes_ += n;
  return {};
}

std::uint64_t BlobMemoryTracker::estimate_remaining(const BlobMemoryLimits& limits) const {
  if (bytes_ >= limits.max_blob_size) return 0;
  auto aggregate = aggregate_.lock();
  if (!aggregate) return 0;
  const std::uint64_t total = aggregate->total_bytes();
  const std::uint64_t total_room = total >= limits.max_total_size ? 0 : limits.max_total_size - total;
  // With limits of 100 per blob and 1000 in total, a blob of 40 and a total of 970 leave min(60,
  // 30) = 30. Nothing is set aside, so another writer may take the room before an addition is
  // made.
  return std::min(limits.max_blob_size - bytes_, total_room);
}

void BlobMemoryTracker::release_all() noexcept {
  if (bytes_ == 0) return;
  if (auto aggregate = aggregate_.lock()) aggregate->release(bytes_);
  // Clearing the count makes a second call do nothing, so no byte is given back twice.
  bytes_ = 0;
}

}  // namespace zelto::blob_storage::tiered
