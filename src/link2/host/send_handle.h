#pragma once
// The fate of one sent message: pending, then exactly one of sent (every byte handed to QUIC),
// failed or cancelled. The connection's task sets it; the host polls it, cancels it or installs
// change callbacks. Callbacks are called without the handle's lock held, so a callback may call
// back into the same handle.

#include <memory>
#include <mutex>
#include <vector>

#include "link2/host/datastreams.h"

namespace zelto::link2::host {

class ConcreteSendHandle final : public ISendHandle {
 public:
  static constexpr std::string_view kTypeName = "zelto_link2::host::ConcreteSendHandle";

  ConcreteSendHandle() = default;
  static std::shared_ptr<ConcreteSendHandle> create() { return std::make_shared<ConcreteSendHandle>(); }

  SendStatus poll() const override;
  bool cancel() override;
  void set_on_change(SendStatusCallback callback, bool keep_previous) override;

  // The link's view: a final status is never left, so this only moves a pending handle.
  void set_status(SendStatus status);
  void fail() { set_status(SendStatus::Failed); }
  // Fails the handle if it still exists.
  static void fail(const std::weak_ptr<ConcreteSendHandle>& handle);

 private:
  // Moves a pending handle to `status`; false when it was already final.
  bool finish(SendStatus status);

  mutable std::mutex mu_;
  SendStatus status_ = SendStatus::Pending;
  // Installed callbacks, called in installation order. Shared so that a change can call them
  // after letting go of the lock while a concurrent set_on_change replaces the list.
  std::vector<std::shared_ptr<SendStatusCallback>> callbacks_;
};

}  // namespace zelto::link2::host
