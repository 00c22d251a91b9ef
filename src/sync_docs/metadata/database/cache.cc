/*
 * Moves five cached metadata values between the cells shared by a session and the view of one
 * transaction. A view is taken with access, changed by the transaction, and handed back by commit,
 * with an optional early write-back of loaded values in between. Each cell has its own lock and
 * generation, so each is published or emptied independently of the others.
 */
#include "sync_docs/metadata/database/cache.h"

#include <string>

#include "logging/log.h"

namespace zelto::sync_docs::metadata {
namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::metadata::cache";
}

std::expected<void, std::uint64_t> insert_summary_requests(std::optional<store::doc_id_filter::DocIdFilter>& filter,
                                                           std::span<const DocKeyRef> batch,
                                                           const service_registry::ServiceRegistry& configuration) {
  for (const auto& request : batch) {
    // Created on the first request, so an empty batch leaves an absent filter absent.
    if (!filter) filter.emplace(store::doc_id_filter::DocIdFilter::new_as_configured(configuration));
    auto inserted = filter->insert_new(request.collection, request.document_id);
    // Requests inserted before the failing one stay in the filter; the caller decides what becomes
    // of it, as try_update does by dropping the filter from its view.
    if (!inserted) {
      const std::uint64_t max = inserted.error().max_capacity;
      ZLOG_ERROR(kTarget, "Exceeded max number of documents (" + std::to_string(max) +
                              ") that can be subject to a summary request at any one time");
      return std::unexpected(max);
    }
  }
  return {};
}

void CachedMetadataAccess::warm_write_back() {
  id_sub_filters.warm_write_back();
  invalidated_id_count.warm_write_back();
  scan_continuities.warm_write_back();
  session_sync_meta.warm_write_back();
}

// A race lost in one cell empties that cell alone, while the others still take their new values.
// Unclaimed views do nothing.
void CachedMetadataAccess::commit() {
  id_sub_filters.commit();
  summary_request_filter.commit();
  invalidated_id_count.commit();
  scan_continuities.commit();
  session_sync_meta.commit();
}

// Claiming also marks views that hold nothing, so the commit that follows advances their
// generation and other transactions with older snapshots cannot install values from before the
// erasure.
void CachedMetadataAccess::clear() {
  if (auto* filters = id_sub_filters.claim_mut()) filters->clear();
  // Resets the inner optional, not the shared pointer: the cell stays cached and says that no
  // request is pending.
  if (auto* filter = summary_request_filter.claim_mut()) filter->reset();
  if (auto& count = invalidated_id_count.get_mut()) *count = 0;
  // Unlike the others, this view is emptied, so its next user has to load it again.
  scan_continuities.invalidate();
  if (auto* record = session_sync_meta.claim_mut()) record->reset();
}

CachedMetadata::CachedMetadata()
    : id_sub_filters_(std::make_shared<CacheCell<IdSubFiltersValue>>()),
      summary_request_filter_(std::make_shared<CacheCell<SummaryRequestFilterValue>>()),
      invalidated_id_count_(std::make_shared<CacheCell<InvalidatedIdCountValue>>()),
      scan_continuities_(std::make_shared<CacheCell<ScanContinuitiesValue>>()),
      session_sync_meta_(std::make_shared<CacheCell<SessionSyncMetaValue>>()) {}

// The initialisers must follow the member order of the struct. Each one locks its cell just long
// enough to copy the value and generation.
CachedMetadataAccess CachedMetadata::access() const {
  return CachedMetadataAccess{CacheAccess<IdSubFiltersValue>(id_sub_filters_),
                              CacheAccess<SummaryRequestFilterValue>(summary_request_filter_),
                              CacheAccess<InvalidatedIdCountValue>(invalidated_id_count_),
                              CacheAccess<ScanContinuitiesValue>(scan_continuities_),
                              CacheAccess<SessionSyncMetaValue>(session_sync_meta_)};
}

namespace {
template <class V>
CachedMetadata::CellState state_of(CacheCell<V>& cell) {
  std::lock_guard lock(cell.mutex);
  // Both parts are read under one lock and so belong together. A cached count of 0 reports true,
  // since the test is on the optional and not on the number.
  return {cell.generation, static_cast<bool>(cell.value)};
}
}  // namespace

std::array<CachedMetadata::CellState, 5> CachedMetadata::states() const {
  return {state_of(*id_sub_filters_), state_of(*summary_request_filter_), state_of(*invalidated_id_count_),
          state_of(*scan_continuities_), state_of(*session_sync_meta_)};
}

}  // namespace zelto::sync_docs::metadata
