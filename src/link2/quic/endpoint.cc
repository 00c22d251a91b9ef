// The endpoint: demultiplexes datagrams by destination connection id, turns acceptable Initial
// packets into `Incoming` attempts, and answers what no connection owns: version negotiation for
// versions it does not speak and stateless resets for short-header packets it cannot place.

#include <gnutls/crypto.h>

#include <algorithm>
#include <map>

#include "link2/quic/connection_impl.h"

namespace zelto::link2::quic {

using detail::ngtcp2_ts;

namespace {

// Every connection id this endpoint issues has this length, so short headers can be parsed.
constexpr std::size_t kCidLength = 16;
// Applies only to a key generated in the constructor; a configured key keeps whatever length it
// has.
constexpr std::size_t kResetKeyLength = 32;
// A stateless reset is at least five unpredictable bytes (the first doubles as the header) and
// the 16-byte token.
constexpr std::size_t kMinResetLength = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
// Together with kMinResetLength this bounds a reset to 21 to 43 bytes.
constexpr std::size_t kMaxResetLength = 43;
// Clients pad their first datagram to this size; anything smaller gets no version negotiation.
constexpr std::size_t kMinInitialDatagram = 1200;

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, kCidLength);
  return cid;
}

// Copies only the `datalen` bytes in use, not the whole fixed array, so equal ids compare equal as
// map keys.
Bytes cid_bytes(const ngtcp2_cid& cid) { return Bytes(cid.data, cid.data + cid.datalen); }

bool valid_remote(const SocketAddress& remote) {
  return remote.port() != 0 && !remote.address().is_unspecified() && !remote.address().is_multicast();
}

}  // namespace

// What `accept` needs to build the connection later. It holds its own copy of the datagram,
// because `handle` sees only a view of the caller's buffer.
struct Incoming::Impl {
  Instant now;
  SocketAddress remote;
  std::optional<boost::asio::ip::address_v6> local_ip;
  std::uint8_t ecn = 0;
  Bytes datagram;
  // `header.dcid` is the id the client made up for its first packets, `header.scid` the one it
  // wants to be reached at.
  ngtcp2_pkt_hd header{};
};

