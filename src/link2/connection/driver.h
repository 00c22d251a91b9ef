#pragma once
// The driver of one QUIC connection: the connection state and what its stages share, handed from
// stage to stage by the connection task that owns it. Nothing here is locked; only the task
// touches it, and the endpoint reaches it through the event channel.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/json/value.hpp>

#include "auth/identity_source.h"
#include "base/peer_pubkey.h"
#include "link2/connection/command.h"
#include "link2/endpoint/endpoint_command.h"
#include "link2/handshake/fields.h"
#include "link2/metrics/link_metrics.h"
#include "link2/quic/quic.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/model/ids.h"
#include "utils/task_executor.h"

namespace zelto::link2::endpoint {
class AcceptorTable;
struct EndpointContext;
}  // namespace zelto::link2::endpoint

namespace zelto::link2::connection {

// How a connection entered the endpoint, and so which entry stages it runs.
struct ClientKind {
  base::PeerPubkey expected_peer;
};
struct ServerKind {
  std::array<std::uint8_t, 16> remote_overlay_address{};
};
struct LinkKind {
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
};
using ConnectionKind = std::variant<ClientKind, ServerKind, LinkKind>;

// The pair a connection of this kind is registered under with the endpoint.
transports::InterfaceAddressPair kind_address_pair(const ConnectionKind& kind, const base::PeerPubkey& local_peer);

// Where datagrams leave the endpoint: the network service sends them, straight to an interface or
// through the overlay router. The endpoint awaits the task before it touches the list again.
class SendTransmits {
 public:
  virtual ~SendTransmits() = default;
  virtual runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits,
                                             const boost::asio::ip::address_v6& source) = 0;
};

// Asked of the host before an authenticated connection goes on. The answer arrives on `reply`;
// a dropped reply counts as a refusal.
struct ConnectingRequest {
  base::PeerPubkey peer;
  std::optional<boost::json::value> peer_metadata;
  std::optional<boost::json::value> identity_service_metadata;
};
class ConnectingCallback {
 public:
  virtual ~ConnectingCallback() = default;
  virtual void on_connecting(ConnectingRequest request, runtime::oneshot::Sender<bool> reply) const = 0;
};
using ConnectingCallbackLookup = std::function<std::shared_ptr<const ConnectingCallback>()>;

class ConnectionDriver;
class ConnectionError;

// What the entry stages established: the verified peer, and the fields it sent (an empty value
// leaves the driver's remote field set as the stages left it).
struct EntryOutcome {
  base::PeerPubkey peer;
  std::vector<std::uint8_t> permissions;
  std::vector<std::uint8_t> peer_metadata;
  std::vector<std::uint8_t> identity_service_metadata;
};

// The stages a connection runs, supplied by whoever builds the endpoint.
struct StageRunners {
  std::function<runtime::Task<std::expected<EntryOutcome, ConnectionError>>(ConnectionDriver&, const ConnectionKind&)>
      run_entry;
  // The authenticated stage, run to the connection's end with the connection's command channel.
  std::function<runtime::Task<std::expected<void, ConnectionError>>(ConnectionDriver&, base::PeerPubkey,
                                                                    CommandReceiver)>
      run_authenticated;
};

// An event for the connection from the endpoint, with the remote address of the datagram it came
// in when that is IPv6.
struct ConnectionEventMessage {
  quic::ConnectionEvent event;
  std::optional<boost::asio::ip::address_v6> remote_ip;
};

// What every connection of an endpoint shares with it.
struct EndpointShared {
  base::PeerPubkey local_peer;
  std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity;
  utils::TaskExecutor executor;
  std::shared_ptr<SendTransmits> transmitter;
  ConnectingCallbackLookup connecting_callback;
  std::shared_ptr<endpoint::AcceptorTable> acceptors;
  StageRunners stages;
  // Host connecting callbacks in flight on the blocking pool, and how many may be: a host that
  // never answers would otherwise hold a thread for every new link.
  std::shared_ptr<std::atomic<std::size_t>> connecting_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t connecting_limit = 16;
};

