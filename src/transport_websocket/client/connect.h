// One connect attempt to a WebSocket server: the request URL and headers, TCP (and TLS for wss),
// the upgrade, the token as the first text message, the mesh hellos in binary messages, and the
// ready connection whose payload travels in binary messages. Bounded by
// `transport_websocket_connect_timeout`, counted in the client's metrics, reported as transport
// conditions.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_websocket/client/ws_stream.h"
#include "transports/announce/announce.h"
#include "transports/connect/connect_error.h"
#include "transports/model/ids.h"
#include "transports/transport/peer_connection.h"

namespace zelto::transport_websocket::client {

// A change of the client's condition, under its source code.
struct ConditionEvent {
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
  std::uint32_t source = 0;
  friend bool operator==(const ConditionEvent&, const ConditionEvent&) = default;
};
// The code the WebSocket client reports its conditions under.
inline constexpr std::uint32_t kWebsocketConditionSource = 1;
// Where conditions go. Never waits; an event nobody receives any more is dropped.
using ConditionSender = std::function<void(ConditionEvent)>;

// The settings of every WebSocket connection, the server's as the client's.
transports::TransportSettings websocket_connection_settings();

struct ConnectParams {
  boost::urls::url connect_address;
  transports::LocalAnnounceData local_announce;
  std::optional<std::uint32_t> routing_hint;
  service_registry::ServiceRegistry registry;
  ConditionSender conditions;
  transports::ConnectionId id;
  WsLimits limits;
};

// The whole attempt. The registry holds the identity source, the protocol-version chooser, the
// parameter store and the task executor (a missing one ends the process).
runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect_websocket(
    ConnectParams params);

}  // namespace zelto::transport_websocket::client
