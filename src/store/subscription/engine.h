#pragma once
// Which subscriptions each document of a subscription scan matches, and with which priorities.
// Every document is looked at once. Subscriptions with ORDER BY and LIMIT are only decided at
// the end of the scan: their candidates are held back in bounded heaps and released as soon as
// they fall out of every heap, or at the end.
//
//   Evaluator ev(sets, additional, excluded, id_filters, extra);
//   QuerySubscriptionsStream stream(std::move(ev), std::move(scan));
//   while (auto item = co_await stream.next()) ... (*item)->match_bits ...
//
// Match bits say what kind of subscription matched; priority bits which priority classes.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "ql/sorting.h"
#include "runtime/task.h"
#include "store/document.h"
#include "store/error.h"
#include "store/query/expression.h"
#include "store/subscription/scan.h"
#include "store/subscription/types.h"
#include "types/ids/priority.h"

namespace zelto::store::doc_id_filter {
class DocIdFilter;
}

namespace zelto::store::subscription::engine {

using types::CollectionName;

namespace bits {
inline constexpr std::uint8_t kPrioritisedQuery = 0x01;
inline constexpr std::uint8_t kPrioritisedId = 0x02;
inline constexpr std::uint8_t kAdditionalQuery = 0x10;
inline constexpr std::uint8_t kExtraId = 0x20;
inline constexpr std::uint8_t kAdditionalEverything = 0x40;
}  // namespace bits

// The priority class bit of a subscription priority.
std::uint8_t priority_bit(zelto::types::Priority p) noexcept;

struct MatchedDoc {
  document::Document document;  // its id and its shared CRDT document
  std::uint8_t match_bits = 0;
  std::uint8_t priority_bits = 0;
};

struct MatchedItem {
  CollectionName collection;
  MatchedDoc doc;
};

using PrioritisedSets = boost::container::small_vector<std::pair<zelto::types::Priority, const types::StoreQuerySet*>, 5>;
using IdFilters = std::vector<std::pair<zelto::types::Priority, const doc_id_filter::DocIdFilter*>>;

// The heap's entry: a document id ordered by its bytes on ties.
struct HeapId {
  zelto::types::DocumentId id;
  friend std::string_view projection_entry_id(const HeapId& h) {
    const auto b = h.id.bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
};

class CollectionEvaluator {
 public:
  struct CountingEntry {
    std::optional<query::Expression> test;  // none: the whole collection
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t offset = 0;
    bool bounded = false;  // a limit or an offset was given
    std::uint64_t count = 0;
    std::uint8_t match_bit = 0;
    std::uint8_t priority_bit = 0;
  };
  struct HeapEntry {
    query::Expression test;
    ql::sorting::ProjectionHeap<HeapId> heap;
    std::uint64_t offset = 0;
    std::uint8_t match_bit = 0;
    std::uint8_t priority_bit = 0;
  };

  std::vector<CountingEntry> counting;
  std::vector<HeapEntry> heaps;
};

class Evaluator {
 public:
  // The sets and filters are read during construction and evaluation: the caller keeps them
  // alive and unchanged while the evaluator exists.
  Evaluator(const PrioritisedSets& sets, const types::StoreQuerySet& additional,
            std::span<const std::string_view> excluded_collections, IdFilters id_filters,
            const doc_id_filter::DocIdFilter* extra_filter);
  Evaluator(Evaluator&&) noexcept = default;
  Evaluator& operator=(Evaluator&&) noexcept = default;

  void register_collection_queries(const CollectionName& collection, const types::CollectionQuery& query,
                                   std::uint8_t match_bit, std::uint8_t priority_bit);

  // The document with its bits, or none while an ORDER BY heap holds it back.
  std::optional<MatchedDoc> evaluate(const CollectionName& collection, const document::Document& document);

  // Documents released by heaps during evaluation, oldest first.
  std::optional<MatchedItem> pop_output();

  // Everything still queued or held, with the heaps' final bits; consumes the evaluator.
  std::vector<MatchedItem> finalize() &&;

  std::uint64_t n_docs_seen() const noexcept { return n_docs_seen_; }

 private:
  struct Held {
    MatchedDoc doc;
    std::uint32_t heaps = 0;
  };
  struct IdHash {
    std::size_t operator()(const zelto::types::DocumentId& id) const noexcept;
  };
  using HeldMap = std::unordered_map<zelto::types::DocumentId, Held, IdHash>;

  std::deque<MatchedItem> output_;
  IdFilters id_filters_;
  std::unordered_map<CollectionName, CollectionEvaluator, types::CollectionNameHash, types::CollectionNameEq> collections_;
  std::unordered_map<CollectionName, HeldMap, types::CollectionNameHash, types::CollectionNameEq> in_heaps_;
  std::uint64_t n_docs_seen_ = 0;
  boost::container::small_vector<std::string, 3> excluded_;
  const doc_id_filter::DocIdFilter* extra_filter_ = nullptr;
  std::uint8_t initial_match_bits_ = 0;
};

// The evaluator around a scan: yields each scanned document that matched something, with its
// bits, as soon as it is decided; errors of the scan pass through and the scan goes on.
class QuerySubscriptionsStream {
 public:
  struct Item {
    CollectionName collection;
    document::Document document;
    std::uint8_t match_bits = 0;
    std::uint8_t priority_bits = 0;
  };

  QuerySubscriptionsStream(Evaluator evaluator, scan::ScanStream input);

  // The next item; std::nullopt at the end.
  runtime::Task<std::optional<std::expected<Item, error::Error>>> next();

 private:
  static Item item_of(MatchedItem m);

  std::optional<Evaluator> evaluator_;
  scan::ScanStream input_;
  std::vector<MatchedItem> finals_;
  std::size_t next_final_ = 0;
  bool input_ended_ = false;
};

}  // namespace zelto::store::subscription::engine
