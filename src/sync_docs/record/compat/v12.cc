#include "sync_docs/record/compat/v12.h"

namespace zelto::sync_docs::record::compat::v12 {

namespace {
constexpr Variant kVariants[] = {
    {'m', Carries::AssumedRecipientBasis},
    {'e', Carries::SenderEpoch},
    {'s', Carries::Summary},
    {'d', Carries::Diff},
    {'b', Carries::Subscriptions},
    {'a', Carries::AddSubscriptionId},
    {'r', Carries::RemoveSubscriptionId},
    {'p', Carries::SummaryRequestsExpected},
    {'q', Carries::SummaryRequest},
    {'u', Carries::SummaryRequestsEnclosed},
    {'z', Carries::EndSessionSync},
    {'n', Carries::NoOp},
};
}  // namespace

const Scheme& scheme() noexcept {
  static constexpr Scheme kScheme{protocol::DocSyncRecordVersion::V12, kVariants,
                                  crdt::document::TLVFormatKind::ContainerTLV,
                                  QuerySetForm::V2};
  return kScheme;
}

}  // namespace zelto::sync_docs::record::compat::v12
