#pragma once
// Record version 10 (protocol versions 18 and 19). Session syncs arrive: the end of a session sync,
// and the hash of the recipient's subscriptions the sender assumed ("u", an array of unsigned
// integers, one per byte).
//
//   index  key  carries
//   0   p    AssumedRecipientEpoch
//   1   u    AssumedRecipientSubscriptions
//   2   e    SenderEpoch
//   3   s    Summary
//   4   d    Diff
//   5   b    Subscriptions
//   6   a    AddSubscriptionId
//   7   r    RemoveSubscriptionId
//   8   z    EndSessionSync
//   9   n    NoOp
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v10 {

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v10
