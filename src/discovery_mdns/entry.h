// How a discovery instance runs for as long as its task lives: the restart wrapper keeps one
// discovery loop going and, when a loop finds its back-end's connection defunct, pauses and runs
// a new loop over a fresh back-end with fresh copies of the same inputs. The LAN entry settles
// the back-end and the LAN inputs; the AWDL transport assembles its own inputs and calls the
// wrapper directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "discovery_mdns/loop.h"
#include "discovery_mdns/metrics.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/manager.h"
#include "transports/announce/announce.h"

namespace zelto::discovery_mdns {

// Makes a new back-end value and the loop's calls over it; called once per loop run.
using BackendFactory = std::function<BackendCalls()>;

// A fresh `P` for every run, made by `make` (default construction when none is given).
template <platform::DnsSdPlatform P>
BackendFactory backend_factory(std::function<P()> make = nullptr) {
  return [make = std::move(make)] {
    return backend_calls(make ? std::make_shared<P>(make()) : std::make_shared<P>());
  };
}

// The restart wrapper: runs loops over fresh back-ends until one ends without asking for a
// restart. Between runs it logs INFO "Restarting mDNS subsystem with fresh platform", counts
// "zelto.discovery.mdns.subsystem_restarts" and waits 5 seconds; the first run starts at once.
// Cancelling the task drops the running loop or the pause. Every input (the service name, the
// restriction interface, the switches, the gate, the watches, the peer constructor, `is_awdl`)
// is taken from `inputs`, which every run receives a copy of.
runtime::Task<void> run_mdns_discovery_common(BackendFactory new_backend, DiscoveryInputs inputs,
                                              mdns_metrics::PlatformKind platform);

// Which back-end a value of `transports_dns_sd_backend` names: "INTERNAL" (exactly) the internal
// one, anything else the platform's service.
mdns_metrics::PlatformKind backend_choice(std::string_view value) noexcept;

// The back-end this host can run for the choice: the platform's service is absent here, so the
// internal one stands in for it.
mdns_metrics::PlatformKind backend_on_this_host(mdns_metrics::PlatformKind choice) noexcept;

// The LAN entry: reads `transports_dns_sd_backend` and `transports_mdns_service_name` once and
// runs the wrapper with the LAN switches, an always-open gate, the LAN peer constructor and no
// restriction interface. Started as the scoped task "discovery_mdns".
runtime::Task<void> run_mdns_discovery(service_registry::ServiceRegistry registry, transports::AppName app_name,
                                       transports::LocalDiscoveryAnnounce local_announce,
                                       transport_tcp::SharedTransportManager manager, ConditionSender conditions,
                                       runtime::watch::Receiver<TcpServerAddress> tcp_server_addr,
                                       std::optional<runtime::watch::Receiver<UdpServerInfoValue>> udp_server_info);

}  // namespace zelto::discovery_mdns
