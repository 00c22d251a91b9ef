// What evaluating one statement produced: what became of its store transaction, the result rows,
// the documents it changed and its warnings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/ids/document_id.h"
#include "zql/engine/collection_access.h"
#include "zql/value/item.h"

namespace zelto::zql::engine {

// What the store access did with the request's transaction when it closed it: a code 0 to 3, of
// which only 3, a committed write, carries a commit id. Evaluation's own responses start at 0.
struct TransactionOutcome {
  static constexpr std::uint8_t kCommitted = 3;
  std::uint8_t code = 0;
  std::uint64_t commit_id = 0;

  static TransactionOutcome committed(std::uint64_t commit_id) { return {kCommitted, commit_id}; }
  std::optional<std::uint64_t> transaction_id() const {
    return code == kCommitted ? std::optional(commit_id) : std::nullopt;
  }
  friend bool operator==(const TransactionOutcome&, const TransactionOutcome&) = default;
};

struct ExecuteResponse {
  TransactionOutcome transaction_outcome;
  std::vector<value::Item> items;
  std::vector<std::shared_ptr<const types::DocumentId>> mutated_document_ids;
  std::vector<Warning> warnings;
  // Warnings raised, also those beyond the list.
  std::uint64_t total_warnings_count = 0;

  static ExecuteResponse from_items(TransactionOutcome outcome, std::vector<value::Item> items) {
    ExecuteResponse r;
    r.transaction_outcome = outcome;
    r.items = std::move(items);
    return r;
  }
  static ExecuteResponse from_document_ids(TransactionOutcome outcome,
                                           std::vector<std::shared_ptr<const types::DocumentId>> ids) {
    ExecuteResponse r;
    r.transaction_outcome = outcome;
    r.mutated_document_ids = std::move(ids);
    return r;
  }
};

}  // namespace zelto::zql::engine
