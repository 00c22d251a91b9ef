#pragma once
#include <string_view>

namespace zelto::peer::attachments {

// The log target of the attachment component's own lines.
inline constexpr std::string_view kAttachmentsTarget = "zelto_peer::attachments";

}  // namespace zelto::peer::attachments
