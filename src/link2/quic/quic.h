#pragma once
// The overlay's QUIC layer: QUIC (with unreliable datagrams) that performs no I/O. An `Endpoint`
// takes UDP datagrams and the time from its owner, demultiplexes them by connection id, accepts or
// refuses new connections, and answers what no connection owns (version negotiation, stateless
// reset). Each `Connection` is owned by one task: the task feeds it the events its endpoint routes
// to it and the time, and polls it for datagrams to send, its next timer, application events and
// the endpoint events (connection ids issued and retired, drained) its endpoint must learn.
//
// Neither object is thread-safe; each has exactly one owner. TLS 1.3 runs inside the handshake
// with the certificate and verification callbacks of `TlsConfig`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zelto::link2::quic {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using SocketAddress = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;

// The endpoint's key for one of its connections.
struct ConnectionHandle {
  std::size_t index = 0;
  friend bool operator==(ConnectionHandle, ConnectionHandle) = default;
  friend auto operator<=>(ConnectionHandle, ConnectionHandle) = default;
};

// A QUIC stream id (RFC 9000 2.1: the low bits carry initiator and direction).
struct StreamId {
  std::uint64_t value = 0;
  bool is_bidirectional() const { return (value & 0x2) == 0; }
  bool is_client_initiated() const { return (value & 0x1) == 0; }
  friend bool operator==(StreamId, StreamId) = default;
  friend auto operator<=>(StreamId, StreamId) = default;
};

enum class Direction { Bidirectional, Unidirectional };
enum class Side { Client, Server };

// One outbound UDP datagram (or, with `segment_size`, several of that size back to back).
struct Transmit {
  SocketAddress destination;
  std::uint8_t ecn = 0;  // the two-bit ECN codepoint to send with
  std::optional<std::size_t> segment_size;
  std::optional<boost::asio::ip::address_v6> source;
  Bytes contents;
};

// The certificate side of the handshake, supplied by the owner. `certificate` answers the DER
// chain (leaf first) and the private key (PKCS#8 DER) to present, or nothing when there is none
// yet; `verify` is handed the peer's DER chain (leaf first) and decides; a refusal fails the
// handshake with a TLS alert. Both are called on the connection's owner during `handle_event`.
struct CertifiedKey {
  std::vector<Bytes> chain;
  Bytes private_key_pkcs8;
};
struct TlsConfig {
  std::vector<std::string> alpn;  // offered (client) or accepted (server), in preference order
  std::function<std::optional<CertifiedKey>()> certificate;
  std::function<bool(std::span<const Bytes> chain)> verify;
  bool require_client_certificate = true;  // server side
  // Where set, the only signature schemes the peer's handshake signature may use, as a fragment of
  // the TLS library's priority syntax ("-SIGN-ALL:+SIGN-...").
  std::string signature_priority;
  // Where set, every TLS secret is written in the NSS key log format (for capture tools in tests).
  std::function<void(std::string_view line)> key_log;
};

struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{15000};
  std::optional<std::chrono::milliseconds> keep_alive_interval{std::chrono::milliseconds(5000)};
  std::chrono::milliseconds initial_rtt{333};
  std::size_t initial_mtu = 1200;
  std::size_t max_udp_payload_size = 1452;
  std::uint64_t max_concurrent_bidi_streams = 16384;
  std::uint64_t max_concurrent_uni_streams = 0;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t send_window = 10'000'000;
  std::size_t datagram_receive_buffer = 1'250'000;  // 0: datagrams off
  std::size_t datagram_send_buffer = 1'048'576;
};

struct EndpointConfig {
  std::size_t max_udp_payload_size = 1452;
  std::vector<std::uint32_t> supported_versions{0x00000001};
  std::optional<Bytes> stateless_reset_key;  // random when absent
};

// What a connection's owner must pass back to its endpoint (and the endpoint's answer to it).
struct EndpointEvent {
  struct NewConnectionIds {
    std::vector<Bytes> ids;
  };
  struct RetiredConnectionId {
    Bytes id;
  };
  struct Drained {};
  std::variant<NewConnectionIds, RetiredConnectionId, Drained> kind;
};
struct ConnectionEvent {
  struct Datagram {
    Instant now;
    SocketAddress remote;
    std::optional<boost::asio::ip::address_v6> local_ip;
    std::uint8_t ecn = 0;
    Bytes contents;
  };
  std::variant<Datagram> kind;
};

// Application-level events a connection reports through `poll`.
struct Event {
  struct HandshakeDataReady {};
  struct Connected {};
  struct ConnectionLost {
    std::string reason;
    std::optional<std::uint64_t> application_code;  // set when the peer closed with one
  };
  struct StreamOpened {
    Direction direction;
  };  // a peer-initiated stream may be accepted
  struct StreamReadable {
    StreamId id;
  };
  struct StreamWritable {
    StreamId id;
  };
  struct StreamFinished {
    StreamId id;
  };  // every byte written before finish was acknowledged
  struct StreamStopped {
    StreamId id;
    std::uint64_t error_code;
  };  // the peer asked us to stop sending
  struct StreamAvailable {
    Direction direction;
  };  // a locally opened stream may be opened again after the limit was reached
  struct DatagramReceived {};
  struct DatagramsUnblocked {};
  std::variant<HandshakeDataReady, Connected, ConnectionLost, StreamOpened, StreamReadable, StreamWritable,
               StreamFinished, StreamStopped, StreamAvailable, DatagramReceived, DatagramsUnblocked>
      kind;
};

