/*
 * Supplies version 9's description over version 8's table, so a change to that table changes both
 * versions.
 */
#include "sync_docs/record/compat/v9.h"

#include "sync_docs/record/compat/v8.h"

namespace zelto::sync_docs::record::compat::v9 {

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V9, v8::kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV, QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v9
