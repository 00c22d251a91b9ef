#include "core/connection_request.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <memory>

#include "presence/types.h"

namespace zelto::core {

std::uint8_t connection_type_of(transports::LegacyTransport transport) noexcept {
  // The host's connection types are presence's transport kinds, by number.
  return static_cast<std::uint8_t>(presence::transport_from_legacy(transport));
}

std::string metadata_json(const std::optional<auth::keys::SignedInfo>& metadata) {
  if (!metadata) return "{}";
  auto map = metadata->to_map();
  if (!map) return "{}";
  boost::json::object object;
  for (const auto& [key, value] : *map) object[key] = value;
  return boost::json::serialize(object);
}

ConnectionRequestInfo connection_request_info(const multiplexer::physical::ConnectingPeer& peer) {
  return ConnectionRequestInfo{peer.peer_key.to_string(), metadata_json(peer.peer_metadata),
                               metadata_json(peer.identity_service_metadata), connection_type_of(peer.transport)};
}

multiplexer::physical::OnConnectingCallback on_connecting_of(ConnectionRequestHandler handler) {
  auto shared = std::make_shared<const ConnectionRequestHandler>(std::move(handler));
  return [shared](multiplexer::physical::ConnectingPeer peer, runtime::oneshot::Sender<bool> answer) {
    (*shared)(connection_request_info(peer), std::move(answer));
  };
}

}  // namespace zelto::core
