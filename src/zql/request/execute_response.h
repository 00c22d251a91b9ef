// What evaluating one statement produced: what became of its store transaction, the result rows,
// the documents it changed and its warnings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/ids/document_id.h"
#include "zql/access/collection_access.h"
#include "zql/access/transaction_outcome.h"
#include "zql/value/item.h"

namespace zelto::zql::request {

struct ExecuteResponse {
  access::TransactionOutcome transaction_outcome;
  std::vector<value::Item> items;
  std::vector<std::shared_ptr<const types::DocumentId>> mutated_document_ids;
  std::vector<access::Warning> warnings;
  // Warnings raised, also those beyond the list.
  std::uint64_t total_warnings_count = 0;

  static ExecuteResponse from_items(access::TransactionOutcome outcome, std::vector<value::Item> items) {
    ExecuteResponse r;
    r.transaction_outcome = outcome;
    r.items = std::move(items);
    return r;
  }
  static ExecuteResponse from_document_ids(access::TransactionOutcome outcome,
                                           std::vector<std::shared_ptr<const types::DocumentId>> ids) {
    ExecuteResponse r;
    r.transaction_outcome = outcome;
    r.mutated_document_ids = std::move(ids);
    return r;
  }
};

}  // namespace zelto::zql::request
