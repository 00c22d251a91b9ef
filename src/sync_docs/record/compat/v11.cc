/*
 * Describes version 11 to the shared encoder and decoder through a variant table of its own, with
 * container diffs and V2 query sets.
 */
#include "sync_docs/record/compat/v11.h"

namespace zelto::sync_docs::record::compat::v11 {

namespace {
// Row order is wire format, since a key may be an index: here 7 is EndSessionSync, where version
// 10 has 8.
constexpr Variant kVariants[] = {
    {'m', RecordKind::AssumedRecipientBasis},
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
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V11, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v11
