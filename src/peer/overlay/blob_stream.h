#pragma once
// Attachment transfer on one overlay stream ("__zelto_blob"): the blob session as the stream loop
// drives it, one encoded transfer message per data-stream message. The session's own permission
// check refuses what the remote may not have; the loop counts only received bytes.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "peer/overlay/stream_loop.h"
#include "peer/transfer/session/blob_session.h"

namespace zelto::peer::overlay {

class BlobStreamSession final : public StreamSession {
 public:
  explicit BlobStreamSession(transfer::BlobSession& session) : session_(session) {}

  runtime::Task<bool> becomes_ready() override;
  runtime::Task<std::expected<std::optional<Outgoing>, std::string>> next_message(std::size_t max_size) override;
  // A payload that decodes to no message is ignored; one that does not decode is logged and
  // dropped.
  runtime::Task<std::expected<void, std::string>> receive(link2::host::SharedBytes message) override;
  runtime::Task<void> timer_expired() override;
  runtime::Task<std::expected<void, std::string>> poll_timers() override;

 private:
  transfer::BlobSession& session_;
};

}  // namespace zelto::peer::overlay
