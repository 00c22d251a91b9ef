#include "sync_docs/record/compat/v10.h"

namespace zelto::sync_docs::record::compat::v10 {

namespace {
constexpr Variant kVariants[] = {
    {'p', Carries::AssumedRecipientEpoch},
    {'u', Carries::AssumedRecipientSubscriptions},
    {'e', Carries::SenderEpoch},
    {'s', Carries::Summary},
    {'d', Carries::Diff},
    {'b', Carries::Subscriptions},
    {'a', Carries::AddSubscriptionId},
    {'r', Carries::RemoveSubscriptionId},
    {'z', Carries::EndSessionSync},
    {'n', Carries::NoOp},
};
}  // namespace

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V10, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v10
