#pragma once
// Record version 9 (protocol versions 16 and 17). The variants of version 8 (v8.h); diffs travel in
// the container TLV form.
//
// What the version lacks is written as "n", except DiscardDocMetadata and SummaryRequestsExpected,
// which are refused (scheme.h).
#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v9 {

const Scheme& scheme() noexcept;

}  // namespace zelto::sync_docs::record::compat::v9
