#include "link2/frame/decode_error.h"

#include <fmt/format.h>

namespace zelto::link2::frame {

std::string DecodeError::message() const {
  switch (kind_) {
    case Kind::InvalidMessage:
      return fmt::format("The message of type {} has an invalid payload: {}", ty_.display(), debug_bytes(payload_.span()));
    case Kind::Decompress:
      return fmt::format("Message of type {} failed to decompress: {}", ty_.display(), error_.debug());
    case Kind::UnknownType:
      return fmt::format("Message of unknown type {} with payload: {}", ty_.display(), debug_bytes(payload_.span()));
    case Kind::ProtocolViolation: return fmt::format("Protocol Violation: {}", reason_);
    case Kind::MessageTooBig:
      return fmt::format(
          "The message exceeded the maximum size (2^32 - 6 bytes on reliable streams, MTU on unreliable ones), "
          "requesting {}B.",
          expected_len_);
  }
  return {};
}

std::string_view DecodeError::name() const {
  switch (kind_) {
    case Kind::InvalidMessage: return "InvalidMessage";
    case Kind::Decompress: return "Decompress";
    case Kind::UnknownType: return "UnknownType";
    case Kind::ProtocolViolation: return "ProtocolViolation";
    case Kind::MessageTooBig: return "MessageTooBig";
  }
  return {};
}

}  // namespace zelto::link2::frame