Incoming::Incoming(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is complete: the unique_ptr needs the full type to destroy it.
Incoming::~Incoming() = default;
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
// Reads through `impl_`, so it must not be called on an attempt that was moved from, for example
// into `accept`.
SocketAddress Incoming::remote_address() const { return impl_->remote; }
std::optional<boost::asio::ip::address_v6> Incoming::local_ip() const { return impl_->local_ip; }

// Two maps kept in step: `by_id` routes a connection id to an index, and `connections` lists for
// each index the ids routed to it. An id is in an entry's list only while `by_id` points at that
// entry, so changes go through the methods below.
struct Endpoint::Impl {
  struct Entry {
    // Lets `forget` erase a connection's routes without scanning all of `by_id`.
    std::vector<Bytes> ids;
    SocketAddress remote;
  };

  EndpointConfig config;
  std::optional<ServerConfig> server;
  Bytes reset_key;
  // Only grows, so a stale handle never refers to a later connection.
  std::size_t next_index = 0;
  std::map<std::size_t, Entry> connections;
  // Looked up by a view of the packet's id, so routing a datagram allocates nothing.
  struct IdLess {
    using is_transparent = void;
    // Byte order with a prefix first: {1, 2} sorts before {1, 2, 3}. Ids of different lengths
    // therefore stay distinct keys.
    bool operator()(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    }
  };
  std::map<Bytes, std::size_t, IdLess> by_id;

  // Does nothing for an index that is unknown or already forgotten, so the entry must be created
  // first.
  void add_id(std::size_t index, Bytes id) {
    auto it = connections.find(index);
    if (it == connections.end()) return;
    // `emplace` copies the id, which leaves it free to be moved into the list. A duplicate id
    // stays with its first owner and is not listed a second time.
    if (by_id.emplace(id, index).second) it->second.ids.push_back(std::move(id));
  }
  void remove_id(std::size_t index, const Bytes& id) {
    auto found = by_id.find(id);
    // The index check keeps one connection from removing a route that belongs to another.
    if (found != by_id.end() && found->second == index) by_id.erase(found);
    auto it = connections.find(index);
    if (it == connections.end()) return;
    auto& ids = it->second.ids;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }
  // Erases the routes before the entry, since the list of ids lives in the entry. A second call
  // for the same index finds nothing and returns.
  void forget(std::size_t index) {
    auto it = connections.find(index);
    if (it == connections.end()) return;
    for (const auto& id : it->second.ids) {
      auto found = by_id.find(id);
      if (found != by_id.end() && found->second == index) by_id.erase(found);
    }
    connections.erase(it);
  }
  // The new entry has no ids; until `add_id` is called, only the address match in `handle` can
  // reach it.
  std::size_t add_connection(SocketAddress remote) {
    std::size_t index = next_index++;
    connections.emplace(index, Entry{{}, remote});
    return index;
  }

  std::optional<Transmit> stateless_reset(const SocketAddress& remote,
                                          std::optional<boost::asio::ip::address_v6> local_ip,
                                          std::span<const std::uint8_t> datagram, const std::uint8_t* dcid) {
    // Always smaller than what it answers: two endpoints that both lost state cannot keep
    // resetting each other, and a packet too small to be answered that way gets nothing.
    if (datagram.size() <= kMinResetLength) return std::nullopt;
    // One byte shorter than the datagram, up to the cap: 22 bytes get a 21-byte reset, 40 get 39,
    // and 1200 get 43.
    std::size_t length = std::min(datagram.size() - 1, kMaxResetLength);
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, dcid, kCidLength);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    // The token depends only on the key and the id, and connections are created with the same key.
    // A peer can thus match this token with the one it was given for that id, even though the
    // connection's state is gone here.
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_key.data(), reset_key.size(), &cid) != 0) {
      return std::nullopt;
    }
    // ngtcp2 takes the header byte from the unpredictable bytes too.
    std::size_t random_length = length - NGTCP2_STATELESS_RESET_TOKENLEN;
    // A 43-byte reset has 27 random bytes. The smallest, 21 bytes, has 5, the least ngtcp2
    // accepts, which is why the size check above must come first.
    Bytes random(random_length);
    gnutls_rnd(GNUTLS_RND_NONCE, random.data(), random.size());
    Bytes packet(length);
    ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token, random.data(), random.size());
    if (n <= 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return Transmit{remote, 0, std::nullopt, local_ip, std::move(packet)};
  }

  std::optional<Transmit> version_negotiation(const SocketAddress& remote,
                                              std::optional<boost::asio::ip::address_v6> local_ip,
                                              std::span<const std::uint8_t> datagram, const ngtcp2_version_cid& vc) {
    // An endpoint without a server configuration accepts no connections, so it has no versions to
    // offer.
    if (!server || datagram.size() < kMinInitialDatagram) return std::nullopt;
    std::uint8_t unused = 0;
    // Fills the header bits that a version negotiation packet leaves unused.
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    Bytes packet(config.max_udp_payload_size);
    // The answer swaps the ids: it goes to the client's source id from the client's destination id.
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, config.supported_versions.data(),
                                                          config.supported_versions.size());
    if (n <= 0) return std::nullopt;
    packet.resize(static_cast<std::size_t>(n));
    return Transmit{remote, 0, std::nullopt, local_ip, std::move(packet)};
  }
};

Endpoint::Endpoint(EndpointConfig config, std::optional<ServerConfig> server) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  // `version_negotiation` and `refuse` size their buffers by this value, so a smaller setting is
  // raised to ngtcp2's own minimum.
  if (impl_->config.max_udp_payload_size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    impl_->config.max_udp_payload_size = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
  }
  // Only versions ngtcp2 speaks can be offered; an empty list falls back to version 1.
  auto& versions = impl_->config.supported_versions;
  // `connect` checks against this filtered list too, so a version dropped here can be neither
  // offered nor dialled.
  versions.erase(std::remove_if(versions.begin(), versions.end(),
                                [](std::uint32_t v) { return ngtcp2_is_supported_version(v) == 0; }),
                 versions.end());
  if (versions.empty()) versions.push_back(NGTCP2_PROTO_VER_V1);
  impl_->server = std::move(server);
  // With a configured key, an endpoint started again can still reset connections from its previous
  // run; with a random one, its tokens no longer match what those peers hold.
  if (impl_->config.stateless_reset_key && !impl_->config.stateless_reset_key->empty()) {
    impl_->reset_key = *impl_->config.stateless_reset_key;
  } else {
    impl_->reset_key.resize(kResetKeyLength);
    gnutls_rnd(GNUTLS_RND_KEY, impl_->reset_key.data(), impl_->reset_key.size());
  }
}

