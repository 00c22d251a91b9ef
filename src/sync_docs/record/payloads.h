#pragma once
// The record payloads whose wire forms other parts of the sync layer define: discard filters and
// query sets. Writers return the serialisation failure; readers are lenient (positional arrays are
// accepted, as inside update files) and give nothing for a value that does not decode.
#include <expected>
#include <optional>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/record.h"

namespace zelto::sync_docs::record::payloads {

std::expected<void, RecordError> write_discard_filter(cbor::Writer& w, const discard_filter::MetadataDiscardFilter& f);
std::optional<discard_filter::MetadataDiscardFilter> read_discard_filter(cbor::Reader& r, const cbor::Item& head);

// The query set in its version-3 form, which every query set has.
std::expected<void, RecordError> write_query_set_v3(cbor::Writer& w, const subscription::SyncQuerySet& s);
std::optional<subscription::SyncQuerySet> read_query_set_v3(cbor::Reader& r, const cbor::Item& head);

}  // namespace zelto::sync_docs::record::payloads
