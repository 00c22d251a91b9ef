#include "discovery_mdns/platform/platform.h"

#include <utility>

#include "logging/log.h"
#include "types/debug_text.h"

namespace zelto::discovery_mdns::platform {

namespace {

constexpr std::string_view kDomain = "local";
constexpr std::string_view kTcp = "_tcp";
constexpr std::string_view kUdp = "_udp";

std::string lan_prefix(const AppName& app) { return "zelto" + app.hashed_string() + "_"; }
std::string awdl_prefix(const AppName& app) { return "zeltoawdl" + app.hashed_string() + "_"; }

ServiceInfo local_service(const AppName& app, const LocalDiscoveryAnnounce& announce,
                          std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                          std::string_view service_name, std::string_view protocol, bool is_awdl) {
  const std::string text = announce.display();
  ServiceInfo info;
  info.instance_name = (is_awdl ? awdl_prefix(app) : lan_prefix(app)) + text;
  info.host_name = "zelto" + text + "." + std::string(kDomain) + ".";
  info.ip_addrs = std::move(ip_addrs);
  info.port = port;
  info.service_name = std::string(service_name);
  info.protocol = std::string(protocol);
  info.domain = std::string(kDomain);
  info.is_awdl = is_awdl;
  return info;
}

BrowseRequest browse_for(const AppName& app, std::string_view service_name, std::string_view protocol,
                         bool is_awdl) {
  return BrowseRequest{std::string(service_name), std::string(protocol), std::string(kDomain),
                       is_awdl ? awdl_prefix(app) : lan_prefix(app), is_awdl};
}

std::string addresses_debug(const std::vector<boost::asio::ip::address>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i != 0) out += ", ";
    out += addrs[i].to_string();
  }
  return out + "]";
}

}  // namespace

ServiceInfo ServiceInfo::new_tcp(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                 std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                 std::string_view service_name) {
  return local_service(app, announce, std::move(ip_addrs), port, service_name, kTcp, false);
}

ServiceInfo ServiceInfo::new_udp(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                 std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                 std::string_view service_name) {
  return local_service(app, announce, std::move(ip_addrs), port, service_name, kUdp, false);
}

ServiceInfo ServiceInfo::new_for_awdl(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                      std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                      std::string_view service_name) {
  return local_service(app, announce, std::move(ip_addrs), port, service_name, kTcp, true);
}

ServiceInfo ServiceInfo::new_udp_for_awdl(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                          std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                          std::string_view service_name) {
  return local_service(app, announce, std::move(ip_addrs), port, service_name, kUdp, true);
}

std::expected<ServiceInfo, std::string_view> ServiceInfo::new_from_full_name(
    std::string_view full_name, std::string host_name, std::vector<boost::asio::ip::address> ip_addrs,
    std::uint16_t port) {
  while (full_name.ends_with('.')) full_name.remove_suffix(1);
  const auto first = full_name.find('.');
  if (first == std::string_view::npos) return std::unexpected("invalid fullname, does not contain `.`");
  std::string_view rest = full_name.substr(first + 1);
  const auto second = rest.find('.');
  if (second == std::string_view::npos) {
    return std::unexpected("invalid fullname, does not contain `.` separating service name from protocol and domain");
  }
  const std::string_view service_name = rest.substr(0, second);
  rest = rest.substr(second + 1);
  const auto third = rest.find('.');
  if (third == std::string_view::npos) {
    return std::unexpected("invalid fullname, does not contain `.` separating protocol and domain");
  }
  ServiceInfo info;
  info.instance_name = std::string(full_name.substr(0, first));
  info.host_name = std::move(host_name);
  info.ip_addrs = std::move(ip_addrs);
  info.port = port;
  info.service_name = std::string(service_name);
  info.protocol = std::string(rest.substr(0, third));
  info.domain = std::string(rest.substr(third + 1));
  return info;
}

ParsedAnnounce ServiceInfo::remote_announce(const AppName& app) const {
  return parse_remote_announce(instance_name, app);
}

