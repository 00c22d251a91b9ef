#pragma once
// Record version 8 (protocol versions 13 to 15). The oldest record set: epochs, summaries, diffs
// and subscriptions. Diffs travel in the simple TLV form; "h" is a byte sequence older peers still
// send, read as NoOp and never written.
//
//   index  key  carries
//   0   p    AssumedRecipientEpoch
//   1   e    SenderEpoch
//   2   s    Summary
//   3   d    Diff
//   4   b    Subscriptions
//   5   a    AddSubscriptionId
//   6   r    RemoveSubscriptionId
//   7   h    NoOp (read, never written)
//   8   n    NoOp
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v8 {

// The variants in index order, which version 9 shares.
inline constexpr Variant kVariants[] = {
    {'p', RecordKind::AssumedRecipientEpoch},
    {'e', RecordKind::SenderEpoch},
    {'s', RecordKind::Summary},
    {'d', RecordKind::Diff},
    {'b', RecordKind::Subscriptions},
    {'a', RecordKind::AddSubscriptionId},
    {'r', RecordKind::RemoveSubscriptionId},
    {'h', RecordKind::NoOp},
    {'n', RecordKind::NoOp},
};

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v8
