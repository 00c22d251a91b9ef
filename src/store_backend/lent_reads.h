#pragma once
// Reads whose rows a reader borrows where the backend holds them, for readers that only look at
// each row once (decode it, compare it) and keep nothing of its bytes: no owned row is made per
// row. A backend offers them by also implementing LentReads; every other backend gives the owned
// rows of the plain read, visited in turn.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "runtime/task.h"
#include "store_backend/backend.h"

namespace zelto::store_backend {

class LentReads {
 public:
  // Called with each row's key and value; the views are valid only during the call, which must
  // not call into the transaction.
  using Visit = std::function<void(ByteView key, ByteView value)>;

  virtual ~LentReads();
  // get_multiple's rows (same rows, same order rule: none, a key listed twice yields its row
  // once) handed to `visit` on the calling thread, from where the read holds them: the
  // statement's row where the connection is free here, else the batch the transaction's worker
  // read them into. A failure comes after the rows visited before it.
  virtual runtime::Task<Result<void>> lend_multiple(const Table& table, std::span<const ByteView> keys,
                                                    bool skip_tombstones, const Visit& visit) = 0;
};

// get_multiple of `txn` with its rows handed to `visit`: lent where `txn` lends them, else its
// owned rows visited one by one. Same rows, and the same failure after them, as
// get_multiple. The keys are only looked at during the call: a reader may keep a batch's keys in
// one buffer of its own rather than own each.
runtime::Task<Result<void>> visit_multiple(ReadTransaction& txn, const Table& table, std::span<const ByteView> keys,
                                           bool skip_tombstones, const LentReads::Visit& visit);

// How many keys at the start of `sorted` (ascending, as compare_keys orders them) `table` is
// known not to hold, by one seek for the least key it stores from the first of them through the
// last: those below that key, or every one where it stores none there. A batch of keys of which
// the store holds none (a receiver's first sync, whose documents mostly arrive in key order)
// learns so without a lookup per key. It reads the transaction's own writes, so the answer is as
// exact as the lookups it spares. A batch too small to gain from the seek is not sought (0).
runtime::Task<Result<std::size_t>> absent_before_first_stored(ReadTransaction& txn, const Table& table,
                                                              std::span<const ByteView> sorted);
runtime::Task<Result<std::size_t>> absent_before_first_stored(ReadTransaction& txn, const Table& table,
                                                              std::span<const Bytes> sorted);

}  // namespace zelto::store_backend
