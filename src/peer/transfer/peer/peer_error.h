// The error of attachment transfer as the state machine passes it on, and the label its error
// counters file it under.
#pragma once

#include <string>
#include <string_view>

#include "peer/attachments/model/error.h"

namespace zelto::peer::transfer {

using PeerError = attachments::AttachmentPeerError;

// The value of the `error_type` label of both transfer error counters.
std::string_view error_label(const PeerError& e) noexcept;
std::string error_text(const PeerError& e);

}  // namespace zelto::peer::transfer
