// The small vocabulary every transport speaks: ids of transports and connections, the side a peer
// plays on a connection, the kind of transport, the health a transport reports, and the address
// pair of one overlay link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::utils {
class TransportIdCounter;
}

namespace zelto::transports {

// One running transport instance; ids come from the process-wide transport-id counter.
struct TransportId {
  std::uint64_t value = 0;

  static TransportId next(const utils::TransportIdCounter& counter);
  // "42"
  std::string display() const { return std::to_string(value); }
  // "TransportId(42)"
  std::string debug() const { return "TransportId(" + display() + ")"; }
  friend bool operator==(const TransportId&, const TransportId&) = default;
  friend auto operator<=>(const TransportId&, const TransportId&) = default;
};

// One discovered peer or connection.
struct ConnectionId {
  std::int64_t value = 0;

  // "ConnectionId(7)"
  std::string debug() const { return "ConnectionId(" + std::to_string(value) + ")"; }
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }
  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;
  friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;
};

// Client: this side opened the connection; Server: this side accepted it.
enum class ConnectionRole : std::uint8_t { Client = 0, Server = 1 };

// "Client", "Server" (display and debug alike)
std::string_view connection_role_name(ConnectionRole role) noexcept;

// The kind of transport; the byte value is the declaration index and travels as such.
enum class LegacyTransport : std::uint8_t {
  Tcp = 0,
  Udp = 1,
  Websocket = 2,
  Awdl = 3,
  Bluetooth = 4,
  WifiAware = 5,
  Multicast = 6,
  UnitTest = 7,
};

inline constexpr std::array<LegacyTransport, 8> kLegacyTransports = {
    LegacyTransport::Tcp,       LegacyTransport::Udp,       LegacyTransport::Websocket, LegacyTransport::Awdl,
    LegacyTransport::Bluetooth, LegacyTransport::WifiAware, LegacyTransport::Multicast, LegacyTransport::UnitTest};

// The display (and debug) form where a kind is printed for people: "Tcp", "WifiAware", ...
std::string_view legacy_transport_name(LegacyTransport t) noexcept;
// The label form of metric labels and log keys: "tcp", "wifi_aware", "unit_test", ...
std::string_view legacy_transport_label(LegacyTransport t) noexcept;
// The kind with that byte value; nothing for a byte above 7.
std::optional<LegacyTransport> legacy_transport_from_u8(std::uint8_t b) noexcept;
// Plain value: nothing to stop.
inline runtime::Task<shutdown::Residue> shutdown(LegacyTransport) { co_return shutdown::Residue(); }

// The health of a transport as reported to the host; carried as the declaration index.
enum class TransportCondition : std::uint32_t {
  Unknown = 0,
  Ok = 1,
  GenericFailure = 2,
  AppInBackground = 3,
  MdnsFailure = 4,
  TcpListenFailure = 5,
  NoBleCentralPermission = 6,
  NoBlePeripheralPermission = 7,
  CannotEstablishConnection = 8,
  BleDisabled = 9,
  NoBleHardware = 10,
  WifiDisabled = 11,
  TemporarilyUnavailable = 12,
};

// The variant name, e.g. "TcpListenFailure".
std::string_view transport_condition_name(TransportCondition c) noexcept;

// Who reports a condition: the source code the host's condition callback receives beside it.
namespace condition_source {
inline constexpr std::uint32_t kBluetooth = 0;
inline constexpr std::uint32_t kWebsocketClient = 1;
// The AWDL transport and DNS-SD discovery over AWDL.
inline constexpr std::uint32_t kAwdl = 2;
// DNS-SD discovery on the local network.
inline constexpr std::uint32_t kDnsSd = 3;
// The TCP listener and the connections of the TCP transports.
inline constexpr std::uint32_t kTcp = 4;
// The HTTP listener (its sync WebSockets included).
inline constexpr std::uint32_t kHttpServer = 5;
// The overlay's UDP transport.
inline constexpr std::uint32_t kUdp = 6;
// The listener of the metrics exporter (Prometheus).
inline constexpr std::uint32_t kMetricsExporter = 7;
}  // namespace condition_source

// The source a connection manager of this kind reports its connections' conditions under.
std::uint32_t condition_source_of(LegacyTransport t) noexcept;

// The IPv6 address of one network interface.
struct InterfaceAddress {
  std::array<std::uint8_t, 16> bytes{};

  // Standard IPv6 text, e.g. "fe80::1".
  std::string display() const;
  // "InterfaceAddress(fe80::1)"
  std::string debug() const { return "InterfaceAddress(" + display() + ")"; }
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
  friend auto operator<=>(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The two ends of one link.
struct InterfaceAddressPair {
  InterfaceAddress local_addr;
  InterfaceAddress remote_addr;

  // "InterfaceAddressPair { local_addr: InterfaceAddress(..), remote_addr: InterfaceAddress(..) }"
  std::string debug() const;
  friend bool operator==(const InterfaceAddressPair&, const InterfaceAddressPair&) = default;
  friend auto operator<=>(const InterfaceAddressPair&, const InterfaceAddressPair&) = default;
};

}  // namespace zelto::transports

template <>
struct std::hash<zelto::transports::TransportId> {
  std::size_t operator()(const zelto::transports::TransportId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
template <>
struct std::hash<zelto::transports::ConnectionId> {
  std::size_t operator()(const zelto::transports::ConnectionId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
template <>
struct std::hash<zelto::transports::InterfaceAddress> {
  std::size_t operator()(const zelto::transports::InterfaceAddress& a) const noexcept;
};
template <>
struct std::hash<zelto::transports::InterfaceAddressPair> {
  std::size_t operator()(const zelto::transports::InterfaceAddressPair& p) const noexcept;
};
