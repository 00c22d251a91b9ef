/*
 * Ends an instance in fixed steps: shut down, wait for running work, then drop the residue.
 */
#include "shutdown/coordinated_shutdown.h"

namespace zelto::shutdown {
ShutdownCompletionHandle ShutdownCompletionHandle::make() {
  auto [tx, rx] = runtime::broadcast::channel<Never>(1);
  return ShutdownCompletionHandle(std::move(rx), std::make_shared<KeepAliveGuard>(std::move(tx)));
}

ShutdownCompletionHandle::ShutdownCompletionHandle() : ShutdownCompletionHandle(make()) {}

runtime::Task<void> ShutdownCompletionHandle::wait_for_shutdown_completion(ShutdownCompletionHandle handle) {
  auto receiver = std::move(handle.receiver_);
  // The handle lives in this coroutine's frame, so keeping its own reference would leave the
  // sender alive and recv waiting forever.
  handle.keep_alive_.reset();
  // Closing is the normal end; a message or a lag would end the wait too.
  (void)co_await receiver.recv();
}

runtime::Task<void> coordinated_shutdown(const Shutdown& target, ShutdownCompletionHandle handle) {
  // A local of the coroutine, so destroying the task during the wait drops it too.
  Residue residue = co_await target.shutdown();
  co_await ShutdownCompletionHandle::wait_for_shutdown_completion(std::move(handle));
  residue.release();
}

}  // namespace zelto::shutdown
