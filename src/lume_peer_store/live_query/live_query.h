// A live query keeps the result of one query current for one consumer.
//
// It is passive: its owner holds it behind an asynchronous mutex and drives it with `start` (first
// evaluation, initial event), `handle_txn_committed` (a write transaction committed) and
// `signal_consumer_available_next` (the consumer is done with the last event). After an event
// nothing more is delivered until the consumer signals, and any number of commits in between
// collapse into one evaluation of the then latest state. A result that did not change is not
// delivered again: without `retain_results` it is recognised by its count and content hash, with
// it by a document diff.
//
//   LiveQuery lq(store, ZqlQuery{statement, flags}, engine, observer_access_factory(store, nullptr),
//                /*retain_results=*/false, callback);
//   co_await lq.start();                          // initial event
//   co_await lq.signal_consumer_available_next(); // consumer ready
//   co_await lq.handle_txn_committed();           // re-evaluates, delivers when changed
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lume_peer_store/live_query/diff_scan_state.h"
#include "lume_peer_store/live_query/observer_access.h"
#include "lume_peer_store/live_query/pacing.h"
#include "lume_peer_store/live_query/results.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/query/error.h"
#include "lume_peer_store/query/ql_query.h"
#include "ql/sorting.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "utils/chunked_sequence.h"
#include "utils/task_executor.h"

namespace zelto::zql::engine {
class Engine;
}
namespace zelto::zql::resolver {
struct Statement;
}

namespace zelto::lume_peer_store::live_query {

using LumePeerStore = ::zelto::lume_peer_store::lume_peer_store::LumePeerStore;

inline constexpr std::string_view kLiveQueryTarget = "zelto_lume_peer_store::live_query";

// One document of one collection.
struct SingleIdQuery {
  std::shared_ptr<const std::string> collection;
  types::DocumentId id;
};

// A compiled older-language query over one collection, and the declared CRDT types that go with
// each of its events. The flag byte is carried for the owner; the evaluation reads neither it nor
// the types.
struct QlQuery {
  std::shared_ptr<const query::QlQuery> query;
  SharedTypeDef type_def;
  std::uint8_t flags = 0;
};

// A resolved SELECT (with its text and named arguments) and the engine's feature-flags word the
// caller registered it with; the stored word never changes, each evaluation works on a copy (with
// the diff-scan bits the system parameters ask for at that evaluation).
struct ZqlQuery {
  std::shared_ptr<const ::zelto::zql::resolver::Statement> statement;
  std::uint64_t feature_flags = 0;
};

// The order of the kinds is part of a live query's identity (`hash_input`).
using LiveQueryType = std::variant<SingleIdQuery, QlQuery, ZqlQuery>;

class LiveQuery {
 public:
  using Result = std::expected<void, query::Error>;

  // A ZQL query runs on `engine` through the observer access `access_factory` makes for each
  // evaluation; other queries read the store directly and need neither.
  LiveQuery(LumePeerStore store, LiveQueryType query, std::shared_ptr<::zelto::zql::engine::Engine> engine,
            ObserverAccessFactory access_factory, bool retain_results, LiveQueryCb callback);
  LiveQuery(LiveQuery&&) noexcept = default;
  LiveQuery& operator=(LiveQuery&&) = delete;

  // First evaluation and the initial event. May be called again: it evaluates anew and delivers
  // a new initial event. Changes neither availability nor the pending mark.
  runtime::Task<Result> start();
  // A write transaction committed: evaluates now when the consumer is ready, otherwise marks it.
  runtime::Task<Result> handle_txn_committed();
  // The consumer finished with the last event; a pending commit is evaluated now.
  runtime::Task<Result> signal_consumer_available_next();
  // Re-evaluates and delivers an event when the result changed; nothing before `start` succeeded.
  runtime::Task<Result> process_latest();

  // The stream that identifies equal live queries (their query only; not the feature flags):
  // the core hashes it to count duplicates.
  std::string hash_input() const;

  // Touched only by whoever holds the live query's lock.
  ConsumerPacing pacing;

  // ---- state, for owners and tests
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& last_delivered() const noexcept {
    return last_delivered_;
  }
  const std::optional<QueryOutput>& prev_query_result() const noexcept { return prev_query_result_; }
  const std::optional<DiffScanState>& diff_scan_state() const noexcept { return diff_scan_state_; }
  // Whether the next re-run reads only the documents changed since the last one.
  bool reads_changes_only() const noexcept { return changes_base_.has_value(); }
  const LiveQueryType& query() const noexcept { return query_; }
  bool retain_results() const noexcept { return retain_results_; }