std::string ServiceInfo::debug() const {
  return "ServiceInfo { instance_name: " + types::debug_quote(instance_name) +
         ", host_name: " + types::debug_quote(host_name) + ", ip_addrs: " + addresses_debug(ip_addrs) +
         ", port: " + std::to_string(port) + ", service_name: " + types::debug_quote(service_name) +
         ", protocol: " + types::debug_quote(protocol) + ", domain: " + types::debug_quote(domain) +
         ", is_awdl: " + (is_awdl ? "true" : "false") + " }";
}

ServiceRef ServiceRef::from_service_info(const ServiceInfo& info) {
  return ServiceRef{info.instance_name + "." + info.service_name + "." + info.protocol + "." + info.domain + "."};
}

std::optional<std::string_view> ServiceRef::protocol() const {
  const std::string_view name = full_name;
  const auto first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto third = name.find('.', second + 1);
  return name.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
}

ParsedAnnounce ServiceRef::remote_announce(const AppName& app) const {
  const auto dot = full_name.find('.');
  if (dot == std::string::npos) return std::nullopt;
  return parse_remote_announce(std::string_view(full_name).substr(0, dot), app);
}

std::string ServiceRef::debug() const { return "ServiceRef { full_name: " + types::debug_quote(full_name) + " }"; }

BrowseRequest BrowseRequest::new_tcp(const AppName& app, std::string_view service_name) {
  return browse_for(app, service_name, kTcp, false);
}
BrowseRequest BrowseRequest::new_for_udp(const AppName& app, std::string_view service_name) {
  return browse_for(app, service_name, kUdp, false);
}
BrowseRequest BrowseRequest::new_for_awdl(const AppName& app, std::string_view service_name) {
  return browse_for(app, service_name, kTcp, true);
}
BrowseRequest BrowseRequest::new_for_udp_awdl(const AppName& app, std::string_view service_name) {
  return browse_for(app, service_name, kUdp, true);
}

std::string BrowseRequest::debug() const {
  return "BrowseRequest { service_name: " + types::debug_quote(service_name) +
         ", protocol: " + types::debug_quote(protocol) + ", domain: " + types::debug_quote(domain) +
         ", instance_name_prefix_filter: " + types::debug_quote(instance_name_prefix_filter) +
         ", is_awdl: " + (is_awdl ? "true" : "false") + " }";
}

std::string event_debug(const DnsSdPlatformEvent& event) {
  struct Visit {
    std::string operator()(const PeerAppeared& e) const {
      return "PeerAppeared(" + e.service.debug() + ", " + std::to_string(e.interface_index) + ")";
    }
    std::string operator()(const PeerDisappeared& e) const {
      return "PeerDisappeared(" + e.service.debug() + ", " + std::to_string(e.interface_index) + ")";
    }
    std::string operator()(const ConditionChanged& e) const {
      return "ConditionChanged(" + std::string(transports::transport_condition_name(e.condition)) + ")";
    }
    std::string operator()(const Defunct&) const { return "Defunct"; }
  };
  return std::visit(Visit{}, event);
}

ParsedAnnounce parse_remote_announce(std::string_view instance_name, const AppName& app) {
  // Responders append " (2)" and the like after a name conflict; such a copy is never ours to use.
  if (instance_name.ends_with(')')) {
    ZLOG_DEBUG(kTarget, "DNS-SD got a Zelto-like conflicted service name, ignoring",
               logging::field("instance_name", instance_name));
    return std::nullopt;
  }
  std::string_view rest = instance_name;
  if (const std::string lan = lan_prefix(app); rest.starts_with(lan)) {
    rest.remove_prefix(lan.size());
  } else if (const std::string awdl = awdl_prefix(app); rest.starts_with(awdl)) {
    rest.remove_prefix(awdl.size());
  } else {
    return std::nullopt;
  }
  auto parsed = RemoteDiscoveryAnnounce::from_str(rest);
  if (!parsed) {
    ZLOG_DEBUG(kTarget, "DNS-SD got an invalid, Zelto-like announce: `" + std::string(rest) + "`",
               logging::field("error", "AnnounceParseError { cause: " + types::debug_quote(parsed.error().cause) + " }"));
  }
  return parsed;
}

}  // namespace zelto::discovery_mdns::platform
