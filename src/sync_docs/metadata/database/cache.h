#pragma once
// The per-session cache of five frequently read metadata values, shared by every transaction of
// the session.
//
// Each cell is a value behind its own mutex with a generation counter. A transaction takes a
// snapshot of every cell when it begins (a reference count per shared value) and works on that
// view; what it loaded into an empty cell it may publish early (warm_write_back, which is not a
// change and bumps nothing); what it changed it publishes after its database commit, and only
// when no other transaction published a change to that cell since its snapshot. When one did,
// the cell is emptied instead of holding a value that may be stale, and the next user reloads it
// from the database, which holds the committed truth. No transaction ever waits on the cache.
//
// Cell values, "not cached" being an empty shared pointer or an empty optional:
//   id_sub_filters          shared DocIdFilters
//   summary_request_filter  shared optional DocIdFilter (cached without a filter: no request pending)
//   invalidated_id_count    the number of stored invalidated ids
//   scan_continuities       shared ScanContinuities
//   session_sync_meta       shared optional SessionSyncMeta (cached without a record: it is absent)
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "store/doc_id_filter.h"
#include "sync_docs/metadata/database/cache_types.h"
#include "sync_docs/metadata/database/session_sync_meta.h"

namespace zelto::service_registry {
class ServiceRegistry;
}

namespace zelto::sync_docs::metadata {

template <class V>
struct CacheCell {
  std::mutex mutex;
  std::uint64_t generation = 0;
  V value{};
};

enum class LocalCacheState : std::uint8_t {
  Shared,   // the snapshot taken when the transaction began
  Claimed,  // taken over by the transaction, possibly changed
};

// A transaction's value of one cell.
template <class V>
class LocalCache {
 public:
  LocalCache() = default;
  explicit LocalCache(V value) : value_(std::move(value)) {}

  LocalCacheState state() const noexcept { return state_; }
  bool is_claimed() const noexcept { return state_ == LocalCacheState::Claimed; }
  const V& get() const noexcept { return value_; }
  // Marks the view claimed; the value may be empty, for the caller to fill.
  V& get_mut() noexcept {
    state_ = LocalCacheState::Claimed;
    return value_;
  }

 private:
  template <class>
  friend class CacheAccess;
  LocalCacheState state_ = LocalCacheState::Shared;
  V value_{};
};

// Inserts every request into the filter, creating it as configured when there is none; on a full
// filter logs the error and gives its maximum number of documents.
std::expected<void, std::uint64_t> insert_summary_requests(std::optional<store::doc_id_filter::DocIdFilter>& filter,
                                                           std::span<const DocKeyRef> batch,
                                                           const service_registry::ServiceRegistry& configuration);

namespace cache_detail {
template <class V>
inline constexpr bool is_shared_ptr = false;
template <class T>
inline constexpr bool is_shared_ptr<std::shared_ptr<T>> = true;
template <class V>
bool holds(const V& v) noexcept {
  return static_cast<bool>(v);
}
}  // namespace cache_detail

// A transaction's view of one cell: its value, the cell, and the generation of the snapshot.
template <class V>
class CacheAccess {
 public:
  explicit CacheAccess(std::shared_ptr<CacheCell<V>> cell) : cell_(std::move(cell)) {
    std::lock_guard lock(cell_->mutex);
    local_.value_ = cell_->value;
    generation_ = cell_->generation;
  }

  const V& get() const noexcept { return local_.get(); }
  V& get_mut() noexcept { return local_.get_mut(); }
  const LocalCache<V>& local() const noexcept { return local_; }
  bool is_claimed() const noexcept { return local_.is_claimed(); }
  std::uint64_t snapshot_generation() const noexcept { return generation_; }

  // Mutable access to the record of a shared-record cell, or null when the view holds none.
  // When only the cell and this view hold the record, the cell lets go of it (it reads as not
  // cached until this transaction commits) and the record is changed in place; when others
  // still hold it, the view takes a private copy.
  auto* claim_mut()
    requires cache_detail::is_shared_ptr<V>
  {
    auto& v = local_.value_;
    if (local_.state_ == LocalCacheState::Shared && v) {
      std::lock_guard lock(cell_->mutex);
      if (cell_->value.get() == v.get() && v.use_count() == 2) cell_->value.reset();
    }
    local_.state_ = LocalCacheState::Claimed;
    using T = typename V::element_type;
    if (!v) return static_cast<T*>(nullptr);
    if (v.use_count() > 1) v = std::make_shared<T>(*v);
    return v.get();
  }

