#include "lume_peer_store/live_query/diff_scan_state.h"

namespace zelto::lume_peer_store::live_query {

DiffScanState DiffScanState::from_entries(std::vector<DocumentEntry> entries, std::uint64_t epoch,
                                          std::uint64_t commit_id) {
  // Ids of one result are distinct, so the order is total and stability does not matter.
  std::sort(entries.begin(), entries.end(),
            [](const DocumentEntry& a, const DocumentEntry& b) { return document_id_less(*a.id, *b.id); });
  return DiffScanState{std::move(entries), epoch, commit_id};
}

bool DiffScanState::contains(const types::DocumentId& id) const noexcept {
  auto it = std::lower_bound(documents.begin(), documents.end(), id,
                             [](const DocumentEntry& e, const types::DocumentId& k) { return document_id_less(*e.id, k); });
  return it != documents.end() && !document_id_less(id, *it->id);
}

}  // namespace zelto::lume_peer_store::live_query
