#include "store_backend/lent_reads.h"

#include <algorithm>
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

namespace {

// Lookups of fewer keys than this go without a seek first: the seek costs about what it spares.
constexpr std::size_t kSeekBeforeKeys = 8;

// The least stored key of `table` from `least` through `most` (both included), by one seek; none
// when no row lies between them.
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

template <class Key>
runtime::Task<Result<std::size_t>> absent_before_first_stored_of(ReadTransaction& txn, const Table& table,
                                                                 std::span<const Key> sorted) {
  if (sorted.size() < kSeekBeforeKeys) co_return std::size_t{0};
  auto first = co_await first_stored_key(txn, table, ByteView(sorted.front()), ByteView(sorted.back()));
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return sorted.size();
  const ByteView least(**first);
  const auto from = std::ranges::lower_bound(sorted, least, [](ByteView a, ByteView b) { return compare_keys(a, b) < 0; },
                                             [](const Key& k) { return ByteView(k); });
  co_return static_cast<std::size_t>(from - sorted.begin());
}

}  // namespace

runtime::Task<Result<std::size_t>> absent_before_first_stored(ReadTransaction& txn, const Table& table,
                                                              std::span<const ByteView> sorted) {
  return absent_before_first_stored_of(txn, table, sorted);
}

runtime::Task<Result<std::size_t>> absent_before_first_stored(ReadTransaction& txn, const Table& table,
                                                              std::span<const Bytes> sorted) {
  return absent_before_first_stored_of(txn, table, sorted);
}

}  // namespace zelto::store_backend
