#include "store_backend/lent_reads.h"

#include <vector>

namespace zelto::store_backend {

LentReads::~LentReads() = default;

runtime::Task<Result<void>> visit_multiple(ReadTransaction& txn, const Table& table, std::span<const ByteView> keys,
                                           bool skip_tombstones, const LentReads::Visit& visit) {
  if (auto* lends = dynamic_cast<LentReads*>(&txn)) co_return co_await lends->lend_multiple(table, keys, skip_tombstones, visit);
  // A backend that does not lend reads owned keys.
  std::vector<Bytes> owned;
  owned.reserve(keys.size());
  for (auto k : keys) owned.emplace_back(k.begin(), k.end());
  auto rows = co_await txn.get_multiple(table, owned, skip_tombstones);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  while (auto row = co_await rows->next()) {
    if (!*row) co_return std::unexpected(std::move(row->error()));
    visit((*row)->key, (*row)->value);
  }
  co_return Result<void>();
}

runtime::Task<Result<std::optional<Bytes>>> first_stored_key(ReadTransaction& txn, const Table& table, ByteView least,
                                                             ByteView most) {
  // The least key above `most`: `most` with one more byte.
  Bytes until(most.begin(), most.end());
  until.push_back(0x00);
  auto rows = co_await txn.get_range(table, KeyRange::between(least, until), 1, std::nullopt);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto first = co_await rows->next();
  if (!first) co_return std::optional<Bytes>();
  if (!*first) co_return std::unexpected(std::move(first->error()));
  co_return std::optional<Bytes>(std::move((*first)->key));
}

}  // namespace zelto::store_backend
