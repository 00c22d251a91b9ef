/*
 * Turns transport enums into names, labels and condition sources, and prints and hashes interface
 * addresses. The name lookups index tables by enum value, so table order and enum numbering must
 * change together.
 */
#include "transports/model/ids.h"

#include <arpa/inet.h>

#include "utils/transport_id_counter.h"

namespace zelto::transports {

TransportId TransportId::next(const utils::TransportIdCounter& counter) {
  return TransportId{static_cast<std::uint64_t>(counter.next())};
}

std::string_view connection_role_name(ConnectionRole role) noexcept {
  // Any value other than Client reads as "Server".
  return role == ConnectionRole::Client ? "Client" : "Server";
}

namespace {
struct TransportNames {
  std::string_view name;
  std::string_view label;
};
constexpr TransportNames kTransportNames[] = {
    {"Tcp", "tcp"},           {"Udp", "udp"},
    {"Websocket", "websocket"}, {"Awdl", "awdl"},
    {"Bluetooth", "bluetooth"}, {"WifiAware", "wifi_aware"},
    {"Multicast", "multicast"}, {"UnitTest", "unit_test"},
};
}  // namespace

std::string_view legacy_transport_name(LegacyTransport t) noexcept {
  // The mask keeps the index within the eight rows: an out-of-range 9 reads row 1, "Udp".
  return kTransportNames[static_cast<std::size_t>(t) & 7].name;
}

std::string_view legacy_transport_label(LegacyTransport t) noexcept {
  return kTransportNames[static_cast<std::size_t>(t) & 7].label;
}

std::optional<LegacyTransport> legacy_transport_from_u8(std::uint8_t b) noexcept {
  // Unlike the name lookups, this rejects values past the last row and does not wrap them.
  if (b > 7) return std::nullopt;
  return static_cast<LegacyTransport>(b);
}

std::string_view transport_condition_name(TransportCondition c) noexcept {
  static constexpr std::string_view kNames[] = {
      "Unknown",       "Ok",
      "GenericFailure", "AppInBackground",
      "MdnsFailure",   "TcpListenFailure",
      "NoBleCentralPermission", "NoBlePeripheralPermission",
      "CannotEstablishConnection", "BleDisabled",
      "NoBleHardware", "WifiDisabled",
      "TemporarilyUnavailable",
  };
  auto i = static_cast<std::size_t>(c);
  // There are 13 names, so 12 gives "TemporarilyUnavailable" and 13 or more gives "Unknown".
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

std::uint32_t condition_source_of(LegacyTransport t) noexcept {
  // WifiAware shares the UDP source; Multicast and UnitTest share the TCP one.
  switch (t) {
    case LegacyTransport::Bluetooth: return condition_source::kBluetooth;
    case LegacyTransport::Websocket: return condition_source::kWebsocketClient;
    case LegacyTransport::Awdl: return condition_source::kAwdl;
    case LegacyTransport::Udp:
    case LegacyTransport::WifiAware: return condition_source::kUdp;
    case LegacyTransport::Tcp:
    case LegacyTransport::Multicast:
    case LegacyTransport::UnitTest: return condition_source::kTcp;
  }
  // Reached only by a value that matches no case above.
  return condition_source::kTcp;
}

std::string InterfaceAddress::display() const {
  // Large enough for the longest IPv6 text and its terminator; zero-filled, so a failed conversion
  // gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string InterfaceAddressPair::debug() const {
  return "InterfaceAddressPair { local_addr: " + local_addr.debug() + ", remote_addr: " + remote_addr.debug() + " }";
}

}  // namespace zelto::transports

std::size_t std::hash<zelto::transports::InterfaceAddress>::operator()(
    const zelto::transports::InterfaceAddress& a) const noexcept {
  std::size_t h = 1469598103934665603ull;
  // Multiplying after each byte makes the result depend on byte order, not just on which bytes
  // occur.
  for (auto b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

std::size_t std::hash<zelto::transports::InterfaceAddressPair>::operator()(
    const zelto::transports::InterfaceAddressPair& p) const noexcept {
  std::hash<zelto::transports::InterfaceAddress> h;
  // The multiplication comes before the XOR. It keeps the two ends apart: without it, swapped
  // pairs would collide and a pair of equal addresses would hash to 0.
  return h(p.local_addr) * 31 ^ h(p.remote_addr);
}
