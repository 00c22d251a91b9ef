// Reading one replication frame. The envelope is read forward-compatibly: a well-formed value
// that is no envelope this build knows (a newer version, or a known version whose body does not
// match its record) is UnknownCompatVersion, so the carrier can tell a newer peer from a broken one.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "peer/service/message/errors.h"
#include "peer/service/message/unified_message.h"

namespace zelto::peer::service::message {

class Decoder {
 public:
  // The message of one whole frame: CBOR under type tag 9 or 35, JSON under 8, at most 128
  // levels deep, nothing after the value. The message owns its bytes; `frame` may go afterwards.
  std::expected<UnifiedMessage, Error> decode(std::span<const std::uint8_t> frame) const;
};

}  // namespace zelto::peer::service::message
