// One run of a DNS-SD discovery instance (the LAN, or one AWDL interface) over one back-end: it
// keeps browsing for TCP and UDP services and registering the local TCP and UDP services in line
// with its switches and the servers' addresses, hands found TCP services to the transport's
// discovery manager and found UDP services to the UDP transport, forwards conditions, rebuilds
// its streams after an `MdnsFailure`, and ends when the back-end reports its connection defunct.
//
// The loop is written once over the back-end concept; each back-end's streams are wrapped in the
// small interface below so that the body is compiled once, not per back-end.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "discovery_mdns/metrics.h"
#include "discovery_mdns/platform/platform.h"
#include "discovery_mdns/registration.h"
#include "discovery_mdns/remote_peer.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/manager.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transport_udp/transport.h"
#include "transports/network/interfaces.h"

namespace zelto::discovery_mdns {

// A condition of the instance for the host, under the instance's source code.
struct ConditionEvent {
  transports::TransportCondition condition = transports::TransportCondition::Unknown;
  std::uint32_t source = 0;
  friend bool operator==(const ConditionEvent&, const ConditionEvent&) = default;
};
inline constexpr std::uint32_t kAwdlConditionSource = 2;
inline constexpr std::uint32_t kDnsSdConditionSource = 3;
// Never waits; a condition nobody receives any more is lost.
using ConditionSender = std::function<void(ConditionEvent)>;

using TcpServerAddress = std::optional<boost::asio::ip::tcp::endpoint>;
using UdpServerInfoValue = std::optional<transport_udp::UdpServerInfo>;

// What the starter of an instance fixes; every run gets a copy.
struct DiscoveryInputs {
  service_registry::ServiceRegistry registry;
  transports::AppName app_name{"", 0};
  // The service type label browsed for and registered.
  std::string service_name;
  transports::LocalDiscoveryAnnounce local_announce;
  // Browsing and registering only there (awdl0 for AWDL).
  std::optional<transports::Interface> restriction;
  transport_tcp::SharedTransportManager manager;
  ConditionSender conditions;
  runtime::watch::Receiver<TcpServerAddress> tcp_server_addr;
  // Absent when no UDP transport runs beside this instance.
  std::optional<runtime::watch::Receiver<UdpServerInfoValue>> udp_server_info;
  // The boolean parameters that switch browsing and registration.
  std::string browse_switch = "transports_dns_sd_browse_enabled";
  std::string registration_switch = "transports_dns_sd_registration_enabled";
  // Asked on every pass; browsing and registering need it open.
  std::function<bool()> registration_gate = [] { return true; };
  PeerConstructor peer_constructor;
  bool is_awdl = false;
  InterfaceLister list_interfaces = transports::get_interfaces;
  // Which interface the system would reach a found UDP service's address through.
  transport_udp::OutboundInterfaceLookup udp_route_lookup = transport_udp::get_outbound_interface;
};

// A back-end's stream, behind one interface.
template <class Item>
class AnyStream {
 public:
  virtual ~AnyStream() = default;
  // Nothing once the stream has ended.
  virtual runtime::Task<std::optional<Item>> next() = 0;
};
template <class Item>
using SharedStream = std::shared_ptr<AnyStream<Item>>;

using BrowseResult = std::expected<SharedStream<platform::DnsSdPlatformEvent>, std::string>;
using RegisterResult = std::expected<SharedStream<transports::TransportCondition>, std::string>;

// The two calls of a back-end, with its errors as text.
struct BackendCalls {
  std::function<runtime::Task<BrowseResult>(std::optional<transports::Interface>, platform::BrowseRequest,
                                            platform::VerifyReceiver)>
      browse;
  std::function<runtime::Task<RegisterResult>(std::optional<transports::Interface>, platform::ServiceInfo)>
      register_service;
};

// The loop over the calls; true when the back-end must be replaced (its connection is defunct),
// false when every input has ended.
runtime::Task<bool> run_discovery_loop(BackendCalls backend, DiscoveryInputs inputs, mdns_metrics::PlatformKind platform);

namespace detail {

template <class S, class Item>
class StreamOf final : public AnyStream<Item> {
 public:
  StreamOf(S s, std::shared_ptr<void> backend) : s_(std::move(s)), backend_(std::move(backend)) {}
  runtime::Task<std::optional<Item>> next() override { return s_.next(); }

 private:
  S s_;
  // A stream may outlive the loop's last look at it (its read unwinds later); so does the back-end.
  std::shared_ptr<void> backend_;
};

template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (requires { e.debug(); }) {
    return std::string(e.debug());
  } else if constexpr (requires { e.what(); }) {
    return std::string(e.what());
  } else {
    static_assert(requires { to_string(e); }, "a back-end's error must have a text form");
    return std::string(to_string(e));
  }
}

template <platform::DnsSdPlatform P>
runtime::Task<BrowseResult> browse_with(std::shared_ptr<P> backend, std::optional<transports::Interface> interface,
                                        platform::BrowseRequest request, platform::VerifyReceiver verify) {
  auto started = co_await backend->browse(interface, request, std::move(verify));
  if (!started) co_return std::unexpected(error_text(started.error()));
  co_return SharedStream<platform::DnsSdPlatformEvent>(
      std::make_shared<StreamOf<typename P::BrowseStream, platform::DnsSdPlatformEvent>>(std::move(*started), backend));
}

template <platform::DnsSdPlatform P>
runtime::Task<RegisterResult> register_with(std::shared_ptr<P> backend, std::optional<transports::Interface> interface,
                                            platform::ServiceInfo service) {
  auto started = co_await backend->register_service(interface, service);
  if (!started) co_return std::unexpected(error_text(started.error()));
  co_return SharedStream<transports::TransportCondition>(
      std::make_shared<StreamOf<typename P::RegistrationStream, transports::TransportCondition>>(std::move(*started),
                                                                                        backend));
}

}  // namespace detail

// The calls over `backend`. The streams they open keep the back-end alive while they exist.
template <platform::DnsSdPlatform P>
BackendCalls backend_calls(std::shared_ptr<P> backend) {
  return BackendCalls{
      [backend](std::optional<transports::Interface> i, platform::BrowseRequest r, platform::VerifyReceiver v) {
        return detail::browse_with<P>(backend, std::move(i), std::move(r), std::move(v));
      },
      [backend](std::optional<transports::Interface> i, platform::ServiceInfo s) {
        return detail::register_with<P>(backend, std::move(i), std::move(s));
      }};
}

// One run over `backend`.
template <platform::DnsSdPlatform P>
runtime::Task<bool> run_mdns_discovery_common_inner(std::shared_ptr<P> backend, DiscoveryInputs inputs,
                                                    mdns_metrics::PlatformKind platform) {
  return run_discovery_loop(backend_calls(std::move(backend)), std::move(inputs), platform);
}

}  // namespace zelto::discovery_mdns
