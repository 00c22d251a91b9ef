#pragma once
// A fingerprint of what a set of queries selects, for two devices to check that they hold the
// same data: a 64-bit XXH3 hash over the ids and summaries (version vectors) of the selected
// documents, also written as six words people can read out.
//
// The hash is part of what devices compare with each other, so the bytes fed to it are fixed:
// per query, the collection name and 0xFF; per selected live document in key order, the id's
// stored bytes and their count, the summary (each entry's actor as a 31-byte zero-padded
// buffer, 31, the actor's length as one byte and the counter; then the number of entries) and
// 1 when the summary counts logically, else 0 - every number 8 bytes little-endian.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lume_peer_store/collection/document_predicate.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store/query/expression.h"

namespace zelto::lume_peer_store::lume_peer_store {
class LumePeerStore;
}

namespace zelto::lume_peer_store::queries_hash {

// One query in hashing order: the collection and the test of its documents (none: every live
// document).
struct OrderedQuery {
  std::string collection;
  std::shared_ptr<const DocumentPredicate> filter;
};

// The hash of the documents the queries select, read in one read transaction. A failure to open
// the transaction or a collection, or a document that cannot be read, fails the hash: a hash
// that silently leaves a document out would tell two devices they agree when they do not.
runtime::Task<std::expected<std::uint64_t, store::error::Error>> hash_ordered_queries(
    const lume_peer_store::LumePeerStore& store, std::span<const OrderedQuery> queries);

// One query as subscriptions name it: a collection and the store's query expression.
struct CollectionQuery {
  std::string collection;
  store::query::Expression expression;
};

// The hash of what the queries select, in the order that makes it independent of how they were
// listed: by collection name bytes, then by expression.
runtime::Task<std::expected<std::uint64_t, store::error::Error>> queries_hash(
    const lume_peer_store::LumePeerStore& store, std::vector<CollectionQuery> queries);
// The same hash in words (mnemonic_of).
runtime::Task<std::expected<std::string, store::error::Error>> queries_hash_mnemonic(
    const lume_peer_store::LumePeerStore& store, std::vector<CollectionQuery> queries);

// One document's part of that hash on its own: XXH3-64 of its id's stored bytes, their count and
// its summary, laid out as above.
std::expected<std::uint64_t, store::error::Error> hash_document(const store::document::Document& document);

// The hash's 8 bytes (little-endian) in words: "w-w-w--w-w-w".
std::string mnemonic_of(std::uint64_t hash);

}  // namespace zelto::lume_peer_store::queries_hash
