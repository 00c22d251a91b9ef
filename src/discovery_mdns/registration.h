// What the local peer advertises: which of the host's addresses go into its TCP and UDP services,
// and when a new list differs from the registered one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "configuration/store.h"
#include "discovery_mdns/metrics.h"
#include "discovery_mdns/platform/platform.h"
#include "transports/network/interfaces.h"

namespace zelto::discovery_mdns {

// The host's interfaces with their addresses; `transports::get_interfaces` outside tests.
using InterfaceLister = std::function<std::expected<std::vector<transports::Interface>, std::error_code>()>;

// Which address families an advertised list keeps.
enum class IpFilter : std::uint8_t { V4Only, V6Only, Both };

// "IPv4 only", "IPv6 only", "IPv4 and IPv6".
std::string_view ip_filter_text(IpFilter filter) noexcept;

// The families the TCP service can be reached on: an IPv4 listener only IPv4, the unspecified
// IPv6 address both (it accepts IPv4 too), any other IPv6 address only IPv6.
IpFilter ip_filter_for(const boost::asio::ip::tcp::endpoint& listening);

// The addresses to advertise, interface by interface in enumeration order: only AWDL interfaces
// for an AWDL instance and only the others otherwise, link-local addresses as the parameters
// allow (AWDL always keeps IPv6 link-local), families as `filter` allows (none: both). Replaces
// the service's set of advertised interfaces in `metrics` and publishes it. An enumeration that
// fails gives an empty list.
std::vector<boost::asio::ip::address> collect_advertise_ips(const configuration::ParameterStore& parameters,
                                                            std::optional<IpFilter> filter, bool for_awdl,
                                                            mdns_metrics::ServiceType protocol,
                                                            mdns_metrics::MdnsLoopMetrics& metrics,
                                                            const InterfaceLister& list_interfaces);

// Whether the two lists hold different sets of addresses; order and repeats do not count.
bool advertised_ips_changed(const std::vector<boost::asio::ip::address>& new_ips,
                            const std::vector<boost::asio::ip::address>& old_ips);

platform::ServiceInfo create_udp_service_info(const transports::AppName& app_name,
                                              const transports::LocalDiscoveryAnnounce& announce, bool for_awdl,
                                              std::uint16_t port, std::string_view service_name,
                                              std::vector<boost::asio::ip::address> addresses);
platform::ServiceInfo create_tcp_service_info(const transports::AppName& app_name,
                                              const transports::LocalDiscoveryAnnounce& announce, bool for_awdl,
                                              std::uint16_t port, std::string_view service_name,
                                              std::vector<boost::asio::ip::address> addresses);

// "[192.0.2.1, fe80::1]".
std::string address_list_text(const std::vector<boost::asio::ip::address>& addresses);

}  // namespace zelto::discovery_mdns