Endpoint::~Endpoint() = default;
Endpoint::Endpoint(Endpoint&&) noexcept = default;
Endpoint& Endpoint::operator=(Endpoint&&) noexcept = default;

// Tries in order: version negotiation, a known connection id, a new attempt, a connection to the
// same address, and last a stateless reset. An empty result means the datagram is dropped.
std::optional<Endpoint::DatagramEvent> Endpoint::handle(Instant now, SocketAddress remote,
                                                        std::optional<boost::asio::ip::address_v6> local_ip,
                                                        std::uint8_t ecn, std::span<const std::uint8_t> datagram) {
  // The empty check also guards the read of `datagram[0]` below.
  if (datagram.empty() || datagram.size() > NGTCP2_DEFAULT_MAX_RECV_UDP_PAYLOAD_SIZE) return std::nullopt;
  ngtcp2_version_cid vc{};
  // A short header does not carry its id's length, so kCidLength is passed in; a long header
  // states its own.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
  // A long header with a version ngtcp2 does not speak. The ids in `vc` are still filled in, and
  // the answer needs them.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (auto response = impl_->version_negotiation(remote, local_ip, datagram, vc)) {
      return DatagramEvent{Response{std::move(*response)}};
    }
    return std::nullopt;
  }
  if (rv != 0) return std::nullopt;

  // Copies the datagram, because the event may outlive the caller's buffer.
  auto to_connection = [&](std::size_t index) {
    return DatagramEvent{KnownConnection{
        ConnectionHandle{index},
        ConnectionEvent{ConnectionEvent::Datagram{now, remote, local_ip, ecn, Bytes(datagram.begin(), datagram.end())}}}};
  };
  // Comes before the header check, so long and short headers are routed alike. The length is taken
  // from the packet because a client's first destination id need not be kCidLength bytes long.
  auto found = impl_->by_id.find(std::span<const std::uint8_t>(vc.dcid, vc.dcidlen));
  if (found != impl_->by_id.end()) return to_connection(found->second);

  // The top bit of the first byte marks a long header: 0xc0 has it set, 0x40 does not.
  bool long_header = (datagram[0] & 0x80) != 0;
  if (long_header) {
    if (!impl_->server) return std::nullopt;
    ngtcp2_pkt_hd header{};
    // Fails for a packet that cannot start a connection, such as a long header that is not an
    // Initial.
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) return std::nullopt;
    // Nothing is entered in the maps yet. Until `accept` registers the ids, a repeated Initial
    // from the same client produces another attempt.
    auto incoming = std::make_unique<Incoming::Impl>();
    incoming->now = now;
    incoming->remote = remote;
    incoming->local_ip = local_ip;
    incoming->ecn = ecn;
    incoming->datagram.assign(datagram.begin(), datagram.end());
    incoming->header = header;
    return DatagramEvent{NewConnection{Incoming(std::move(incoming))}};
  }

  // A short header nobody owns may be a peer's stateless reset for one of our connections: its
  // id is random, so only the connection to that address can recognise its token.
  for (const auto& [index, entry] : impl_->connections) {
    // Returns before the reset below, so an address with a live connection is not sent a stateless
    // reset.
    if (entry.remote == remote) return to_connection(index);
  }
  if (auto response = impl_->stateless_reset(remote, local_ip, datagram, vc.dcid)) {
    return DatagramEvent{Response{std::move(*response)}};
  }
  return std::nullopt;
}

