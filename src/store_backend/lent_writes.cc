/*
 * Writes a batch of borrowed rows: handed on as views when a dynamic_cast finds that the
 * transaction implements LentWrites, else copied into owned entries that live until put_batch has
 * finished.
 */
#include "store_backend/lent_writes.h"

#include <vector>

namespace zelto::store_backend {

LentWrites::~LentWrites() = default;

runtime::Task<Result<void>> put_lent(WriteTransaction& txn, const Table& table, std::span<const LentPut> entries) {
  if (auto* takes = dynamic_cast<LentWrites*>(&txn)) co_return co_await takes->put_lent_batch(table, entries);
  std::vector<PutEntry> owned;
  owned.reserve(entries.size());
  for (const auto& e : entries) {
    owned.push_back(PutEntry{Bytes(e.key.begin(), e.key.end()), Bytes(e.value.begin(), e.value.end()), e.tombstone});
  }
  co_return co_await txn.put_batch(table, owned);
}

}  // namespace zelto::store_backend
