// The result of ADVISE: one row {"advice": {...}} describing the indexes the planner suggests
// for a statement and those it already has, each with the CREATE INDEX statement that makes it.
// When the plan also creates the suggested indexes, each index-creating sub-plan reports on its
// own output; the row then tells which indexes were created and which failed, and why.
//
// Every sub-plan's output is read to its end, even though only an error decides the outcome: a
// sub-plan writes into a bounded exchange that nothing else reads, and one left full would never
// complete, so the sub-plans after it would never start. The ordinary input is never read; no
// end of stream follows the row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::plan::advise {
struct AdviseOperator;
struct SuggestedIndex;
}  // namespace zelto::zql::plan::advise

namespace zelto::zql::execution::relational {

namespace advise {

// The advice object: "statement"; "outcome" unless empty; "suggestedIndexes" (with reasons) and
// "existingIndexes" (without) when there are any.
types::Value::Object advise_output(const plan::advise::AdviseOperator& node);

// The CREATE INDEX statement of one index. Every name comes out as a ZQL identifier that reads
// back as the same name: names that are not plain words (or are keywords) are quoted.
std::string suggested_index_to_create_index_statement(const plan::advise::SuggestedIndex& index);

}  // namespace advise

class AdviseOperator final : public ExecutionOperator {
 public:
  // `inputs`: the output of each index-creating sub-plan, in suggestion order.
  AdviseOperator(std::shared_ptr<const plan::advise::AdviseOperator> node, SenderPtr output, ReceiverPtr input,
                 std::vector<ReceiverPtr> inputs);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

 private:
  void finish();
  // Stops every sub-plan output, so that no sub-plan is left waiting for room.
  void release_inputs();

  std::shared_ptr<const plan::advise::AdviseOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
  std::vector<ReceiverPtr> inputs_;
};

}  // namespace zelto::zql::execution::relational
