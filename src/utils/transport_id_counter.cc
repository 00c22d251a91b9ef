#include "utils/transport_id_counter.h"

namespace zelto::utils {

namespace {

// Tasks start lazily, possibly after the handle that made them is gone: the frame holds its own
// reference to the counter, taken when the task is made.
runtime::Task<shutdown::Residue> shutdown_counter(std::shared_ptr<IdCounter> counter) {
  co_return co_await counter->shutdown();
}

}  // namespace

TransportIdCounter::TransportIdCounter() : counter_(std::make_shared<IdCounter>(kFirstId)) {}

runtime::Task<shutdown::Residue> TransportIdCounter::shutdown() const { return shutdown_counter(counter_); }

}  // namespace zelto::utils
