#include "sync_docs/record/compat/v9.h"

namespace zelto::sync_docs::record::compat::v9 {

namespace {
constexpr Variant kVariants[] = {
    {'p', Carries::AssumedRecipientEpoch},
    {'e', Carries::SenderEpoch},
    {'s', Carries::Summary},
    {'d', Carries::Diff},
    {'b', Carries::Subscriptions},
    {'a', Carries::AddSubscriptionId},
    {'r', Carries::RemoveSubscriptionId},
    {'h', Carries::History},
    {'n', Carries::NoOp},
};
}  // namespace

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V9, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v9