enum class WriteError { Blocked, Stopped, ClosedStream, UnknownStream };
enum class ReadError { Blocked, Reset, ClosedStream, UnknownStream };
enum class DatagramError { UnsupportedByPeer, Disabled, TooLarge };

struct Chunk {
  Bytes data;
  bool fin = false;  // no byte follows this chunk
};

struct ConnectionStats {
  std::chrono::microseconds rtt{0};
  std::uint64_t cwnd = 0;
  // The QUIC library of this build counts neither congestion events nor losses: these three stay 0.
  std::uint64_t congestion_events = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t lost_bytes = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_packets = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t current_mtu = 0;
};

class Connection {
 public:
  ~Connection();
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;

  Side side() const;
  void handle_event(const ConnectionEvent& event);
  void handle_timeout(Instant now);
  std::optional<Instant> poll_timeout() const;
  // Up to `max_datagrams` datagrams (with `segment_size` when more than one).
  std::optional<Transmit> poll_transmit(Instant now, std::size_t max_datagrams = 1);
  std::optional<Event> poll();
  std::optional<EndpointEvent> poll_endpoint_events();

  std::optional<StreamId> open(Direction direction);           // nothing when at the peer's limit
  std::optional<StreamId> accept(Direction direction);         // the next peer-initiated stream
  std::expected<std::size_t, WriteError> write(StreamId id, std::span<const std::uint8_t> data);
  std::expected<void, WriteError> finish(StreamId id);
  std::expected<void, WriteError> reset(StreamId id, std::uint64_t error_code);
  // The stream's send priority (0 unless set): while a stream of a higher priority has bytes to
  // send, streams of a lower one wait; streams of one priority take turns.
  std::expected<void, WriteError> set_priority(StreamId id, std::int32_t priority);
  // The bidirectional streams the peer opened (also those below one it opened) that are not
  // closed yet.
  std::size_t open_peer_bidi_streams() const;
  std::expected<Chunk, ReadError> read(StreamId id, std::size_t max_length);
  std::expected<void, ReadError> stop(StreamId id, std::uint64_t error_code);

  std::expected<void, DatagramError> send_datagram(Bytes data);
  std::optional<Bytes> recv_datagram();
  std::optional<std::size_t> max_datagram_size() const;  // nothing while datagrams are unavailable

  void close(Instant now, std::uint64_t error_code, std::span<const std::uint8_t> reason);
  bool is_handshaking() const;
  bool is_closed() const;
  bool is_drained() const;
  SocketAddress remote_address() const;
  std::optional<boost::asio::ip::address_v6> local_ip() const;
  std::optional<std::string> alpn() const;
  std::vector<Bytes> peer_certificates() const;  // DER, leaf first, once the handshake verified them
  // The same, told apart from nothing: none until the handshake has verified the peer's identity.
  std::optional<std::vector<Bytes>> peer_identity() const;
  ConnectionStats stats() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  friend class Endpoint;
  std::unique_ptr<Impl> impl_;
};

// A connection attempt no connection owns yet; the owner accepts, refuses or ignores it.
class Incoming {
 public:
  ~Incoming();
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  SocketAddress remote_address() const;
  std::optional<boost::asio::ip::address_v6> local_ip() const;
  struct Impl;

 private:
  explicit Incoming(std::unique_ptr<Impl> impl);
  friend class Endpoint;
  std::unique_ptr<Impl> impl_;
};

enum class ConnectError { EndpointStopping, TooManyConnections, InvalidRemoteAddress, UnsupportedVersion };
enum class AcceptError { ConnectionError };

struct ServerConfig {
  TlsConfig tls;
  TransportConfig transport;
};
struct ClientConfig {
  TlsConfig tls;
  TransportConfig transport;
  std::uint32_t version = 0x00000001;
};

class Endpoint {
 public:
  Endpoint(EndpointConfig config, std::optional<ServerConfig> server);
  ~Endpoint();
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;

  // One inbound datagram: a new attempt, an event for a known connection, or nothing (answered or
  // dropped; an answer such as a version negotiation or a stateless reset is left in `response`).
  struct NewConnection {
    Incoming incoming;
  };
  struct KnownConnection {
    ConnectionHandle handle;
    ConnectionEvent event;
  };
  struct Response {
    Transmit transmit;
  };
  using DatagramEvent = std::variant<NewConnection, KnownConnection, Response>;
  std::optional<DatagramEvent> handle(Instant now, SocketAddress remote,
                                      std::optional<boost::asio::ip::address_v6> local_ip, std::uint8_t ecn,
                                      std::span<const std::uint8_t> datagram);

  std::expected<std::pair<ConnectionHandle, Connection>, ConnectError> connect(Instant now, const ClientConfig& config,
                                                                               SocketAddress remote,
                                                                               std::string_view server_name);
  std::expected<std::pair<ConnectionHandle, Connection>, AcceptError> accept(Incoming incoming, Instant now,
                                                                             std::optional<Transmit>& response);
  Transmit refuse(Incoming incoming);  // a CONNECTION_REFUSED close
  void ignore(Incoming incoming);
  // What a connection reported through `poll_endpoint_events`; drained connections are forgotten.
  void handle_event(ConnectionHandle handle, const EndpointEvent& event);
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::link2::quic
