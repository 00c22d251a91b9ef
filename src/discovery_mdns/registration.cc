/*
 * Selects the host addresses that a registration advertises, compares such a list with another,
 * and builds the TCP and UDP service records that carry it. The selection also notes which
 * interfaces contributed and publishes them through the metrics, so collecting addresses is not
 * free of side effects. The record builders do no filtering of their own: they pass on the list
 * they are given.
 */
#include "discovery_mdns/registration.h"

#include <algorithm>
#include <set>
#include <string>

#include "discovery_mdns/remote_peer.h"
#include "logging/log.h"

namespace zelto::discovery_mdns {

namespace {

constexpr std::string_view kLogTarget = "zelto_discovery_mdns";

// An absent filter means the same as Both. It has to be tested first, because reading an empty
// optional is undefined.
bool family_passes(std::optional<IpFilter> filter, const boost::asio::ip::address& address) {
  if (!filter || *filter == IpFilter::Both) return true;
  return *filter == IpFilter::V4Only ? address.is_v4() : address.is_v6();
}

std::string interfaces_text(const std::vector<transports::Interface>& interfaces) {
  std::string out = "[";
  for (const auto& i : interfaces) {
    // `out` starts as "[", so a size above 1 means an entry is already there and a separator is
    // due.
    if (out.size() > 1) out += ", ";
    out += "Interface { name: " + i.name + ", addrs: " + address_list_text(i.addresses) +
           ", index: " + std::to_string(i.index) + " }";
  }
  return out + "]";
}

}  // namespace

// Both leaves the switch for the shared return, which also covers a value outside the enumerators.
std::string_view ip_filter_text(IpFilter filter) noexcept {
  switch (filter) {
    case IpFilter::V4Only: return "IPv4 only";
    case IpFilter::V6Only: return "IPv6 only";
    case IpFilter::Both: break;
  }
  return "IPv4 and IPv6";
}

IpFilter ip_filter_for(const boost::asio::ip::tcp::endpoint& listening) {
  const auto& address = listening.address();
  if (address.is_v4()) return IpFilter::V4Only;
  return address.is_unspecified() ? IpFilter::Both : IpFilter::V6Only;
}

std::string address_list_text(const std::vector<boost::asio::ip::address>& addresses) {
  std::string out = "[";
  for (const auto& a : addresses) {
    if (out.size() > 1) out += ", ";
    out += a.to_string();
  }
  return out + "]";
}

std::vector<boost::asio::ip::address> collect_advertise_ips(const configuration::ParameterStore& parameters,
                                                            std::optional<IpFilter> filter, bool for_awdl,
                                                            mdns_metrics::ServiceType protocol,
                                                            mdns_metrics::MdnsLoopMetrics& metrics,
                                                            const InterfaceLister& list_interfaces) {
  std::vector<transports::Interface> interfaces;
  // A failed listing carries on with no interfaces instead of returning, so the metrics below are
  // still replaced and do not keep the set of an earlier call.
  if (auto listed = list_interfaces()) {
    interfaces = std::move(*listed);
  } else {
    ZLOG_WARN(kLogTarget, "DNS-SD failed to get system IP addresses.", logging::field("error", listed.error().message()));
    mdns_metrics::INTERFACE_ENUMERATION_FAILURES_COUNTER.increment(1);
  }
  ZLOG_TRACE(kLogTarget, "Enumerated network interfaces for service advertisement.",
             logging::field("ifaces", interfaces_text(interfaces)));
  // Read on every call, not cached, so each collection works with the value the store gives at
  // that time.
  const bool v4_link_local = parameters.get<bool>("transports_dns_sd_advertise_link_local_v4");
  const bool v6_link_local = for_awdl || parameters.get<bool>("transports_dns_sd_advertise_link_local_v6");
  std::vector<boost::asio::ip::address> out;
  std::set<std::uint32_t> contributing;
  for (const auto& interface : interfaces) {
    if (interface.is_awdl() != for_awdl) continue;
    bool any = false;
    for (const auto& address : interface.addresses) {
      if (!family_passes(filter, address)) continue;
      if (is_link_local(address) && !(address.is_v4() ? v4_link_local : v6_link_local)) continue;
      out.push_back(address);
      any = true;
    }
    // An interface whose addresses were all filtered out does not count as advertised.
    if (any) contributing.insert(interface.index);
  }
  // Replaces the set for this protocol, and must come before the publish call so that the new set
  // is in place by then.
  metrics.advertised_interfaces(protocol) = std::move(contributing);
  metrics.publish_registration_state();
  return out;
}

// [a, b] against [b, a, a] is no change, so an enumeration that merely reorders its results does
// not look like one. Asio compares scope ids too: the same IPv6 address with another scope counts
// as different.
bool advertised_ips_changed(const std::vector<boost::asio::ip::address>& new_ips,
                            const std::vector<boost::asio::ip::address>& old_ips) {
  const std::set<boost::asio::ip::address> a(new_ips.begin(), new_ips.end());
  const std::set<boost::asio::ip::address> b(old_ips.begin(), old_ips.end());
  return a != b;
}

platform::ServiceInfo create_udp_service_info(const transports::AppName& app_name,
                                              const transports::LocalDiscoveryAnnounce& announce, bool for_awdl,
                                              std::uint16_t port, std::string_view service_name,
                                              std::vector<boost::asio::ip::address> addresses) {
  // Both factories have the same type, so the choice is a plain function pointer. They take the
  // addresses before the port, unlike this function.
  const auto make = for_awdl ? &platform::ServiceInfo::new_udp_for_awdl : &platform::ServiceInfo::new_udp;
  return make(app_name, announce, std::move(addresses), port, service_name);
}

platform::ServiceInfo create_tcp_service_info(const transports::AppName& app_name,
                                              const transports::LocalDiscoveryAnnounce& announce, bool for_awdl,
                                              std::uint16_t port, std::string_view service_name,
                                              std::vector<boost::asio::ip::address> addresses) {
  // The TCP pair, chosen in the same way; the AWDL factory for TCP has no protocol in its name.
  const auto make = for_awdl ? &platform::ServiceInfo::new_for_awdl : &platform::ServiceInfo::new_tcp;
  return make(app_name, announce, std::move(addresses), port, service_name);
}

}  // namespace zelto::discovery_mdns
