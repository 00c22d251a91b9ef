// The cooperative scheduling check every operator awaits once per row it handles. Operators share
// the runtime's workers; a long pass over ready data would otherwise keep a worker busy without
// ever giving it back. A change in any of the exchange yield counters means the task already
// parked inside an exchange, so the count of unchanged checks starts over.
#pragma once

#include <cstdint>

#include "runtime/task.h"

namespace zelto::zql::request {
class OpProfileData;
}

namespace zelto::zql::execution {

class ConcurrencyManager {
 public:
  // Checks in a row without a changed counter after which the task yields once.
  static constexpr std::uint32_t kBudget = 64;

  // The counts are the current heartbeat and sender yields of the operator's output and the yields
  // of what it reads from (its input, its store stream, or its fan-in's wait count).
  runtime::Task<void> check_budget(request::OpProfileData& profile, std::uint64_t heartbeat_yields,
                                   std::uint64_t sender_yields, std::uint64_t receiver_yields);

  std::uint32_t budget_count() const noexcept { return budget_; }

 private:
  std::uint64_t last_heartbeat_yields_ = 0;
  std::uint64_t last_sender_yields_ = 0;
  std::uint64_t last_receiver_yields_ = 0;
  std::uint32_t budget_ = 0;
};

// Puts the calling task back behind the other ready tasks of its runtime.
runtime::Task<void> yield_now();

}  // namespace zelto::zql::execution
