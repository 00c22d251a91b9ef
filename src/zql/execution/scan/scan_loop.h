// The frame every scan operator's task runs in, and the loop of the scans that make one pass over
// the store per input row.
//
// The frame: the work before the first row, the operator's rows, then its two ends left by the
// common finishing rules. A pass ends with one end of stream; after it the output is readied for
// the next pass, as live queries run the same operators again. An operator that already sent an
// error and settled its ends leaves out the finishing rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "runtime/task.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution::scan {

class ScanLoop : public ExecutionOperator {
 public:
  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) final;

 protected:
  // `name` is the operator's short name as the finishing rules report it, `target` its log target.
  ScanLoop(std::uint64_t operator_id, std::string_view name, std::string_view target, SenderPtr output,
           ReceiverPtr input);

  // Work before the first row; false when it already ended the operator.
  virtual runtime::Task<bool> start(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile);
  // The operator's rows; false when it ended the operator with an error and settled both ends.
  virtual runtime::Task<bool> run(const std::shared_ptr<ExecutionContext>& context,
                                  request::OpProfileData& profile) = 0;
  // Lets go of what the operator holds besides its two ends, however it ended; before the
  // finishing rules.
  virtual void release() {}

  // Sends the end of a pass's stream; false when the consumer is gone. A restart asked for in
  // answer resets the input when `reset_input_on_restart`, otherwise it is treated as delivered
  // and the output is readied for the next pass.
  runtime::Task<bool> end_pass(request::OpProfileData& profile, bool in_sending_phase = false,
                               bool reset_input_on_restart = false);
  // Sends an error that ends the operator: the output is closed once it is taken, and both ends
  // are stopped when it is refused.
  runtime::Task<void> fail(Error error);
  // The budget check between rows; `receiver_yields` are those of what the operator reads from.
  runtime::Task<void> check_budget(request::OpProfileData& profile, std::uint64_t receiver_yields);

  ItemSender& output() const noexcept { return *output_; }
  ItemReceiver& input() const noexcept { return *input_; }
  const std::shared_ptr<request::OpProfileData>& profile_handle() const noexcept { return profile_; }
  std::string_view target() const noexcept { return target_; }
  void set_eos_sent(bool sent) noexcept { eos_sent_ = sent; }

 private:
  std::uint64_t operator_id_;
  std::string_view name_;
  std::string_view target_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
  std::shared_ptr<request::OpProfileData> profile_;
  bool eos_sent_ = false;
};

// How one pass over the store ended.
enum class PassEnd : std::uint8_t {
  // The pass is over and its end of stream is due.
  Complete,
  // The consumer asked for a restart: no end of stream; the input is reset and the next row awaited.
  Abandoned,
  // The consumer is gone: no end of stream is attempted.
  Stopped,
  // An error went downstream and both ends are settled.
  Failed,
};

// The details in which the per-row scans end their passes differently.
struct PassRules {
  // An end of stream on the input is passed on; otherwise it runs a pass like any row.
  bool forward_input_eos = true;
  // Passing it on counts as having sent an end of stream, for the finishing rules.
  bool forwarded_eos_counts = false;
  // The end of a pass's stream is sent in the sending phase.
  bool eos_in_sending_phase = false;
  // A restart asked for in answer to the end of a pass's stream resets the input.
  bool eos_restart_resets_input = false;
};

// A scan that takes one input row at a time and makes one pass over the store for it.
class PassLoop : public ScanLoop {
 protected:
  PassLoop(std::uint64_t operator_id, std::string_view name, std::string_view target, SenderPtr output,
           ReceiverPtr input, PassRules rules = {});

  // One pass for `row`, which is a data row unless the rules keep an input end of stream.
  virtual runtime::Task<PassEnd> pass(value::Item row, const std::shared_ptr<ExecutionContext>& context,
                                      request::OpProfileData& profile) = 0;
  // The yields of what the operator waits on for its rows, for the budget check.
  virtual std::uint64_t input_yields() const { return input().yields(); }
  // Called once the input of an abandoned pass is reset.
  virtual void abandoned() {}

 private:
  runtime::Task<bool> run(const std::shared_ptr<ExecutionContext>& context, request::OpProfileData& profile) final;

  PassRules rules_;
};

}  // namespace zelto::zql::execution::scan
