/*
 * Builds the two connection forms by assigning only what differs from the member defaults; the
 * other fields keep their neutral values.
 */
#include "transports/transport/peer_connection.h"

namespace zelto::transports {

// The co_return makes this a coroutine, so the empty body still yields an awaitable task.
runtime::Task<void> completed_close_signal() { co_return; }

PeerConnection PeerConnection::raw_stream(ConnectionId id, ConnectionRole role, BoxedAsyncIO stream,
                                          TransportSettings settings) {
  PeerConnection c;
  c.id = id;
  c.role = role;
  c.link = RawStreamLink{std::move(stream)};
  c.settings = settings;
  return c;
}

PeerConnection PeerConnection::overlay(ConnectionId id, InterfaceAddressPair addresses) {
  PeerConnection c;
  c.id = id;
  c.role = ConnectionRole::Server;
  c.link = OverlayLink{addresses};
  return c;
}

}  // namespace zelto::transports