 private:
  struct Evaluated {
    QueryOutput output;
    bool keep = true;
    // Set when the scan read only the changes: every changed id, in id order; `output` then holds
    // only the changed documents that belong to the result.
    std::optional<std::vector<types::DocumentId>> changed_ids{};
    // The element hashes of the output, when they are already known.
    std::optional<ElementHashes> hashes{};
    // For an ordered query that merges its changes: each output row's sort keys, in output
    // order (none at all for a query ordered by the document id alone); nothing when a key could
    // not be evaluated.
    std::optional<std::vector<ql::sorting::Projection>> keys{};
  };
  // The sort keys of a result's rows, in its order.
  using SortKeys = utils::ChunkedSequence<ql::sorting::Projection>;
  // The result of a query whose re-runs read only the changed documents
  // (`reruns_from_changes`, `ordered_`): its documents in result order (id order for an unordered
  // query), with their element hashes, and the epoch and commit id it was read at. An ordered
  // query keeps each row's sort keys too, and whether its LIMIT cut the result short. Its
  // sequences share the chunks of their unchanged runs with those of the run before.
  struct ChangesBase {
    SharedDocuments documents;
    ElementHashes hashes;
    std::uint64_t epoch = 0;
    std::uint64_t commit_id = 0;
    SortKeys keys;
    bool truncated = false;
  };
  // How the rows of an ordered query compare (`select_merges_ordered_changes`).
  struct OrderedMerge;

  // The diff-scan state for this evaluation (moved out of the live query).
  std::optional<DiffScanState> take_diff_scan_state();
  // After an evaluation from `base` (or from nothing): the whole result with its element hashes
  // when the query re-runs from changes, and the base of the next run. False when the changes
  // alone cannot tell the result (a LIMIT window that lost rows it cannot refill): the query must
  // then run in full.
  std::expected<bool, query::Error> complete_from_changes(Evaluated& evaluated, std::optional<ChangesBase> base);
  std::expected<bool, query::Error> complete_ordered(Evaluated& evaluated, std::optional<ChangesBase> base);
  // Evaluates from the kept base when there is one, and once more in full when the changes
  // alone could not tell the result.
  runtime::Task<std::expected<Evaluated, query::Error>> evaluate_completed(std::optional<DiffScanState> state);
  runtime::Task<std::expected<Evaluated, query::Error>> evaluate(std::optional<DiffScanState> state);
  runtime::Task<std::expected<QueryOutput, query::Error>> get_single_id(const SingleIdQuery& q);
  runtime::Task<std::expected<QueryOutput, query::Error>> run_ql(const QlQuery& q);
  runtime::Task<std::expected<Evaluated, query::Error>> run_zql(const ZqlQuery& q, std::optional<DiffScanState> state);
  SharedTypeDef type_def() const;
  void deliver(const Event& event, const SharedTypeDef& def);
  runtime::Task<Result> diff_delivery(Evaluated evaluated, SharedTypeDef def);

  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_delivered_;
  std::optional<QueryOutput> prev_query_result_;
  LiveQueryType query_;
  std::optional<DiffScanState> diff_scan_state_;
  // Whether the query's result is its collection's matching documents in id order, each judged
  // on its own content alone, so that a re-run may read only the documents changed since.
  bool reruns_from_changes_ = false;
  // Set for an ordered query whose re-runs merge the rows of the changed documents into the kept
  // result by their sort keys.
  std::shared_ptr<const OrderedMerge> ordered_;
  std::optional<ChangesBase> changes_base_;
  SharedTypeDef type_def_;
  LumePeerStore store_;
  LiveQueryCb callback_;
  std::shared_ptr<::zelto::zql::engine::Engine> engine_;
  ObserverAccessFactory access_factory_;
  bool retain_results_;
};

// A live query behind the asynchronous mutex its owner drives it through.
using SharedLiveQuery = std::shared_ptr<runtime::Mutex<LiveQuery>>;

// A live query that signals its own consumer: after each delivered event it spawns a task
// "signal_next" that takes the live query's mutex (once the delivery has released it) and
// signals the next event, so an owner only starts it and reports commits. The callback reaches
// the live query only through a weak reference, and never a live query that is not fully built.
SharedLiveQuery new_auto_signalling(LumePeerStore store, std::shared_ptr<::zelto::zql::engine::Engine> engine,
                                    ObserverAccessFactory access_factory, LiveQueryType query, bool retain_results,
                                    utils::TaskExecutor executor, LiveQueryCb callback);

// The positions an update event of a live query that keeps its results carries, from the steps of
// the document diff; none when the diff has no steps.
struct DiffingResult {
  std::vector<std::uint64_t> insertions;
  std::vector<std::uint64_t> deletions;  // descending
  std::vector<std::uint64_t> updates;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
};
// Fails only when a document's version vector cannot be read.
// Whether a SELECT's result is the matching documents of its one collection in id order, each
// judged by a filter that reads nothing but the document (no store, no aggregate, no function
// that may answer differently), so that it can be brought up to date from the changed documents
// alone: no projection, order, limit, offset, grouping or DISTINCT.
bool select_reruns_from_changes(const ::zelto::zql::resolver::Statement& statement);
// Whether a SELECT * over one collection with an ORDER BY (and maybe a LIMIT) can be brought up
// to date by merging the rows of the changed documents into its previous result by their sort
// keys: its filter and every sort key read nothing but the document; no OFFSET, grouping or
// DISTINCT.
bool select_merges_ordered_changes(const ::zelto::zql::resolver::Statement& statement);

std::expected<std::optional<DiffingResult>, crdt::Error> diff_documents(const DocumentEntries& old_documents,
                                                                        const DocumentEntries& new_documents);

}  // namespace zelto::lume_peer_store::live_query
