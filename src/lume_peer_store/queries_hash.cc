/*
 * Turns the documents chosen by a list of queries into one 64-bit hash, and that hash into words.
 * queries_hash sorts the queries and builds their filters, then hash_ordered_queries runs them one
 * after another through a single hasher and a single read transaction. The order of queries,
 * documents and fed fields therefore decides the result. Errors travel up as unexpected values,
 * and the partly fed hasher is dropped with them. hash_document feeds the same per-document bytes
 * without a store.
 */
#include "lume_peer_store/queries_hash.h"

#include <algorithm>
#include <array>

#include "crdt/causal/summary.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/query/ql_predicate.h"
#include "mnemonic/mnemonic.h"
#include "xxh3/xxh3.h"

namespace zelto::lume_peer_store::queries_hash {

namespace {

using store::error::Error;
using lume_peer_store::LumePeerStore;
using lume_peer_store::ReadTransaction;

// Shifts the bytes out low first, so the result does not depend on the machine's byte order:
// 0x0102 is fed as 02 01 and six zero bytes.
void feed_u64(xxh3::Hasher64& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// Entries are fed in the summary's own iteration order, so equal summaries must iterate alike to
// hash alike. A 4-byte actor takes 31 + 8 + 1 + 8 = 48 bytes, as does one of any other length.
void feed_summary(xxh3::Hasher64& h, const crdt::Summary& summary) {
  for (const auto& [actor, counter] : summary) {
    std::array<std::uint8_t, crdt::ActorId::kMaxLen> inline_buffer{};
    const auto bytes = actor.as_ref();
    // Relies on an actor having at most kMaxLen bytes; the copy has no bound of its own.
    std::copy(bytes.begin(), bytes.end(), inline_buffer.begin());
    h.update(inline_buffer);
    feed_u64(h, crdt::ActorId::kMaxLen);
    // The zero padding hides where the actor ends, so the length byte keeps apart actors that
    // differ only in trailing zero bytes.
    const std::uint8_t len = static_cast<std::uint8_t>(bytes.size());
    h.update(std::span(&len, 1));
    feed_u64(h, counter);
  }
  feed_u64(h, summary.size());
  feed_u64(h, summary.clock_mode() == crdt::ClockMode::Logical ? 1 : 0);
}

// One query's part of the hash. Any error ends the hash: see the header.
runtime::Task<std::expected<void, Error>> feed_query(xxh3::Hasher64& hasher, const LumePeerStore& store,
                                                     ReadTransaction& txn, const OrderedQuery& query) {
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(query.collection.data()), query.collection.size()));
  // 0xFF does not occur in UTF-8 text, so it marks the end of the name. Name and separator are fed
  // even when no document is selected, so querying an empty collection still changes the hash.
  const std::uint8_t separator = 0xFF;
  hasher.update(std::span(&separator, 1));
  auto coll = traits::collection(store, query.collection);
  if (!coll) co_return std::unexpected(std::move(coll.error()));
  // The scan that yields undecodable rows as error items (the plain scans leave them out), so
  // that they fail the hash; tombstones and documents the filter refuses are left out here.
  auto stream = co_await coll->documents_with_tombstones(txn);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  while (auto item = co_await stream->next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    const auto& doc = **item;
    auto tombstone = doc.is_tombstone();
    if (!tombstone) co_return std::unexpected(Error::crdt_document(doc.id(), std::move(tombstone.error())));
    if (*tombstone) continue;
    if (query.filter) {
      // A document the filter cannot evaluate on is passed over like the scan's other error items.
      auto matching = query.filter->matches(doc.id(), doc.crdt());
      if (!matching || !*matching) continue;
    }
    const auto id = doc.id().bytes();
    hasher.update(id);
    feed_u64(hasher, id.size());
    auto summary = doc.crdt().summary();
    if (!summary) co_return std::unexpected(Error::crdt_document(doc.id(), std::move(summary.error())));
    feed_summary(hasher, *summary);
  }
  co_return std::expected<void, Error>{};
}

}  // namespace

runtime::Task<std::expected<std::uint64_t, Error>> hash_ordered_queries(const LumePeerStore& store,
                                                                         std::span<const OrderedQuery> queries) {
  // Sharing one transaction makes all queries read the same state of the store. It is opened for
  // an empty list too, whose result is the hash of no bytes.
  auto txn = co_await store.read_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  xxh3::Hasher64 hasher(0);
  for (const auto& query : queries) {
    if (auto fed = co_await feed_query(hasher, store, *txn, query); !fed) co_return std::unexpected(std::move(fed.error()));
  }
  co_return hasher.digest();
}

runtime::Task<std::expected<std::uint64_t, Error>> queries_hash(const LumePeerStore& store,
                                                                 std::vector<CollectionQuery> queries) {
  // Duplicates are kept, and each is hashed again. Listing people, cars, people gives cars first,
  // then the two people queries ordered by expression.
  std::sort(queries.begin(), queries.end(), [](const CollectionQuery& a, const CollectionQuery& b) {
    if (auto c = a.collection.compare(b.collection); c != 0) return c < 0;
    return a.expression < b.expression;
  });
  std::vector<OrderedQuery> ordered;
  ordered.reserve(queries.size());
  for (auto& q : queries) {
    // A null predicate means the expression selects everything, which becomes a null filter, so
    // the scan tests no document.
    const auto* predicate = q.expression.predicate();
    ordered.push_back({std::move(q.collection), predicate ? query::ql_document_predicate(*predicate) : nullptr});
  }
  // The callee only holds a span over the local vector, so it must be awaited here, while this
  // coroutine's frame keeps the vector alive.
  co_return co_await hash_ordered_queries(store, ordered);
}

runtime::Task<std::expected<std::string, Error>> queries_hash_mnemonic(const LumePeerStore& store,
                                                                        std::vector<CollectionQuery> queries) {
  auto h = co_await queries_hash(store, std::move(queries));
  if (!h) co_return std::unexpected(std::move(h.error()));
  co_return mnemonic_of(*h);
}

// No collection name or separator is fed, so this differs in input from a query that selects just
// this document. Tombstones are not checked for here.
std::expected<std::uint64_t, Error> hash_document(const store::document::Document& document) {
  xxh3::Hasher64 hasher;
  const auto id = document.id().bytes();
  hasher.update(id);
  feed_u64(hasher, id.size());
  auto summary = document.crdt().summary();
  if (!summary) return std::unexpected(Error::crdt_document(document.id(), std::move(summary.error())));
  feed_summary(hasher, *summary);
  return hasher.digest();
}

// The low byte comes first, so hash 1 is encoded from 01 and seven zero bytes and differs from
// hash 0 in its first word.
std::string mnemonic_of(std::uint64_t hash) {
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(hash >> (8 * i));
  return mnemonic::encode(b, mnemonic::kGroupsOfThree);
}

}  // namespace zelto::lume_peer_store::queries_hash
