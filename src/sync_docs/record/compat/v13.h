#pragma once
// Record version 13 (protocol version 22). The variants of version 12 (v12.h); subscriptions travel
// as the version-3 query set, which holds ZQL queries too.
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v13 {

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v13
