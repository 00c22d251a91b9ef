#pragma once
// The handle of a pending outgoing stream. The connect hands it out before the stream is pending
// on any connection; `start` binds it to the connection once it is. A cancel before that is
// remembered and turns the start into "cancelled"; a cancel after it is posted to the connection.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "link2/host/commands.h"
#include "link2/host/datastreams.h"

namespace zelto::link2::host {

enum class StartOutcome : std::uint8_t { Started, Cancelled };

class CancelableConnectionHandle final : public IConnectionHandle {
 public:
  static std::shared_ptr<CancelableConnectionHandle> create() {
    return std::make_shared<CancelableConnectionHandle>();
  }

  StartOutcome start(CommandSender commands, std::uint64_t pending_id, Reliability reliability);
  void cancel() override;

 private:
  std::mutex mu_;
  bool started_ = false;
  bool cancel_requested_ = false;
  std::uint64_t pending_id_ = 0;
  Reliability reliability_ = Reliability::Reliable;
  std::optional<CommandSender> commands_;
};

}  // namespace zelto::link2::host
