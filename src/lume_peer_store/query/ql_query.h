#pragma once
// The evaluation of a live older-language query: its collection's documents that match, ordered,
// skipped and limited, read in one read transaction. When the previous result allows it, only
// the documents changed since it are read and merged with it.
//
//   auto out = co_await query::ql_query(store, query, previous);  // previous: none the first time
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lume_peer_store/live_query/diff_scan_state.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/query/error.h"
#include "ql/expression.h"
#include "ql/sorting.h"
#include "runtime/task.h"

namespace zelto::lume_peer_store::query {

struct QlQuery {
  std::string collection;
  // Holds for every document when it is the match-all expression.
  ql::Expression predicate;
  std::vector<ql::sorting::OrderByTerm> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// A result of the query and the snapshot it was read at.
struct QlOutput {
  live_query::SharedDocuments documents;
  std::uint64_t epoch = 0;
  std::uint64_t commit_id = 0;
};

// The result at the store's latest commit. `previous` is the last result (none the first time).
runtime::Task<std::expected<QlOutput, Error>> ql_query(lume_peer_store::LumePeerStore store, const QlQuery& query,
                                                       const std::optional<QlOutput>& previous);

}  // namespace zelto::lume_peer_store::query
