#pragma once
// Record version 12 (protocol versions 21). Summary requests arrive; "p" and "u" now name the expected
// and enclosed summary requests.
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
#include <expected>
#include <span>

#include "sync_docs/record/compat/scheme.h"

namespace zelto::sync_docs::record::compat::v12 {

const Scheme& scheme() noexcept;

inline std::expected<void, RecordError> encode_record(const Record& record, cbor::Writer& w) {
  return compat::encode_record(scheme(), record, w);
}
inline Record decode_record(cbor::Reader& r, const cbor::Item& head) { return compat::decode_record(scheme(), r, head); }
inline Record decode_record(std::span<const std::uint8_t> item) { return compat::decode_record(scheme(), item); }

}  // namespace zelto::sync_docs::record::compat::v12
