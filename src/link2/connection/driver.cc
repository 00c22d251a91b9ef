#include "link2/connection/driver.h"

#include "auth/link/parse.h"
#include "auth/link/peer_address.h"
#include "link2/connection/stage.h"
#include "logging/log.h"

namespace zelto::link2::connection {

namespace {
std::atomic<std::uint64_t> g_connection_numbers{0};

transports::InterfaceAddress iface(const std::array<std::uint8_t, 16>& bytes) { return transports::InterfaceAddress{bytes}; }
}  // namespace

std::uint64_t next_connection_number() { return g_connection_numbers.fetch_add(1, std::memory_order_relaxed); }

transports::InterfaceAddressPair kind_address_pair(const ConnectionKind& kind, const base::PeerPubkey& local_peer) {
  const auto local_overlay = auth::link::PeerAddress::from(local_peer).octets();
  if (const auto* c = std::get_if<ClientKind>(&kind)) {
    return {iface(local_overlay), iface(auth::link::PeerAddress::from(c->expected_peer).octets())};
  }
  if (const auto* s = std::get_if<ServerKind>(&kind)) return {iface(local_overlay), iface(s->remote_overlay_address)};
  const auto& l = std::get<LinkKind>(kind);
  return {iface(l.local_address), iface(l.remote_address)};
}

ConnectionDriver::ConnectionDriver(quic::Connection connection_in, std::shared_ptr<const EndpointShared> endpoint_in,
                                   endpoint::CommandSender endpoint_commands_in,
                                   runtime::mpsc::Receiver<ConnectionEventMessage> events_in,
                                   quic::ConnectionHandle handle_in,
                                   std::optional<transports::InterfaceAddressPair> link_addresses_in,
                                   std::uint64_t connection_number_in)
    : connection(std::move(connection_in)),
      endpoint(std::move(endpoint_in)),
      endpoint_commands(std::move(endpoint_commands_in)),
      events(std::move(events_in)),
      handle(handle_in),
      link_addresses(std::move(link_addresses_in)),
      connection_number(connection_number_in) {}

std::optional<std::pair<quic::Bytes, base::PeerPubkey>> ConnectionDriver::get_peer_certificate_and_pubkey() const {
  auto chain = connection.peer_certificates();
  if (chain.empty()) {
    ZLOG_ERROR(kConnectionTarget, "Peer certificate chain is empty", logging::field("cert_chain", std::string("[]")));
    return std::nullopt;
  }
  auto parsed = auth::link::ZsoqCertificate::parse(chain.front());
  if (!parsed) {
    ZLOG_ERROR(kConnectionTarget, "Couldn't parse peer certificate", logging::field("error", parsed.error()));
    return std::nullopt;
  }
  auto key = parsed->public_key();
  if (!key) {
    ZLOG_ERROR(kConnectionTarget, "Couldn't extract peer public key",
               logging::field("peer_cert", std::to_string(chain.front().size()) + " bytes"));
    return std::nullopt;
  }
  return std::pair{std::move(chain.front()), *key};
}

std::pair<boost::asio::ip::address_v6, boost::asio::ip::address_v6> ConnectionDriver::address(
    const base::PeerPubkey& peer) const {
  if (link_addresses) {
    return {boost::asio::ip::address_v6(link_addresses->local_addr.bytes),
            boost::asio::ip::address_v6(link_addresses->remote_addr.bytes)};
  }
  return {auth::link::PeerAddress::from(endpoint->local_peer).to_v6(), auth::link::PeerAddress::from(peer).to_v6()};
}

boost::asio::ip::address_v6 ConnectionDriver::source_address() const {
  if (link_addresses) return boost::asio::ip::address_v6(link_addresses->local_addr.bytes);
  return auth::link::PeerAddress::from(endpoint->local_peer).to_v6();
}

runtime::Task<void> ConnectionDriver::send_transmits(std::vector<quic::Transmit>& transmits) {
  if (transmits.empty()) co_return;
  const auto source = source_address();
  for (auto& t : transmits) t.source = source;
  co_await endpoint->transmitter->send_transmits(transmits, source);
  transmits.clear();
}

}  // namespace zelto::link2::connection
