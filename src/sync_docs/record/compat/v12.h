#pragma once
// Record version 12 (protocol version 21). Summary requests arrive; "p" and "u" now name the
// expected and enclosed summary requests.
//
//   index  key  carries
//   0   m    AssumedRecipientBasis
//   1   e    SenderEpoch
//   2   s    Summary
//   3   d    Diff
//   4   b    Subscriptions
//   5   a    AddSubscriptionId
//   6   r    RemoveSubscriptionId
//   7   p    SummaryRequestsExpected
//   8   q    SummaryRequest
//   9   u    SummaryRequestsEnclosed
//   10  z    EndSessionSync
//   11  n    NoOp
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v12 {

// The variants in index order, which version 13 shares.
inline constexpr Variant kVariants[] = {
    {'m', RecordKind::AssumedRecipientBasis},
    {'e', RecordKind::SenderEpoch},
    {'s', RecordKind::Summary},
    {'d', RecordKind::Diff},
    {'b', RecordKind::Subscriptions},
    {'a', RecordKind::AddSubscriptionId},
    {'r', RecordKind::RemoveSubscriptionId},
    {'p', RecordKind::SummaryRequestsExpected},
    {'q', RecordKind::SummaryRequest},
    {'u', RecordKind::SummaryRequestsEnclosed},
    {'z', RecordKind::EndSessionSync},
    {'n', RecordKind::NoOp},
};

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v12
