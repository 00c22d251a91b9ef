// The seam between the discovery loop and a DNS-SD back-end: the records that cross it, the
// items a browse yields, the interface each back-end implements, and the naming by which peers of
// one application and sync group recognise each other's services.
//
// The names are an external format: every peer produces and accepts exactly these, so an
// instance name is "zelto" (or "zeltoawdl") + the hashed application name + "_" + the announce.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/announce/announce.h"
#include "transports/model/ids.h"
#include "transports/network/interfaces.h"

namespace zelto::discovery_mdns::platform {

inline constexpr std::string_view kTarget = "zelto_discovery_mdns::platform";

using transports::AnnounceParseError;
using transports::AppName;
using transports::LocalDiscoveryAnnounce;
using transports::RemoteDiscoveryAnnounce;
using transports::TransportCondition;

// Nothing when the name is not one of ours (or was renamed after a conflict); otherwise the
// announce it carries, or why that announce does not parse.
using ParsedAnnounce = std::optional<std::expected<RemoteDiscoveryAnnounce, AnnounceParseError>>;

// One DNS-SD service: the local peer's registration, or one a browse found and resolved.
struct ServiceInfo {
  std::string instance_name;
  // The SRV target; for the local peer "zelto" + announce + ".local.".
  std::string host_name;
  std::vector<boost::asio::ip::address> ip_addrs;
  std::uint16_t port = 0;
  // The service type label, such as "_http-alt".
  std::string service_name;
  // "_tcp" or "_udp".
  std::string protocol;
  std::string domain;
  // Only the local peer's AWDL registrations; never a found service.
  bool is_awdl = false;

  // The local peer's LAN TCP, LAN UDP, AWDL TCP and AWDL UDP registrations.
  static ServiceInfo new_tcp(const AppName& app, const LocalDiscoveryAnnounce& announce,
                             std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                             std::string_view service_name);
  static ServiceInfo new_udp(const AppName& app, const LocalDiscoveryAnnounce& announce,
                             std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                             std::string_view service_name);
  static ServiceInfo new_for_awdl(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                  std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                  std::string_view service_name);
  static ServiceInfo new_udp_for_awdl(const AppName& app, const LocalDiscoveryAnnounce& announce,
                                      std::vector<boost::asio::ip::address> ip_addrs, std::uint16_t port,
                                      std::string_view service_name);

  // A found service from its full name "instance.service.protocol.domain." (the domain may hold
  // further dots). Every "." separates: responders' backslash escapes are not read, since our
  // own instance names never hold a dot.
  static std::expected<ServiceInfo, std::string_view> new_from_full_name(
      std::string_view full_name, std::string host_name, std::vector<boost::asio::ip::address> ip_addrs,
      std::uint16_t port);

  ParsedAnnounce remote_announce(const AppName& app) const;
  std::string debug() const;
  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// A found service by its full name; each of its four parts is followed by a dot.
struct ServiceRef {
  std::string full_name;

  static ServiceRef from_service_info(const ServiceInfo& info);
  // The third dot-separated piece, such as "_tcp".
  std::optional<std::string_view> protocol() const;
  // The announce of the first label; nothing when the name holds no dot.
  ParsedAnnounce remote_announce(const AppName& app) const;
  std::string debug() const;
  friend bool operator==(const ServiceRef&, const ServiceRef&) = default;
};

// What one browse looks for. A back-end reports only instance names that begin with the filter.
struct BrowseRequest {
  std::string service_name;
  std::string protocol;
  std::string domain;
  std::string instance_name_prefix_filter;
  // Browse over AWDL as well.
  bool is_awdl = false;

  static BrowseRequest new_tcp(const AppName& app, std::string_view service_name);
  static BrowseRequest new_for_udp(const AppName& app, std::string_view service_name);
  static BrowseRequest new_for_awdl(const AppName& app, std::string_view service_name);
  static BrowseRequest new_for_udp_awdl(const AppName& app, std::string_view service_name);

  // A plain byte-prefix test.
  bool accepts(std::string_view instance_name) const noexcept {
    return instance_name.starts_with(instance_name_prefix_filter);
  }
  std::string debug() const;
  friend bool operator==(const BrowseRequest&, const BrowseRequest&) = default;
};

// Asks a running browse to reconfirm a service it reported; interface 0 means any.
struct VerifyRequest {
  ServiceRef service_ref;
  std::uint32_t interface_index = 0;
  friend bool operator==(const VerifyRequest&, const VerifyRequest&) = default;
};

using VerifySender = runtime::mpsc::Sender<VerifyRequest>;
using VerifyReceiver = runtime::mpsc::Receiver<VerifyRequest>;

// The items of a browse stream. The first is always ConditionChanged(Ok); Defunct is the last.
struct PeerAppeared {
  ServiceInfo service;
  // Where it was resolved; 0 = any.
  std::uint32_t interface_index = 0;
  friend bool operator==(const PeerAppeared&, const PeerAppeared&) = default;
};
struct PeerDisappeared {
  ServiceRef service;
  std::uint32_t interface_index = 0;
  friend bool operator==(const PeerDisappeared&, const PeerDisappeared&) = default;
};
struct ConditionChanged {
  TransportCondition condition = TransportCondition::Ok;
  friend bool operator==(const ConditionChanged&, const ConditionChanged&) = default;
};
// The DNS-SD connection is gone: the loop drops this back-end and starts over with a fresh one.
struct Defunct {
  friend bool operator==(const Defunct&, const Defunct&) = default;
};
using DnsSdPlatformEvent = std::variant<PeerAppeared, PeerDisappeared, ConditionChanged, Defunct>;

std::string event_debug(const DnsSdPlatformEvent& event);

// A stream of `Item`s: `next()` yields nothing once the stream has ended. Dropping it ends
// whatever the back-end runs for it (a registration is withdrawn).
template <class S, class Item>
concept ItemStream = std::movable<S> && requires(S s) {
  { s.next() } -> std::same_as<runtime::Task<std::optional<Item>>>;
};

// The interface each back-end implements; the loop is written once over it and instantiated per
// back-end. A fresh value holds no connection: each browse and registration opens its own, so a
// restart simply makes a new value. The errors are the back-end's own.
template <class P>
concept DnsSdPlatform =
    std::default_initializable<P> &&
    requires(P p, std::optional<transports::Interface> interface, BrowseRequest request, VerifyReceiver verify,
             ServiceInfo service) {
      typename P::Error;
      requires ItemStream<typename P::BrowseStream, DnsSdPlatformEvent>;
      requires ItemStream<typename P::RegistrationStream, TransportCondition>;
      {
        p.browse(interface, request, std::move(verify))
      } -> std::same_as<runtime::Task<std::expected<typename P::BrowseStream, typename P::Error>>>;
      {
        p.register_service(interface, service)
      } -> std::same_as<runtime::Task<std::expected<typename P::RegistrationStream, typename P::Error>>>;
    };

// The announce that follows one of the application's two prefixes in `instance_name`.
ParsedAnnounce parse_remote_announce(std::string_view instance_name, const AppName& app);

}  // namespace zelto::discovery_mdns::platform
