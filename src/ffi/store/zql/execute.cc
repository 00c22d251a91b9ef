#include "ffi/store/zql/execute.h"

#include <utility>

namespace zelto::ffi {

QueryResult query_result_from_response(zql::engine::ExecuteResponse response) {
  QueryResult result;
  const auto& outcome = response.transaction_outcome;
  if (outcome.kind() == zql::engine::TransactionOutcome::Kind::Committed && outcome.commit_id().value_or(0) != 0) {
    result.commit_id.emplace(QueryResult::committed(*outcome.commit_id()));
  }
  result.mutated_document_ids.reserve(response.mutated_document_ids.size());
  for (const auto& id : response.mutated_document_ids) result.mutated_document_ids.push_back(FfiId::from(*id));
  result.items.reserve(response.items.size());
  for (const auto& row : response.items) result.items.push_back(QueryResultItem::from_query_item(row));
  return result;
}

}  // namespace zelto::ffi
