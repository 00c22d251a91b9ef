// Which network interfaces the UDP transport runs on, the link-local address each of its
// interfaces gets, and which interface the system would send from to reach an address.
#pragma once

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "transports/network/interfaces.h"

namespace zelto::transport_udp {

enum class DiscoveredInterfaceType : std::uint8_t { Awdl, WifiAware, Other };

// "Awdl", "WifiAware", "Other".
std::string_view discovered_interface_type_debug(DiscoveredInterfaceType t) noexcept;

struct DiscoveredInterface {
  std::string name;
  std::uint32_t interface_index = 0;
  DiscoveredInterfaceType ty = DiscoveredInterfaceType::Other;

  friend bool operator==(const DiscoveredInterface&, const DiscoveredInterface&) = default;
  // DiscoveredInterface { name: "eth0", interface_index: 2, ty: Other }
  std::string debug() const;
};

struct DiscoveredInterfaceHash {
  std::size_t operator()(const DiscoveredInterface& i) const noexcept;
};

// Every listed host interface, loopback and IPv4-only ones included; AWDL ones are marked.
std::vector<DiscoveredInterface> discovered_from(const std::vector<transports::Interface>& interfaces);

// The host's interfaces now, or the listing's error.
std::expected<std::vector<DiscoveredInterface>, std::error_code> discover_network_interfaces();

// Why no outbound interface was found: a socket or listing error, or no interface holds the
// local address the system chose.
struct OutboundInterfaceError {
  std::error_code code;
  std::string message;
};

// The host interface owning the local address the system would send from to `destination`
// (asked by connecting a UDP socket, which sends nothing).
std::expected<transports::Interface, OutboundInterfaceError> get_outbound_interface(
    const boost::asio::ip::udp::endpoint& destination);

// The same lookup over an interface list the caller has.
std::expected<transports::Interface, OutboundInterfaceError> interface_holding(
    const boost::asio::ip::address& local, const std::vector<transports::Interface>& interfaces);

}  // namespace zelto::transport_udp