  // Replaces the record of a shared-record cell.
  template <class R>
  void claim_and_insert(R&& record)
    requires cache_detail::is_shared_ptr<V>
  {
    using T = typename V::element_type;
    if (T* held = claim_mut())
      *held = std::forward<R>(record);
    else
      local_.value_ = std::make_shared<T>(std::forward<R>(record));
  }

  // Empties the view: its commit empties the cell whatever the generation test says.
  void invalidate() noexcept {
    local_.state_ = LocalCacheState::Claimed;
    local_.value_ = V{};
  }

  // Adds the documents of a batch of summary requests to the cached summary-request filter; a
  // filter that is not cached is left so (the requests are only in the database, and the
  // filter is rebuilt from there when next needed). A full filter is dropped from the view, so
  // that commit empties the cell, and its maximum number of documents is the error.
  std::expected<void, std::uint64_t> try_update(std::span<const DocKeyRef> batch,
                                                const service_registry::ServiceRegistry& configuration)
    requires std::is_same_v<V, std::shared_ptr<std::optional<store::doc_id_filter::DocIdFilter>>>
  {
    auto* filter = claim_mut();
    if (!filter) return {};
    auto r = insert_summary_requests(*filter, batch, configuration);
    if (!r) local_.value_ = V{};
    return r;
  }

  // Publishes a value the transaction loaded into a cell that is still empty at the snapshot's
  // generation; otherwise the view stays claimed and commit decides.
  void warm_write_back() {
    if (!local_.is_claimed() || !cache_detail::holds(local_.value_)) return;
    std::lock_guard lock(cell_->mutex);
    if (!cache_detail::holds(cell_->value) && cell_->generation == generation_) {
      cell_->value = local_.value_;
      local_.state_ = LocalCacheState::Shared;
    }
  }

  // Publishes a claimed view: installs its value when the cell's generation is still the
  // snapshot's, else empties the cell; either way the generation moves on by one.
  void commit() {
    if (!local_.is_claimed()) return;
    V value = std::move(local_.value_);
    local_.value_ = V{};
    std::lock_guard lock(cell_->mutex);
    const std::uint64_t g = cell_->generation;
    cell_->generation = g + 1;
    if (g == generation_)
      cell_->value = std::move(value);
    else
      cell_->value = V{};
    // `value` (a lost race) is released after the lock, outside the cell.
  }

 private:
  LocalCache<V> local_;
  std::shared_ptr<CacheCell<V>> cell_;
  std::uint64_t generation_ = 0;
};

using SummaryRequestFilter = std::optional<store::doc_id_filter::DocIdFilter>;

using IdSubFiltersValue = std::shared_ptr<DocIdFilters>;
using SummaryRequestFilterValue = std::shared_ptr<SummaryRequestFilter>;
using InvalidatedIdCountValue = std::optional<std::uint64_t>;
using ScanContinuitiesValue = std::shared_ptr<ScanContinuities>;
using SessionSyncMetaValue = std::shared_ptr<std::optional<SessionSyncMeta>>;

// A transaction's snapshot of all five cells.
struct CachedMetadataAccess {
  CacheAccess<IdSubFiltersValue> id_sub_filters;
  CacheAccess<SummaryRequestFilterValue> summary_request_filter;
  CacheAccess<InvalidatedIdCountValue> invalidated_id_count;
  CacheAccess<ScanContinuitiesValue> scan_continuities;
  CacheAccess<SessionSyncMetaValue> session_sync_meta;

  // Publishes what the transaction loaded into empty cells (not the summary-request filter,
  // which its users load and publish through commit).
  void warm_write_back();
  // Publishes every claimed view; only after the database commit succeeded.
  void commit();
  // Every cached value becomes its known-empty state (the session's metadata was erased);
  // values that were not cached stay uncached.
  void clear();
};

// The shared cache of one session; every cell starts empty at generation 0.
class CachedMetadata {
 public:
  CachedMetadata();
  CachedMetadataAccess access() const;

  // For inspection: each cell's generation and whether it holds a value, in cell order.
  struct CellState {
    std::uint64_t generation = 0;
    bool cached = false;
    friend bool operator==(const CellState&, const CellState&) = default;
  };
  std::array<CellState, 5> states() const;

 private:
  std::shared_ptr<CacheCell<IdSubFiltersValue>> id_sub_filters_;
  std::shared_ptr<CacheCell<SummaryRequestFilterValue>> summary_request_filter_;
  std::shared_ptr<CacheCell<InvalidatedIdCountValue>> invalidated_id_count_;
  std::shared_ptr<CacheCell<ScanContinuitiesValue>> scan_continuities_;
  std::shared_ptr<CacheCell<SessionSyncMetaValue>> session_sync_meta_;
};

}  // namespace zelto::sync_docs::metadata
