#pragma once
// The ordering, offset and limit of an older-language store query over a stream of matching
// documents. With ORDER BY terms, a projection heap keeps only the first limit + offset
// documents in order while the stream is read (ties by document id); without terms, the
// stream's own order is kept, the offset skipped and the stream cut after the limit.
//
//   auto docs = co_await query::query_sort_stream(std::move(stream), terms, true, 10, 0);
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "lume_peer_store/tables/document_stream.h"
#include "ql/sorting.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"

namespace zelto::store::document {
// The tie-break key of a stored document in a projection heap: its id's bytes.
std::string_view projection_entry_id(const Document& d) noexcept;
}  // namespace zelto::store::document

namespace zelto::lume_peer_store::query {

// The sort key of one term on a document: the term evaluated inside the stored document with
// the id as "_id" overlay. An older-language term gives null where its path leads nowhere, a
// ZQL term MISSING.
std::expected<types::EvalValue<types::Value>, store::error::Error> sort_key(const ql::sorting::OrderByTerm& term,
                                                                            const store::document::Document& document);

// The documents ordered, skipped and limited, or the first error: an error item of the stream,
// or the document CRDT error of a document whose sort key cannot be evaluated (which fails the
// whole query). A limit of 0 reads nothing.
runtime::Task<std::expected<std::vector<store::document::Document>, store::error::Error>> query_sort_stream(
    DocumentStream stream, std::vector<ql::sorting::OrderByTerm> order_by, bool limit_given, std::uint64_t limit,
    std::uint64_t offset);

}  // namespace zelto::lume_peer_store::query
