/*
 * Checks topic names and copies them into fixed inline storage, and gives a readable text for each
 * connection error.
 */
#include "link2/endpoint/datastream_types.h"

#include <algorithm>
#include <cstring>

namespace zelto::link2::datastreams {

std::optional<Topic> Topic::try_from(std::string_view text) {
  // The upper bound is the size of bytes_, which keeps the copy below in range. No terminator is
  // stored, so len_ alone marks the end.
  if (text.empty() || text.size() > 15) return std::nullopt;
  // Explicit ASCII ranges keep the locale out of it: "a-b" is refused, and so is a name with a
  // UTF-8 letter.
  const bool ok = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
  });
  if (!ok) return std::nullopt;
  Topic t;
  t.len_ = static_cast<std::uint8_t>(text.size());
  std::memcpy(t.bytes_.data(), text.data(), text.size());
  return t;
}

std::string_view connection_error_text(ConnectionError error) noexcept {
  switch (error) {
    case ConnectionError::InvalidTarget:
      return "The peer you attempted to target was deemed invalid.";
    case ConnectionError::PeerNotFound:
      return "The peer you attempted to connect to was not found or failed to respond in time.";
    case ConnectionError::ConnectionRejected:
      return "The peer you attempted to connect to was found, but refused your topic.";
    case ConnectionError::InvalidTopic:
      return "InvalidTopic";
    case ConnectionError::HandshakeTimedOut:
      return "The Stream connection handshake didn't finish in time.";
    case ConnectionError::HandshakeFailed:
      return "The Stream connection handshake failed.";
    case ConnectionError::InternalError:
      return "There was an internal error.";
    case ConnectionError::ConnectionCancelled:
      return "ConnectionCancelled";
  }
  // Reached by a value outside the enumerators, which a cast from a byte can produce.
  return "unknown";
}

}  // namespace zelto::link2::datastreams
