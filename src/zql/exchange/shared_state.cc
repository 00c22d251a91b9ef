/*
 * Sizes the heartbeat threshold from the calling thread's runtime, or from the machine's
 * parallelism outside one, and owns the process-wide counter of live exchanges.
 */
#include "zql/exchange/shared_state.h"

#include <algorithm>
#include <thread>

#include "runtime/runtime.h"

namespace zelto::zql::exchange {

namespace {

std::size_t workers_here() {
  auto rt = runtime::Handle::try_current();
  if (rt) {
    if (rt->flavor() == runtime::Flavor::current_thread) return 1;
    return std::max<std::size_t>(1, rt->core().options().worker_threads);
  }
  // hardware_concurrency may return 0 when the count is unknown; the lower bound keeps the
  // threshold at 2 or more.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::atomic<std::int64_t>& detail::live_exchange_count() noexcept {
  static std::atomic<std::int64_t> count{0};
  return count;
}

std::size_t detail::heartbeat_threshold_here() { return 2 * workers_here(); }

std::size_t default_heartbeat_threshold() {
  static const std::size_t threshold = detail::heartbeat_threshold_here();
  return threshold;
}

}  // namespace zelto::zql::exchange
