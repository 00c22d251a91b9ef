#pragma once
// Stored records read by key for a batch of documents, handed over where the read holds them.
#include <cstddef>
#include <functional>
#include <span>

#include "sync_docs/metadata/records/record_keys.h"

namespace zelto::sync_docs::metadata {

// The stored rows among `keys` (get_multiple's read, lent where the backend lends its rows),
// each handed to `at` once for every position of `keys` that asks for it. The value's view is
// valid only during the call, which must not call into the transaction.
using RowAt = std::function<void(std::size_t position, ByteView value)>;
runtime::Task<MetadataResult<void>> visit_rows_at(store_backend::ReadTransaction& txn, const Metadata& meta,
                                                  std::span<const ByteView> keys, const RowAt& at);

}  // namespace zelto::sync_docs::metadata
