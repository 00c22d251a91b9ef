/*
 * Waits through the wrapped receiver, or forever on a channel whose sender this coroutine's own
 * frame keeps alive.
 */
#include "peer/transfer/peer/peer_port.h"

#include "time/backend.h"

namespace zelto::peer::transfer {

runtime::Task<bool> ChangeWatch::wait_change() const {
  if (!inner_) {
    auto [tx, rx] = runtime::oneshot::channel<time::Unit>();
    (void)co_await rx.recv();
    co_return false;
  }
  co_return co_await inner_->wait_change();
}

}  // namespace zelto::peer::transfer
