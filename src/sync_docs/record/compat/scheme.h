#pragma once
// What record versions 8 to 13 share: each is the one-entry-map scheme of version 14 (a one-letter
// key, the payload as its value, NoOp as the bare text "n") over a smaller set of variants. A
// version is described by its variants in index order, the diff form it writes and the query-set
// form it carries; everything else follows from the description:
//
// - a native record whose kind the version has a variant for is written under that letter;
// - DiscardDocMetadata and SummaryRequestsExpected, which change what the receiver keeps, are
//   refused with IncompatibleError rather than silently lost;
// - every other record kind the version lacks is written as "n";
// - reading takes the letter as text, as a one-byte byte string or as the variant's index, and
//   anything that is no variant of the version, or whose payload has the wrong shape, is NoOp.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/diff/diff_tlv.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::record::compat {

// A variant: its letter and the native kind it carries. A letter that carries NoOp reads as NoOp
// whatever its payload ("n", and "h" of versions 8 and 9: a byte sequence no longer used).
struct Variant {
  char letter;
  RecordKind kind;
};

enum class QuerySetForm : std::uint8_t { V2, V3 };

struct Scheme {
  protocol::DocSyncRecordVersion version;
  std::span<const Variant> variants;  // in index order
  crdt::document::TLVFormatKind diff_form;
  QuerySetForm query_set_form;
};

// Appends the record's item in the scheme's version, or the refusal; a refusal or a payload that
// cannot be serialised may leave part of an item in `w`, which the caller discards. A NoOp handed
// here is a broken invariant.
std::expected<void, RecordError> encode_record(const Scheme& scheme, const Record& record, cbor::Writer& w);

// Reads the item whose head the reader just returned as a record of the scheme's version and
// consumes the whole item (which the caller has found well-formed). Never fails: what is no record
// of the version is NoOp. Keys are owned.
Record decode_record(const Scheme& scheme, cbor::Reader& r, const cbor::Item& head);

}  // namespace zelto::sync_docs::record::compat
