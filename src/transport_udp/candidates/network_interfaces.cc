#include "transport_udp/candidates/network_interfaces.h"

#include <boost/asio/io_context.hpp>

#include <array>
#include <functional>

#include "logging/log.h"

namespace zelto::transport_udp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::interfaces";

// Families compare apart and IPv6 compares all 16 bytes: the scope id of a link-local address
// depends on how it was obtained, the interface does not.
bool same_address(const boost::asio::ip::address& a, const boost::asio::ip::address& b) {
  if (a.is_v4() != b.is_v4()) return false;
  if (a.is_v4()) return a.to_v4() == b.to_v4();
  return a.to_v6().to_bytes() == b.to_v6().to_bytes();
}
}  // namespace

std::string_view discovered_interface_type_debug(DiscoveredInterfaceType t) noexcept {
  switch (t) {
    case DiscoveredInterfaceType::Awdl:
      return "Awdl";
    case DiscoveredInterfaceType::WifiAware:
      return "WifiAware";
    case DiscoveredInterfaceType::Other:
      break;
  }
  return "Other";
}

std::string DiscoveredInterface::debug() const {
  return "DiscoveredInterface { name: \"" + name + "\", interface_index: " + std::to_string(interface_index) +
         ", ty: " + std::string(discovered_interface_type_debug(ty)) + " }";
}

std::size_t DiscoveredInterfaceHash::operator()(const DiscoveredInterface& i) const noexcept {
  std::size_t h = std::hash<std::string>{}(i.name);
  h ^= std::hash<std::uint64_t>{}((std::uint64_t{i.interface_index} << 8) | static_cast<std::uint8_t>(i.ty)) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::vector<DiscoveredInterface> discovered_from(const std::vector<transports::Interface>& interfaces) {
  std::vector<DiscoveredInterface> out;
  out.reserve(interfaces.size());
  for (const auto& i : interfaces) {
    out.push_back(DiscoveredInterface{i.name, i.index,
                                      i.is_awdl() ? DiscoveredInterfaceType::Awdl : DiscoveredInterfaceType::Other});
  }
  return out;
}

std::expected<std::vector<DiscoveredInterface>, std::error_code> discover_network_interfaces() {
  auto listed = transports::get_interfaces();
  if (!listed) return std::unexpected(listed.error());
  auto out = discovered_from(*listed);
  if (logging::enabled(logging::Level::Trace)) {
    std::string text = "{";
    for (std::size_t i = 0; i < out.size(); ++i) text += (i ? ", " : "") + out[i].debug();
    text += "}";
    ZLOG_TRACE(kTarget, "Discovered network interfaces", logging::field("discovered", text));
  }
  return out;
}

std::expected<transports::Interface, OutboundInterfaceError> interface_holding(
    const boost::asio::ip::address& local, const std::vector<transports::Interface>& interfaces) {
  for (const auto& i : interfaces) {
    for (const auto& a : i.addresses) {
      if (same_address(a, local)) return i;
    }
  }
  return std::unexpected(OutboundInterfaceError{{}, "Could not find interface for IP " + local.to_string()});
}

std::expected<transports::Interface, OutboundInterfaceError> get_outbound_interface(
    const boost::asio::ip::udp::endpoint& destination) {
  namespace ip = boost::asio::ip;
  // A socket of its own, closed on every path when it leaves scope; connecting it only asks the
  // system for the route and the source address.
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  const auto family = destination.address().is_v4() ? ip::udp::v4() : ip::udp::v6();
  socket.open(family, ec);
  if (!ec) socket.bind(ip::udp::endpoint(family, 0), ec);
  if (!ec) socket.connect(destination, ec);
  ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(OutboundInterfaceError{ec, ec.message()});
  auto listed = transports::get_interfaces();
  if (!listed) return std::unexpected(OutboundInterfaceError{listed.error(), listed.error().message()});
  return interface_holding(local.address(), *listed);
}

}  // namespace zelto::transport_udp
