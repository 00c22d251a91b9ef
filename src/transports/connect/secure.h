// Securing a new connection before anything else happens on it: for a raw byte stream, TLS in
// the connection's role, the server's admission check (a full transport answers with the
// at-capacity rejection header), then both mesh hello headers exchanged at once. A connection
// whose transport already authenticated the peer passes through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "auth/records/credentials.h"
#include "base/peer_pubkey.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transports/announce/announce.h"
#include "transports/connect/capacity.h"
#include "transports/connect/connect_error.h"
#include "transports/connect/credential_snapshot.h"
#include "transports/model/async_io.h"
#include "transports/model/ids.h"

namespace zelto::transports {

// A connection that carries whole messages (the WebSocket transport's).
class MessagePipe {
 public:
  virtual ~MessagePipe() = default;
  // The next message; nothing at the end of the pipe.
  virtual runtime::Task<std::expected<std::optional<std::vector<std::uint8_t>>, std::error_code>> receive() = 0;
  virtual runtime::Task<std::expected<void, std::error_code>> send(std::vector<std::uint8_t> message) = 0;
};
using BoxedMessagePipe = std::unique_ptr<MessagePipe>;

// What the physical connection runs on: a byte stream (form 0) or a message pipe (form 1).
using TransportIO = std::variant<BoxedAsyncIO, BoxedMessagePipe>;

// How the transport authenticated the peer: its end-entity certificate (DER) for every TLS
// connection, credential bytes from a transport that authenticated it itself, or nothing.
struct PeerCertificate {
  std::vector<std::uint8_t> der;
};
struct PeerCredential {
  std::vector<std::uint8_t> bytes;
};
struct NoPeerAuthentication {};
using PeerAuthentication = std::variant<PeerCertificate, PeerCredential, NoPeerAuthentication>;

// What the two sides learned about each other, handed over with the TransportIO.
struct LegacySecurityContext {
  PeerAuthentication peer_authentication = NoPeerAuthentication{};
  std::string app_id;
  std::vector<std::uint8_t> remote_protocol_flags;
  std::optional<std::uint64_t> remote_site_id;
  std::optional<RemoteHelloAnnounce> remote_announce;
  // The local TLS certificate's public key (PublicKey/P256 TLV), when known.
  std::optional<std::vector<std::uint8_t>> transport_public_key;
  base::PeerPubkey remote_peer_key;
  std::optional<LocalCredentialSnapshot> local_credential;
};

// A connection as a transport hands it over.
struct StreamModel {
  BoxedAsyncIO stream;
};
struct AuthenticatedModel {
  BoxedMessagePipe pipe;
  std::string app_id;
  std::vector<std::uint8_t> remote_protocol_flags;
  std::optional<std::vector<std::uint8_t>> peer_credential;
  std::optional<std::uint64_t> remote_site_id;
  std::optional<RemoteHelloAnnounce> remote_announce;
  base::PeerPubkey remote_peer_key;
  std::optional<LocalCredentialSnapshot> local_credential;
};
using LegacyTransportModel = std::variant<StreamModel, AuthenticatedModel>;

struct SecuredConnection {
  TransportIO io;
  LegacySecurityContext context;
  // Present for a server-role connection of a transport with a CapacityCheck: the caller keeps
  // it for the life of the connection.
  std::optional<CapacityToken> token;
};

// The local X.509 credential a stream is secured with; nothing when the identity has none.
using LocalX509Credential = std::shared_ptr<const auth::X509Config>;

// Secures the connection. The identity source comes from `registry` (its absence ends the
// process), the active protocol flags from its ProtocolVersionChooser; the TLS configurations
// from the registry's TLS caches. `credential` is the identity's current X.509 credential.
runtime::Task<std::expected<SecuredConnection, ConnectError>> secure_connection(
    LegacyTransportModel model, ConnectionRole role, LocalAnnounceData announce,
    service_registry::ServiceRegistry registry, std::optional<CapacityCheck> capacity, LocalX509Credential credential);

// How long a connection manager lets securing take.
inline constexpr std::chrono::seconds kSecureConnectionLimit{10};

// secure_connection bounded by kSecureConnectionLimit on the clock abstraction; a call that
// does not end in time is cancelled (its stream dropped) and gives Timeout.
runtime::Task<std::expected<SecuredConnection, ConnectError>> secure_connection_within_limit(
    LegacyTransportModel model, ConnectionRole role, LocalAnnounceData announce,
    service_registry::ServiceRegistry registry, std::optional<CapacityCheck> capacity, LocalX509Credential credential);

// The PublicKey/P256 TLV of the first certificate of the chain's PEM text.
std::expected<std::vector<std::uint8_t>, auth::AuthClientError> local_tls_public_key_tlv(
    const auth::X509Config& credential);

}  // namespace zelto::transports