class ConnectionDriver {
 public:
  ConnectionDriver(quic::Connection connection, std::shared_ptr<const EndpointShared> endpoint,
                   endpoint::CommandSender endpoint_commands,
                   runtime::mpsc::Receiver<ConnectionEventMessage> events, quic::ConnectionHandle handle,
                   std::optional<transports::InterfaceAddressPair> link_addresses);
  ConnectionDriver(ConnectionDriver&&) noexcept = default;
  ConnectionDriver& operator=(ConnectionDriver&&) = delete;  // its metrics follow one connection only

  quic::Connection connection;
  std::shared_ptr<const EndpointShared> endpoint;
  endpoint::CommandSender endpoint_commands;
  runtime::mpsc::Receiver<ConnectionEventMessage> events;
  quic::ConnectionHandle handle;
  std::optional<transports::InterfaceAddressPair> link_addresses;
  std::optional<boost::asio::ip::address_v6> remote_ip;
  std::optional<quic::StreamId> control_stream;
  handshake::LinkFields local_fields;
  handshake::LinkFields remote_fields;
  std::shared_ptr<std::atomic<std::size_t>> max_datagram_size = std::make_shared<std::atomic<std::size_t>>(0);
  // Carries the connection's number (process-wide, from 0).
  link2::metrics::ConnectionMetrics metrics;
  // The QUIC timer, carried from stage to stage.
  std::optional<quic::Instant> timer;
  // The datagrams of one drive pass, reused.
  std::vector<quic::Transmit> outgoing;
  // A sender of the connection's own command channel, which the authenticated stage clones into
  // the stream candidates it hands out, and the peer's metadata block from the entry stages.
  std::optional<CommandSender> command_sender;
  std::vector<std::uint8_t> peer_metadata;

  std::uint64_t connection_number() const { return metrics.id(); }
  void collect_metrics() { metrics.collect(connection); }

  // The peer's own certificate (DER) and key, from the chain the handshake verified; nothing
  // (with the reason logged) when the chain is missing, empty or not a link certificate.
  std::optional<std::pair<quic::Bytes, base::PeerPubkey>> get_peer_certificate_and_pubkey() const;

  // Stores a field value the peer sent (`kind` 0 to 4; any other is logged and dropped).
  void correct_metadata(std::uint8_t kind, std::vector<std::uint8_t> value);

  // (local, remote): the link-local pair when there is one, else the two overlay addresses.
  std::pair<boost::asio::ip::address_v6, boost::asio::ip::address_v6> address(const base::PeerPubkey& peer) const;

  // The source address of everything this connection sends.
  boost::asio::ip::address_v6 source_address() const;

  // Hands `transmits` to the endpoint's transmitter with this connection's source, then empties it.
  runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits);

  // What the endpoint made for a new connection.
  struct Setup {
    quic::Connection connection;
    std::shared_ptr<const EndpointShared> endpoint;
    endpoint::CommandSender endpoint_commands;
    quic::ConnectionHandle handle;
  };
  // Builds the driver, spawns the connection task and registers it with `context`. Fails, with
  // nothing spawned or registered, when the identity has no link certificate to announce.
  static std::expected<quic::ConnectionHandle, std::string> spawn(Setup setup, endpoint::EndpointContext& context,
                                                                  ConnectionKind kind);
};

// The five field values a new connection announces: the identity's metadata block, user id,
// signed identity-service and peer metadata, and the permissions of its link certificate
// configuration; an error when it has no link certificate configuration.
std::expected<handshake::LinkFields, std::string> get_local_fields(const auth::identity_source::IdentitySourceIfc& identity);

// Whether the verified peer may hold a connection of this kind: a dialled connection must reach
// the key it was dialled for, an accepted overlay connection must come from the overlay address of
// the key its certificate carries (otherwise a certificate holder could take another peer's
// address, and with it the streams meant for that peer).
bool peer_matches_kind(const ConnectionKind& kind, const base::PeerPubkey& peer);

// The peer's own certificate and key from the identity the TLS layer verified (none before it
// has): nothing when there is none, nor when the chain is empty or its leaf is no link
// certificate, each of the last three with its own error line.
std::optional<std::pair<quic::Bytes, base::PeerPubkey>> peer_certificate_and_pubkey(
    std::optional<std::vector<quic::Bytes>> identity);


}  // namespace zelto::link2::connection
