// The frame the insert, update and remove operators share. They do nothing per row while their
// input runs: they gather the run, and at its end of stream make one store call for the whole
// run, publish what it changed into the request, send the rows a RETURNING clause asks for and
// end the run with the end of stream they received.
//
// A failure of the run is the statement's error: one error item, the output closed, no end of
// stream. The input is stopped as well, so that the operators feeding this one end instead of
// waiting for a next run that nobody wants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "types/ids/document_id.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::modification {

// How a run goes on after its write.
enum class RunEnd : std::uint8_t {
  // Send the end of stream that closed the run.
  EndStream,
  // The consumer asked for the run to restart: no end of stream, gather again.
  Abandon,
  // The failure was reported; the operator is finished.
  Failed,
};

class ModificationOperator : public ExecutionOperator {
 public:
  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) final;

 protected:
  ModificationOperator(std::uint64_t operator_id, SenderPtr output, ReceiverPtr input);

  // The operator kind, as the closing warnings name it ("insert").
  virtual std::string_view name() const noexcept = 0;
  virtual std::string_view log_target() const noexcept = 0;
  // Keeps one data row of the current run.
  virtual void gather(value::Item row) = 0;
  // Drops everything kept for the current run.
  virtual void drop_run() = 0;
  // The run's write, once its end of stream has arrived.
  virtual runtime::Task<RunEnd> write(const std::shared_ptr<ExecutionContext>& context,
                                      request::OpProfileData& profile) = 0;

  // The cooperative check while rows of the run are handled before anything is sent.
  runtime::Task<void> check_budget_idle_output(request::OpProfileData& profile);
  // Sends the rows in order. Abandon when the consumer asked for a restart (the input is reset);
  // EndStream otherwise, also when the consumer went away (the end of stream then finds out).
  runtime::Task<RunEnd> emit(std::vector<value::Item> rows, request::OpProfileData& profile, bool mark_sending);
  // Reports `message` as the statement's error and finishes the operator's ends.
  runtime::Task<RunEnd> fail(std::string message, request::OpProfileData& profile);

 private:
  std::uint64_t operator_id_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
};

// Appends the ids of the documents a write changed to the request's list, in one step.
runtime::Task<void> publish_changed_ids(ExecutionContext& context, std::vector<types::DocumentId> ids);

}  // namespace zelto::zql::execution::modification
