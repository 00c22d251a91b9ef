/*
 * Supplies version 13's description over version 12's table, so a change to that table changes
 * both versions.
 */
#include "sync_docs/record/compat/v13.h"

#include "sync_docs/record/compat/v12.h"

namespace zelto::sync_docs::record::compat::v13 {

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V13, v12::kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV, QuerySetForm::V3};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v13