// The checks and the creation come before anything is registered, so a failed call leaves the maps
// unchanged.
std::expected<std::pair<ConnectionHandle, Connection>, ConnectError> Endpoint::connect(Instant now,
                                                                                       const ClientConfig& config,
                                                                                       SocketAddress remote,
                                                                                       std::string_view server_name) {
  if (!valid_remote(remote)) return std::unexpected(ConnectError::InvalidRemoteAddress);
  const auto& versions = impl_->config.supported_versions;
  if (std::find(versions.begin(), versions.end(), config.version) == versions.end()) {
    return std::unexpected(ConnectError::UnsupportedVersion);
  }
  // A placeholder for the server's id, which the client does not know yet. Only `scid` is
  // registered below, since it is the id the server's packets are addressed to.
  ngtcp2_cid dcid = random_cid();
  ngtcp2_cid scid = random_cid();
  auto impl = Connection::Impl::create(Side::Client, config.tls, config.transport, now, remote, std::nullopt, dcid,
                                       scid, nullptr, config.version, impl_->reset_key, server_name);
  if (!impl) return std::unexpected(ConnectError::TooManyConnections);
  // The entry must exist before `add_id`, which ignores an unknown index.
  std::size_t index = impl_->add_connection(remote);
  impl_->add_id(index, cid_bytes(scid));
  return std::pair{ConnectionHandle{index}, Connection(std::move(impl))};
}

// On success `response` is left untouched; on failure it holds the refusal to send to the client.
std::expected<std::pair<ConnectionHandle, Connection>, AcceptError> Endpoint::accept(Incoming incoming, Instant now,
                                                                                     std::optional<Transmit>& response) {
  auto& in = *incoming.impl_;
  ngtcp2_cid scid = random_cid();
  std::unique_ptr<Connection::Impl> impl;
  if (impl_->server) {
    // The roles swap: the client's source id becomes our destination id. The destination id it
    // made up is passed as the original one, which the server has to confirm in the handshake.
    impl = Connection::Impl::create(Side::Server, impl_->server->tls, impl_->server->transport, now, in.remote,
                                    in.local_ip, in.header.scid, scid, &in.header.dcid, in.header.version,
                                    impl_->reset_key, {});
  }
  if (!impl) {
    response = refuse(std::move(incoming));
    return std::unexpected(AcceptError::ConnectionError);
  }
  std::size_t index = impl_->add_connection(in.remote);
  impl_->add_id(index, cid_bytes(scid));
  // The client keeps using its first destination id until it hears from us.
  impl_->add_id(index, cid_bytes(in.header.dcid));
  Connection connection(std::move(impl));
  // The first datagram was held in the attempt and never routed, so it is fed in here; without it
  // the handshake would not start.
  connection.handle_event(
      ConnectionEvent{ConnectionEvent::Datagram{in.now, in.remote, in.local_ip, in.ecn, std::move(in.datagram)}});
  return std::pair{ConnectionHandle{index}, std::move(connection)};
}

// Needs no connection: the close packet is built from the ids and version of the client's Initial
// alone.
Transmit Endpoint::refuse(Incoming incoming) {
  auto& in = *incoming.impl_;
  Bytes packet(impl_->config.max_udp_payload_size);
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), in.header.version,
                                                        &in.header.scid, &in.header.dcid, NGTCP2_CONNECTION_REFUSED,
                                                        nullptr, 0);
  // If writing fails, the transmit is still returned, with an empty packet.
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return Transmit{in.remote, 0, std::nullopt, in.local_ip, std::move(packet)};
}

// Taking the attempt by value destroys it on return. It was never in the maps, so nothing else
// needs undoing, and the client gets no answer.
void Endpoint::ignore(Incoming) {}

void Endpoint::handle_event(ConnectionHandle handle, const EndpointEvent& event) {
  std::visit(
      [&](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, EndpointEvent::NewConnectionIds>) {
          for (const auto& id : kind.ids) impl_->add_id(handle.index, id);
        } else if constexpr (std::is_same_v<T, EndpointEvent::RetiredConnectionId>) {
          impl_->remove_id(handle.index, kind.id);
        } else {
          // The remaining kind of event ends the connection's routing; later packets for its ids
          // are treated like those for unknown ones.
          impl_->forget(handle.index);
        }
      },
      event.kind);
}

// Counts a connection until its entry is forgotten, so one that is still closing is included.
std::size_t Endpoint::open_connections() const { return impl_->connections.size(); }

}  // namespace zelto::link2::quic
