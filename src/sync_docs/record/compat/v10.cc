/*
 * Describes version 10 to the shared encoder and decoder: its own variant table, container diffs
 * and V2 query sets.
 */
#include "sync_docs/record/compat/v10.h"

namespace zelto::sync_docs::record::compat::v10 {

namespace {
// A row's position is its index on the wire, so inserting or reordering rows changes what index
// keys mean: 8 must stay EndSessionSync.
constexpr Variant kVariants[] = {
    {'p', RecordKind::AssumedRecipientEpoch},
    {'u', RecordKind::AssumedRecipientSubscriptions},
    {'e', RecordKind::SenderEpoch},
    {'s', RecordKind::Summary},
    {'d', RecordKind::Diff},
    {'b', RecordKind::Subscriptions},
    {'a', RecordKind::AddSubscriptionId},
    {'r', RecordKind::RemoveSubscriptionId},
    {'z', RecordKind::EndSessionSync},
    {'n', RecordKind::NoOp},
};
}  // namespace

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V10, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v10
