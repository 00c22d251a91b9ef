// What the live-query store needs of one live query, and what it hands it.
//
// The live query itself (its query, its first run, its re-runs on the latest data, the
// comparison with the previous result and the events it delivers) is built elsewhere and plugged
// into the store through a `LiveQueryMaker`. The store owns everything around it: ids,
// registration, the task that re-runs it, the pacing hand-shake with the consumer, listing and
// shutdown. The consumer state the store paces by (`ConsumerPacing`: availability and the
// pending-change flag) is the live query's own, handed to the store through `pacing()` and touched
// only under the store's mutex around the live query.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lume_peer_store/live_query/pacing.h"
#include "runtime/task.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::lume_peer_store {
class LumePeerStore;
}
namespace zelto::lume_peer_store::live_query {
class ObserverAccess;
struct DiffScanState;
struct QlQuery;
}
namespace zelto::zql::flags {
class FeatureFlags;
}
namespace zelto::zql::resolver::select {
struct Select;
}

namespace zelto::core::live_query {

using Availability = lume_peer_store::live_query::ConsumerAvailability;
using ConsumerPacing = lume_peer_store::live_query::ConsumerPacing;

// Why a run of a live query failed (the query's own error, as text).
class QueryError {
 public:
  explicit QueryError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  std::string message_;
};

using RunResult = std::expected<void, QueryError>;

// An event for the host. Its content is the live query's; the store only passes it on.
using LiveQueryEvent = std::any;
using EventHandler = std::function<void(LiveQueryEvent)>;

// What a live query observes.
struct ZqlSelectQuery {
  std::string statement;
  std::shared_ptr<const zql::resolver::select::Select> select;
};
struct SingleDocumentQuery {
  std::string collection;
  types::DocumentId id;
};
// An older-language query over one collection. `compiled` is the query as the caller compiled it
// (with its arguments, ordering, limit and offset); without it the text is compiled as a plain
// condition.
struct OlderLanguageQuery {
  std::string collection;
  std::string query;
  std::shared_ptr<const lume_peer_store::live_query::QlQuery> compiled;
};
using QueryDescription = std::variant<ZqlSelectQuery, SingleDocumentQuery, OlderLanguageQuery>;

// What the host registered, kept for the listing.
struct ListingInfo {
  std::string statement;
  std::optional<std::vector<std::uint8_t>> arguments;
  friend bool operator==(const ListingInfo&, const ListingInfo&) = default;
};

// Given an evaluation's feature flags and diff-scan state, builds the read-only store access a
// live ZQL query runs its query through (`observer_access_factory`, store_live_query.h).
using DatasourceFactory = std::function<std::shared_ptr<lume_peer_store::live_query::ObserverAccess>(
    zql::flags::FeatureFlags, std::shared_ptr<const lume_peer_store::live_query::DiffScanState>)>;

class LiveQuery {
 public:
  virtual ~LiveQuery() = default;

  // First run and first delivery.
  virtual runtime::Task<RunResult> start() = 0;
  // Runs again on the latest data and delivers an event when the result changed. After each
  // delivered event the live query marks its pacing delivered (`ConsumerPacing::delivered`).
  virtual runtime::Task<RunResult> process_latest() = 0;
  // Its query and arguments: equal inputs make duplicates.
  virtual std::string hash_input() const = 0;
  // Its consumer pacing, which the store drives.
  virtual ConsumerPacing& pacing() = 0;
};

struct LiveQueryParts {
  const lume_peer_store::lume_peer_store::LumePeerStore& store;
  const DatasourceFactory& access_factory;
  EventHandler handler;
  const QueryDescription& query;
  bool is_legacy;
};

using LiveQueryMaker = std::function<std::unique_ptr<LiveQuery>(LiveQueryParts)>;

}  // namespace zelto::core::live_query
