/*
 * Supplies version 8's description, the one among these schemes that writes diffs as SimpleTLV.
 */
#include "sync_docs/record/compat/v8.h"

namespace zelto::sync_docs::record::compat::v8 {

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V8, kVariants,
                                  crdt::document::TLVFormatKind::SimpleTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v8
