// The service that hands out transport ids: one shared counter, starting at 1, whose ids are
// unique among concurrent callers. Copies share the counter.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/task.h"
#include "shutdown/residue.h"
#include "utils/small_utils.h"

namespace zelto::utils {

class TransportIdCounter {
 public:
  static constexpr std::int64_t kFirstId = 1;

  TransportIdCounter();
  std::int64_t next() const noexcept { return counter_->next(); }
  // Nothing to stop: completes at once, the counter keeps its value.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::shared_ptr<IdCounter> counter_;
};

}  // namespace zelto::utils
