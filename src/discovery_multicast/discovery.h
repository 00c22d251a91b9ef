// Multicast discovery's entry point, the body of the task "multicast_transport": it follows the
// TCP server's listen address and, while there is one, runs one advertising session (a search
// over what is received and a supervisor that sends the session's message), restarting both on
// every change of the address.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "discovery_multicast/search.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/manager.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_multicast {

inline constexpr std::string_view kTarget = "zelto_discovery_multicast";

using ListenAddress = std::optional<boost::asio::ip::tcp::endpoint>;

struct DiscoveryConfig {
  std::string app_id;
  std::uint32_t sync_group = 0;
  transports::LocalDiscoveryAnnounce local_announce;
  transport_tcp::SharedTransportManager manager;
  runtime::watch::Receiver<ListenAddress> listen_address;
  service_registry::ServiceRegistry registry;
  search::SearchLimits limits;
};

// Runs until the listen-address sender goes away or the task is dropped.
runtime::Task<void> run_multicast_discovery(DiscoveryConfig config);

}  // namespace zelto::discovery_multicast
