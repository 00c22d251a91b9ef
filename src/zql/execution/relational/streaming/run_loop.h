// The loop every streaming operator runs: take one row, do the operator's own step on it, pass
// what it makes on, and finish its two ends by the common rules. The same step serves both ways
// an operator can run: in a task of its own (`execute`), or inline behind a serial link, where
// the feeding operator pushes each row through `process_item`.
//
// A run is the rows up to an end of stream; after forwarding it the operator returns its output
// to the normal state and waits for the next run (live queries run the same operators again).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"
#include "zql/expression/async_expression.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::relational {

inline constexpr std::string_view kRelationalTarget = "zql::execution::relational";

// Whether `expr` calls no store-backed function, so that nothing in it can wait: the operators
// then evaluate it on each row as a plain call (what the awaited evaluation ends in for such an
// expression) instead of through a task of its own.
bool evaluates_directly(const zql_shared::ScalarExpr& expr);
// `expr` on `row` as a plain call; only for an expression that evaluates_directly.
async_expression::EvalResult evaluate_directly(const zql_shared::ScalarExpr& expr, const value::Item& row,
                                               const ExecutionContext& context);

class StreamingOperator : public ExecutionOperator {
 public:
  StreamingOperator(std::uint64_t operator_id, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;
  runtime::Task<exchange::SendOutcome> process_item(value::Item item, std::shared_ptr<ExecutionContext> context) override;
  runtime::Task<ErrorResult> process_error(Error error) override;
  void close() override;
  void stop() override;

  bool eos_sent() const noexcept { return eos_sent_; }

 protected:
  // The short name of the operator kind, as the warnings name it.
  virtual std::string_view name() const noexcept = 0;
  // The operator's own step for a data row.
  virtual runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                                     request::OpProfileData& profile) = 0;
  // A run ended or was abandoned: drop what was kept for it.
  virtual void reset_run() {}

  // Sends a row the operator passes on, counting it when it is delivered.
  runtime::Task<exchange::SendOutcome> send_row(value::Item item, request::OpProfileData& profile);
  void mark_eos_sent() noexcept { eos_sent_ = true; }
  ItemSender& output() noexcept { return *output_; }

 private:
  runtime::Task<exchange::SendOutcome> do_work(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                               request::OpProfileData& profile);
  runtime::Task<exchange::SendOutcome> forward_eos(value::Item eos);

  std::uint64_t operator_id_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
  bool eos_sent_ = false;
};

}  // namespace zelto::zql::execution::relational
