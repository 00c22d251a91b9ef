/*
 * Turns the stream status and connect error enums into text. The to_string functions give the
 * enumerator's own name, for logs and comparisons, while message gives a sentence for a reader.
 * The returned views point at string literals, so they stay valid for the whole run and callers
 * need not copy them.
 */
#include "link2/streams/datastream.h"

#include <algorithm>

namespace zelto::link2::streams {

std::string_view to_string(StreamStatus status) {
  switch (status) {
    case StreamStatus::Open:
      return "Open";
    case StreamStatus::ClosedByRemote:
      return "ClosedByRemote";
    case StreamStatus::ClosedByLocal:
      return "ClosedByLocal";
  }
  // Reached only by a value outside the enumerators, such as 3 cast to StreamStatus. With no
  // default case, compilers can warn when a new enumerator is left out above.
  return "?";
}

std::string_view to_string(ConnectionError error) {
  switch (error) {
    case ConnectionError::InvalidTarget:
      return "InvalidTarget";
    case ConnectionError::PeerNotFound:
      return "PeerNotFound";
    case ConnectionError::ConnectionRejected:
      return "ConnectionRejected";
    case ConnectionError::InvalidTopic:
      return "InvalidTopic";
    case ConnectionError::HandshakeTimedOut:
      return "HandshakeTimedOut";
    case ConnectionError::HandshakeFailed:
      return "HandshakeFailed";
    case ConnectionError::InternalError:
      return "InternalError";
    case ConnectionError::ConnectionCancelled:
      return "ConnectionCancelled";
  }
  return "?";
}

// A new ConnectionError needs a case here as well as in to_string; otherwise its text is "?".
std::string_view message(ConnectionError error) {
  switch (error) {
    case ConnectionError::InvalidTarget:
      return "The peer you attempted to target was deemed invalid.";
    case ConnectionError::PeerNotFound:
      return "The peer you attempted to connect to was not found or failed to respond in time.";
    case ConnectionError::ConnectionRejected:
      return "The peer you attempted to connect to was found, but refused your topic.";
    case ConnectionError::InvalidTopic:
      return "The topic you attempted to use is invalid.";
    case ConnectionError::HandshakeTimedOut:
      return "The Stream connection handshake didn't finish in time.";
    case ConnectionError::HandshakeFailed:
      return "The Stream connection handshake failed.";
    case ConnectionError::InternalError:
      return "There was an internal error.";
    case ConnectionError::ConnectionCancelled:
      return "The connection attempt was cancelled.";
  }
  return "?";
}

}  // namespace zelto::link2::streams
