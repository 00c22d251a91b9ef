// The host's say on which peers may connect: for each physical connection whose peer passed
// authentication, the host is shown what the peer presented and answers once, admit or refuse.
// The answer travels on a one-shot channel; a request dropped unanswered refuses the connection,
// as does no answer within the set-up's limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "multiplexer/physical/setup.h"
#include "runtime/channel.h"
#include "transports/model/ids.h"

namespace zelto::core {

// What the host is shown of a connecting peer.
struct ConnectionRequestInfo {
  std::string peer_key;
  // The peer's metadata map as JSON, "{}" when it presented none (or none that reads as a map).
  std::string peer_metadata_json;
  std::string identity_service_metadata_json;
  // 0 Bluetooth, 1 AccessPoint, 2 P2PWiFi, 3 WebSocket, 4 Multicast.
  std::uint8_t connection_type = 1;
};

using ConnectionRequestHandler = std::function<void(ConnectionRequestInfo, runtime::oneshot::Sender<bool>)>;

std::uint8_t connection_type_of(transports::LegacyTransport transport) noexcept;
std::string metadata_json(const std::optional<auth::keys::SignedInfo>& metadata);
ConnectionRequestInfo connection_request_info(const multiplexer::physical::ConnectingPeer& peer);

// The set-up's callback over the host's handler.
multiplexer::physical::OnConnectingCallback on_connecting_of(ConnectionRequestHandler handler);

}  // namespace zelto::core
