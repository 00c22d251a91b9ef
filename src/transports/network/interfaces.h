// The host's network interfaces with their IP addresses, as the multicast discovery, DNS-SD and
// UDP transports choose where to listen and what to advertise.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

struct ifaddrs;

namespace zelto::transports {

struct Interface {
  std::string name;
  // The system's index of the interface (0 when it has none).
  std::uint32_t index = 0;
  // IPv4 and IPv6 addresses in the order the system listed them.
  std::vector<boost::asio::ip::address> addresses{};

  // The lower-cased name begins with "lo".
  bool is_loopback() const;
  // The lower-cased name begins with "awdl" or "llw".
  bool is_awdl() const;
};

// The interfaces with at least one usable address (order unspecified), or the system's error
// when the list cannot be read.
std::expected<std::vector<Interface>, std::error_code> get_interfaces();

// The same from an interface address list the caller read: point-to-point entries, entries
// without an address and addresses of other families are skipped.
std::vector<Interface> interfaces_from(const ifaddrs* list);

}  // namespace zelto::transports
