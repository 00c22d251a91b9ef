// OFFSET: drops the first rows of each run and passes the rest.
#pragma once

#include <cstdint>
#include <memory>

#include "zql/execution/relational/streaming/run_loop.h"

namespace zelto::zql::plan::offset {
struct OffsetOperator;
}

namespace zelto::zql::execution::relational {

class OffsetOperator final : public StreamingOperator {
 public:
  OffsetOperator(std::shared_ptr<const plan::offset::OffsetOperator> node, SenderPtr output, ReceiverPtr input);

 protected:
  std::string_view name() const noexcept override { return "offset"; }
  runtime::Task<exchange::SendOutcome> do_row(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) override;
  void reset_run() override { rows_ = 0; }

 private:
  std::shared_ptr<const plan::offset::OffsetOperator> node_;
  std::uint64_t rows_ = 0;
};

}  // namespace zelto::zql::execution::relational
