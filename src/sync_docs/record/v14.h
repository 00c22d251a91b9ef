#pragma once
// Record version 14 (protocol versions 23 to 27): every record is one CBOR item, a one-entry map
// whose key is one letter and whose value is the payload; only NoOp is the bare text "n".
//
//   index  key  record                    payload
//   0      m    AssumedRecipientBasis     unsigned
//   1      e    SenderEpoch               unsigned
//   2      f    DiscardDocMetadata        the versioned discard filter
//   3      s    Summary                   [coll, doc id bytes, summary]
//   4      d    Diff                      [coll, doc id bytes, diff TLV bytes]
//   5      b    Subscriptions             the version-3 query set
//   6      a    AddSubscriptionId         [coll, doc id bytes]
//   7      r    RemoveSubscriptionId      [coll, doc id bytes]
//   8      p    SummaryRequestsExpected   unsigned
//   9      q    SummaryRequest            [coll, doc id bytes]
//   10     u    SummaryRequestsEnclosed   unsigned
//   11     z    EndSessionSync            unsigned
//   12     t    PropagationTrace          [coll, doc id bytes, dot, trace context map or null]
//   13     n    NoOp                      none
//
// The assumed recipient epoch and subscriptions hash, the update file's priority and nothing
// else are written as "n": version 14 carries them no more, and the priority never leaves the
// peer. Subscription-id priorities are dropped and read back as the user level 600.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync_docs/record/encoding.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/item_reader.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::record::v14 {

// Appends the record's version-14 item. A NoOp handed here is a broken invariant: NoOp records
// are what the reader makes of records it cannot read, never something to send. A payload that
// cannot be serialised fails with SerializationError; the writer may then hold part of the item,
// which the caller discards.
std::expected<void, RecordError> encode_record(const Record& record, const EncodingOptions& options, cbor::Writer& w);

using record::Keys;

// Reads one whole, well-formed CBOR item as a version-14 record. Keys are taken as the letter in
// a text or a one-byte byte string, or as the unsigned index. Anything that is not a record this
// version knows, or whose payload has the wrong shape, is NoOp.
Record decode_record(std::span<const std::uint8_t> item);
// The same for the item whose head the reader just returned; consumes the whole item (which the
// caller has already found well-formed).
// `clean`, when given, is set to whether every read inside the item succeeded (no fault met).
Record decode_record(cbor::Reader& r, const cbor::Item& head, bool* clean = nullptr);
// The same, built in `out` (a record read from a stream lands where the stream reader keeps it).
void decode_record_into(cbor::Reader& r, const cbor::Item& head, Record& out, bool* clean = nullptr,
                        Keys keys = Keys::Owned);
// The same read item by item, without the direct path for number and key records: the
// reference that path is held to.
void decode_record_itemwise_into(cbor::Reader& r, const cbor::Item& head, Record& out, bool* clean = nullptr,
                                 Keys keys = Keys::Owned);
// The direct path alone, for the item at the front of `in`: when it is a number or key record
// that the path settles completely, the record is built in `out`, borrowing its key from `in`,
// and the item's length is returned; otherwise 0, and `out` is untouched. What it reads is what
// the item-wise reading of the same item gives.
std::size_t decode_direct_front(std::span<const std::uint8_t> in, Record& out);

}  // namespace zelto::sync_docs::record::v14
