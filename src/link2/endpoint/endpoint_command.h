#pragma once
// The commands of the endpoint's driver task. Every party reaches the endpoint only by sending
// one of these on its one unbounded channel; the driver handles them one at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "link2/compression/compression.h"
#include "link2/endpoint/fail_on_drop.h"
#include "link2/endpoint/snapshot.h"
#include "link2/quic/quic.h"
#include "link2/streams/datastream.h"
#include "logging/log.h"
#include "runtime/channel.h"
#include "time/instant.h"
#include "transports/model/ids.h"

namespace zelto::link2::host {
class CancelableConnectionHandle;
}  // namespace zelto::link2::host

namespace zelto::link2::endpoint {

// Whom a connect is for: a peer by key (host connects, over the overlay) or a link-local pair
// (the overlay's own sessions with direct neighbours).
struct ClientTarget {
  base::PeerPubkey peer;
};
struct LinkTarget {
  transports::InterfaceAddressPair pair;
};
using ConnectTarget = std::variant<ClientTarget, LinkTarget>;
std::string target_debug(const ConnectTarget& target);

struct RequestedCompressions {
  std::optional<compression::CompressionScheme> first;
  std::vector<compression::CompressionScheme> rest;
};

struct InboundDatagram {
  time::Instant received;
  quic::SocketAddress remote;
  quic::SocketAddress local;
  quic::Bytes payload;
  std::uint8_t ecn = 0;
};
struct ForwardEndpointEvent {
  quic::ConnectionHandle handle;
  quic::EndpointEvent event;
};
// Dropped undelivered, its continuation fails with "handshake failed".
struct ConnectStream {
  ConnectTarget target;
  streams::Topic topic;
  streams::Reliability reliability = streams::Reliability::Reliable;
  RequestedCompressions compressions;
  bool optimistic = false;
  std::uint32_t open_timeout_ms = 0;  // 0: the connection's default
  std::uint8_t retries_left = 3;
  streams::Continuation callback;
  std::shared_ptr<host::CancelableConnectionHandle> cancel;
  std::optional<std::vector<std::uint8_t>> arguments;
};
struct RemoveConnection {
  quic::ConnectionHandle handle;
};
struct ConnectionsChanged {};
struct AddIdentifier {
  quic::ConnectionHandle handle;
  transports::InterfaceAddressPair pair;
};
struct DisconnectAll {};
struct CollectSnapshots {
  logging::Span span;
  runtime::oneshot::Sender<std::vector<QuicConnectionSnapshot>> reply;
};

using EndpointCommand = std::variant<InboundDatagram, ForwardEndpointEvent, ConnectStream, RemoveConnection,
                                     ConnectionsChanged, AddIdentifier, DisconnectAll, CollectSnapshots>;

using CommandSender = runtime::mpsc::Sender<EndpointCommand>;
using CommandReceiver = runtime::mpsc::Receiver<EndpointCommand>;

}  // namespace zelto::link2::endpoint
