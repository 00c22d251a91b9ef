// LIMIT: passes the first rows of each run; the row after them ends the run with an end of
// stream and asks the producer to abandon the rest instead of reading it.
#pragma once

#include <cstdint>
#include <memory>

#include "zql/execution/relational/streaming/run_loop.h"

namespace zelto::zql::plan::limit {
struct LimitOperator;
}

namespace zelto::zql::execution::relational {

class LimitOperator final : public StreamingOperator {
 public:
  LimitOperator(std::shared_ptr<const plan::limit::LimitOperator> node, SenderPtr output, ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "limit"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;
  void reset_run() override { rows_ = 0; }

 private:
  std::shared_ptr<const plan::limit::LimitOperator> node_;
  std::uint64_t rows_ = 0;
};

}  // namespace zelto::zql::execution::relational
