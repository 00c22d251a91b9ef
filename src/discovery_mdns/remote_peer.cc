/*
 * Turns a resolved service into a peer that can be connected to. The service's addresses are
 * filtered and given a scope, a constructor passed in builds the peer from them, and a wrapper is
 * put around it when there is a verification cell. The wrapper forwards the connection attempt
 * and, if it fails, asks the browse to reconfirm the service. The cell is shared state, so its
 * target is read under the lock each time it is needed.
 */
#include "discovery_mdns/remote_peer.h"

#include <mutex>
#include <utility>

#include "logging/log.h"
#include "transport_tcp/tcp_client.h"

namespace zelto::discovery_mdns {

bool is_link_local(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  const auto b = address.to_v6().to_bytes();
  // The mask keeps the top two bits of the second byte: fe80 to febf match, while fec0 leaves 0xc0
  // and does not.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

namespace {

constexpr std::string_view kMdnsSource = "mdns";

// Keeps the order of the endpoints, so the texts line up with the list they came from.
std::vector<std::string> texts_of(const std::vector<boost::asio::ip::tcp::endpoint>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(socket_address_text(a));
  return out;
}

}  // namespace

types::Value DiscoveryDetails::to_value() const {
  types::ValueArray list;
  list.reserve(addresses.size());
  for (const auto& a : addresses) list.emplace_back(a);
  return types::Value(types::ValueObject{{"service_instance_name", types::Value(service_instance_name)},
                                         {"addresses", types::Value(std::move(list))}});
}

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_string() + ":" + port;
  const auto v6 = address.to_v6();
  // Printed without its scope, which Asio would render as an interface name where one exists.
  std::string text = "[" + boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  // Scope 0 means none and is left out, as in "[2001:db8::1]:4000".
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text + "]:" + port;
}

// A link-local address means something only on a known interface, so with index 0 it is dropped.
// For fe80::1 and port 4000, index 3 gives [fe80::1%3]:4000 and index 0 gives nothing. The result
// can therefore be empty even when the service has addresses.
std::vector<boost::asio::ip::tcp::endpoint> connectable_addresses(const platform::ServiceInfo& service,
                                                                  std::uint32_t interface_index,
                                                                  const transports::RemoteDiscoveryAnnounce& announce) {
  std::vector<boost::asio::ip::tcp::endpoint> out;
  out.reserve(service.ip_addrs.size());
  for (const auto& address : service.ip_addrs) {
    if (address.is_v4()) {
      if (interface_index == 0 && is_link_local(address)) {
        ZLOG_DEBUG(kTarget, "Ignoring link-local IPv4 address of `" + announce.raw + "` that we can't connect to: `" +
                                address.to_string() + "`");
        continue;
      }
      // An IPv4 endpoint has no scope field, so the interface is not recorded here, not even for a
      // link-local address.
      out.emplace_back(address, service.port);
      continue;
    }
    const auto v6 = address.to_v6();
    if (interface_index == 0 && is_link_local(address)) {
      ZLOG_DEBUG(kTarget, "Ignoring link-local IPv6 address of `" + announce.raw + "` that we can't connect to: `" +
                              address.to_string() + "`");
      continue;
    }
    // Rebuilt from the bytes so that the interface replaces any scope the address came with. This
    // applies to global IPv6 addresses as well; index 0 leaves them without a scope.
    out.emplace_back(boost::asio::ip::address_v6(v6.to_bytes(), interface_index), service.port);
  }
  return out;
}

// The target is copied out under the lock and the text is put together after its release, so the
// inner peer's debug() runs without the mutex held.
std::string MdnsRemotePeer::debug() const {
  std::string service_ref;
  std::uint32_t interface_index = 0;
  {
    std::shared_lock lock(verification_->mutex);
    service_ref = verification_->target.service_ref.debug();
    interface_index = verification_->target.interface_index;
  }
  return "MdnsRemotePeer { inner: " + inner_->debug() + ", service_ref: " + service_ref +
         ", interface_index: " + std::to_string(interface_index) + ", discovery_info: " + discovery_info_.debug() + ", .. }";
}

runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> MdnsRemotePeer::connect() {
  // The code after the await uses this copy and no member, so it does not depend on the peer still
  // existing by then.
  SharedVerificationCell cell = verification_;
  auto attempt = inner_->connect();
  auto result = co_await std::move(attempt);
  // Only a failed attempt casts doubt on the service, so success skips the verification.
  if (result) co_return result;
  {
    // Taken after the attempt, so a target replaced in the meantime is the one verified. Nothing
    // in this block awaits, so the lock is not held across a suspension.
    std::shared_lock lock(cell->mutex);
    platform::VerifyRequest request{cell->target.service_ref, cell->target.interface_index};
    // Unbounded, so this never waits; a browse that has ended drops it.
    (void)cell->target.verify_sender.try_send(std::move(request));
  }
  // The caller gets the connection error unchanged, whether or not the request was delivered.
  co_return result;
}

transports::BoxedRemotePeer make_mdns_tcp_peer(const PeerConstructor& construct, transports::ConnectionId id,
                                               transports::TransportId transport_id,
                                               transports::RemoteDiscoveryAnnounce announce,
                                               std::uint32_t interface_index,
                                               std::vector<boost::asio::ip::tcp::endpoint> addresses,
                                               std::string_view service_name, SharedVerificationCell verification) {
  // Must come before the constructor call, which moves `addresses` away.
  std::vector<std::string> texts = texts_of(addresses);
  auto inner = construct(id, transport_id, std::move(announce), interface_index, ConnectTarget(std::move(addresses)));
  // Without a cell there is no browse to ask, so the inner peer is returned unwrapped.
  if (!verification) return inner;
  auto info = transports::DiscoveryInfo::from_details(
      kMdnsSource, DiscoveryDetails{std::string(service_name), std::move(texts)});
  return std::make_unique<MdnsRemotePeer>(std::move(inner), std::move(verification), std::move(info));
}

// The returned function owns the registry handle and the name, so it can outlive this call's
// arguments. It copies both for each peer instead of moving them, and can thus be called
// repeatedly.
PeerConstructor lan_peer_constructor(service_registry::ServiceRegistry registry, std::string service_name) {
  return [registry = std::move(registry), service_name = std::move(service_name)](
             transports::ConnectionId id, transports::TransportId transport_id,
             transports::RemoteDiscoveryAnnounce announce, std::uint32_t interface_index,
             ConnectTarget target) -> transports::BoxedRemotePeer {
    // Built first, because `target` is moved into the sockets below.
    DiscoveryDetails details{service_name, texts_of(target)};
    return std::make_unique<transport_tcp::TcpClientRemotePeer>(transport_tcp::TcpClientRemotePeer::Fields{
        transport_tcp::Sockets{std::move(target)}, std::move(announce), interface_index,
        transports::DiscoveryInfo::from_details(kMdnsSource, details), registry, id, transport_id,
        types::DiscoveredPeerType::Candidate});
  };
}

}  // namespace zelto::discovery_mdns
