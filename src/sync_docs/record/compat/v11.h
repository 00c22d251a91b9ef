#pragma once
// Record version 11 (protocol version 20). The assumed session basis replaces the assumed epoch and
// subscriptions hash.
//
//   index  key  carries
//   0   m    AssumedRecipientBasis
//   1   e    SenderEpoch
//   2   s    Summary
//   3   d    Diff
//   4   b    Subscriptions
//   5   a    AddSubscriptionId
//   6   r    RemoveSubscriptionId
//   7   z    EndSessionSync
//   8   n    NoOp
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v11 {

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v11
