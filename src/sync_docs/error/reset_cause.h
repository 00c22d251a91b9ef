// Why a session reset: the remote peer asked for it with its Reset message, or the local peer
// requires it. Resets are counted by cause; a remote reset counts the same whatever reason text
// the peer gave, so a peer cannot mint labels.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "sync_docs/cause/reset_required.h"
#include "sync_docs/message/doc_message.h"

namespace zelto::sync_docs::error {

class ResetCause {
 public:
  ResetCause(message::ResetPayload remote) : v_(std::move(remote)) {}
  ResetCause(ResetRequired local) : v_(std::move(local)) {}

  // The payload of the peer's Reset message, when the peer asked.
  const message::ResetPayload* remote() const noexcept { return std::get_if<message::ResetPayload>(&v_); }
  // The reason the local peer requires the reset, when it does.
  const ResetRequired* local() const noexcept { return std::get_if<ResetRequired>(&v_); }

  // "remote_reset", or the label of the local reason.
  std::string_view metric_label() const noexcept;
  // "Remote(Reset(...))" or "Local(...)".
  std::string debug() const;

 private:
  std::variant<message::ResetPayload, ResetRequired> v_;
};

}  // namespace zelto::sync_docs::error
