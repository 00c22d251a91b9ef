// Reads one collection through one of its indexes. For every input row (one pass each) the span
// templates of the plan become concrete key ranges, overlapping ranges are merged, the store is
// asked for the entries of each range, ids already emitted in the pass are dropped, and one row
// per remaining entry goes out. A non-covering scan emits rows holding only the document id, for
// a fetch to load; a covering scan fills the indexed fields in from the entry itself, except for
// entries whose keys cannot tell what kind of number the document holds: their rows carry the
// stored document, read for the batch of entries they arrived in, so that a covering scan never
// changes what a row holds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "zql/access/collection_access.h"
#include "zql/execution/scan/dedup_set.h"
#include "zql/execution/scan/scan_loop.h"
#include "zql/access/scan_descriptor.h"
#include "zql_shared/span.h"

namespace zelto::zql::plan::index_scan {
struct IndexScanOperator;
}
namespace zelto::zql::plan::fetch {
struct FetchOperator;
}
namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::scan {

// One concrete range over a whole index: one span per key position, in key order.
using Alternative = std::vector<zql_shared::Span>;

// The concrete ranges of one pass in template order. An alternative with a bound that is NULL
// or MISSING after evaluation, or whose span holds nothing, is left out (it matches no entry);
// a bound that fails to evaluate is the error. A literal NULL bound is kept as it stands.
runtime::Task<std::expected<std::vector<Alternative>, Error>> concrete_alternatives(
    const access::IndexScanOperation& operation, const value::Item& input, std::shared_ptr<ExecutionContext> context);

// The same with plain calls, for bounds that call no store-backed function.
std::expected<std::vector<Alternative>, Error> concrete_alternatives_direct(const access::IndexScanOperation& operation,
                                                                            const value::Item& input,
                                                                            const ExecutionContext& context);

// Folds each alternative into the first earlier one that overlaps it at every key position (both
// widen to the hull of the two); the others are kept in order.
std::vector<Alternative> merge_alternatives(std::vector<Alternative> alternatives);

// The object emitted for an entry: "_id", and for a covering scan each present key value at its
// path (never over an existing member, never through a member that is not an object).
types::Value::Object index_entry_object(const access::IndexEntry& entry,
                                        const std::vector<std::vector<std::string>>* key_paths);

// Whether a key value read back from an index may differ from the value the document holds.
// Keys put every number on one scale, so an integer read back may have been stored as a float
// (40.0, -0.0, 2^53). A float read back was stored as one (a key holding an integral number
// within 64 bits reads back as an integer), and the other kinds read back as they were stored.
bool key_hides_number_kind(const types::Value& key);

// Whether the fetch loads the documents of the scan's entries, so that the scan may read them
// itself: a scan that is not covering, followed by the fetch of its own alias and collection.
bool fetch_loads_scan(const plan::index_scan::IndexScanOperator& scan, const plan::fetch::FetchOperator& fetch);

// Per entry of one batch of a covering scan: whether its row carries the stored document, and
// that document (none when it is gone).
struct StoredDocuments {
  std::vector<bool> needed;
  std::vector<std::optional<value::ScanItem>> documents;
};

// The stored documents of the entries whose keys (the first `key_count`) hide a number's kind,
// read with one store call for the batch.
runtime::Task<std::expected<StoredDocuments, Error>> stored_documents(access::CollectionAccess& collection,
                                                                      const std::vector<access::IndexHit>& entries,
                                                                      std::size_t key_count);

// The documents of a batch of hits that came without them, read with one store call, in place
// (a hit whose document is gone keeps none).
runtime::Task<std::expected<void, Error>> fetch_documents(access::CollectionAccess& collection,
                                                          std::vector<access::IndexHit>& hits);

// Where the index offers a cursor, each range is read by one store statement that the operator
// steps itself; else through the store's exchange. Given the fetch that follows it in the plan,
// the operator also loads the documents of a scan that is not covering: a cursor reads each
// entry's document with the entry, the exchange road reads a batch's documents with one store
// call. Rows then leave with their documents, as the fetch would send them.
class IndexScanOperator final : public PassLoop {
 public:
  IndexScanOperator(std::shared_ptr<const plan::index_scan::IndexScanOperator> node,
                    std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input,
                    std::shared_ptr<const plan::fetch::FetchOperator> fetch = nullptr);

 private:
  // One range read through a cursor / through the exchange; nothing when the range is done.
  runtime::Task<std::optional<PassEnd>> read_cursor(access::IndexCursor& cursor, const value::Item& item,
                                                    request::OpProfileData& profile);
  runtime::Task<std::optional<PassEnd>> read_stream(std::span<const zql_shared::Span> spans, const value::Item& item,
                                                    request::OpProfileData& profile);
  // Sends a row per hit of one batch (hits_).
  runtime::Task<std::optional<PassEnd>> emit(const value::Item& item, request::OpProfileData& profile,
                                             std::uint64_t yields);

  runtime::Task<bool> start(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) override;
  runtime::Task<PassEnd> pass(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile) override;
  void abandoned() override { output().reset(); }
  void release() override;

  std::shared_ptr<const plan::index_scan::IndexScanOperator> node_;
  std::shared_ptr<access::CollectionAccess> collection_;
  // What `start` found; kept for every pass.
  const access::IndexScanOperation* operation_ = nullptr;
  std::string request_id_;
  std::unique_ptr<access::Indexer> indexer_;
  std::unique_ptr<access::Index> index_;
  std::optional<Dedup> dedup_;
  std::vector<std::vector<std::string>> key_paths_;
  std::vector<access::IndexEntry> buffer_;
  std::vector<access::IndexHit> hits_;
  // The fetch this operator does the work of, and its profile.
  std::shared_ptr<const plan::fetch::FetchOperator> fetch_;
  std::shared_ptr<request::OpProfileData> fetch_profile_;
};

}  // namespace zelto::zql::execution::scan
