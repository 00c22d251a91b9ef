#pragma once
// Batch writes whose rows the writer lends: a writer that builds a batch's keys and values into
// buffers of its own hands views of them instead of an owned key and value per row. A backend
// takes them by also implementing LentWrites; every other backend is given owned entries.
#include <span>

#include "runtime/task.h"
#include "store_backend/backend.h"

namespace zelto::store_backend {

// One row of a lent batch write: as PutEntry, its bytes held by the writer.
struct LentPut {
  ByteView key;
  ByteView value;
  bool tombstone = false;
};

class LentWrites {
 public:
  virtual ~LentWrites();
  // put_batch of lent rows, under its rules (an empty list writes nothing, more than
  // max_batch_size entries fail and write nothing). The views are read only during the call.
  virtual runtime::Task<Result<void>> put_lent_batch(const Table& table, std::span<const LentPut> entries) = 0;
};

// put_batch of `txn` with rows the caller holds: bound where they are where `txn` takes lent
// rows, else copied into owned entries. Same rows written, same failures, as put_batch.
runtime::Task<Result<void>> put_lent(WriteTransaction& txn, const Table& table, std::span<const LentPut> entries);

}  // namespace zelto::store_backend
