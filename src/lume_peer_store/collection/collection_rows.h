#pragma once
// How the reads of a collection turn stored rows into documents (internal to the collection).
//
// Two ways, as each read needs:
//   direct  the row is decoded here, without the store's document cache (full scans, reads of
//           live documents by id), so that a scan does not churn the cache;
//   cached  the row goes through the store's document cache (point reads, tombstone-inclusive
//           reads, change scans), which keeps the decoded document for the next read.
// Keys come from storage and are validated before they become ids: a damaged key makes the row
// undecodable, like a damaged value.
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "crdt/document/version.h"
#include "lume_peer_store/tables/document_stream.h"
#include "lume_peer_store/collection/collection.h"
#include "store/document.h"
#include "store/error.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection::detail {

using Document = store::document::Document;
using Item = DocumentStream::Item;

// Log messages of the reads that skip rows they cannot decode.
inline constexpr std::string_view kScanSkipMessage =
    "skipping undecodable document during collection scan; document will not appear in query or observer results";
inline constexpr std::string_view kIdReadSkipMessage =
    "skipping undecodable document during read by ids; document will not appear in results";
inline constexpr std::string_view kCacheSkipMessage =
    "skipping undecodable document during cache retrieval; document will not appear in results";

// The document error of a row whose key is not a valid document id.
store::document::Error damaged_key_error(std::span<const std::uint8_t> key, const types::DocumentIdViewError& error);

// The id of a stored row, validated; none (after logging and counting the row) when the key is
// not a valid id.
std::optional<types::DocumentId> row_id(std::string_view message, std::string_view collection,
                                        const store_backend::Row& row);
std::optional<types::DocumentId> row_id(std::string_view message, std::string_view collection,
                                        store_backend::ByteView key, store_backend::ByteView value);

// Decodes a stored value to the target version without the cache. Logs nothing.
std::expected<Document, store::document::Error> decode_direct(types::DocumentId id,
                                                              std::span<const std::uint8_t> value,
                                                              crdt::CRDTVersion target);
// decode_direct's CRDT document (with its errors), for a reader that takes the document apart
// from its id: the store document would only be made and taken apart again.
std::expected<crdt::document::Document, store::document::Error> decode_crdt_direct(
    const types::DocumentId& id, std::span<const std::uint8_t> value, crdt::CRDTVersion target);

// Direct decoding of a row; none (after logging and counting it under `message`) when the key or
// the value does not decode.
std::optional<Document> decode_row_direct(std::string_view message, std::string_view collection,
                                          const store_backend::Row& row, crdt::CRDTVersion target);
std::optional<Document> decode_row_direct(std::string_view message, std::string_view collection,
                                          store_backend::ByteView key, store_backend::ByteView value,
                                          crdt::CRDTVersion target);

// decode_row_direct as a stream item.
std::optional<Item> direct_item(std::string_view message, std::string_view collection, const store_backend::Row& row,
                                crdt::CRDTVersion target);

// A stream of the rows, each turned into an item by `convert` (none skips the row). A backend
// error is the last item.
DocumentStream map_rows(store_backend::RowStream rows, std::function<std::optional<Item>(store_backend::Row&)> convert);

// Whether the document (read from the stored `value`) is a tombstone; a document whose state
// cannot be read to tell is reported (logged and counted under `message`) and answered with the
// error.
std::expected<bool, store::document::Error> is_tombstone(std::string_view message, std::string_view collection,
                                                         const Document& document,
                                                         std::span<const std::uint8_t> value);

}  // namespace zelto::lume_peer_store::collection::detail
