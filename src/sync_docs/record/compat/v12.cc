/*
 * Supplies version 12's description, one static object over the header's variant table, with
 * container diffs and V2 query sets.
 */
#include "sync_docs/record/compat/v12.h"

namespace zelto::sync_docs::record::compat::v12 {

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V12, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v12
