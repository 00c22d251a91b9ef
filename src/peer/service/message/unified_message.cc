/*
 * Renders a native message as text by testing the doc alternative, then the blob one, and streams
 * that same text.
 */
#include "peer/service/message/unified_message.h"

namespace zelto::peer::service::message {

std::string UnifiedMessage::debug() const {
  if (const auto* d = doc()) return "Doc(" + d->debug() + ")";
  if (const auto* b = blob()) return "Blob(" + b->debug() + ")";
  return "Other";
}

std::ostream& operator<<(std::ostream& os, const UnifiedMessage& m) { return os << m.debug(); }

}  // namespace zelto::peer::service::message
