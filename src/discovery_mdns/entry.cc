/*
 * Keeps LAN discovery running by choosing a DNS-SD back-end, assembling the loop's inputs and
 * passing both to a restart wrapper. The wrapper keeps the factory and the original inputs for its
 * whole life and spends a new back-end and a copy of the inputs on each run. Parameters read here
 * are settled once, whereas the two switches travel as parameter names that the loop watches
 * itself.
 */
#include "discovery_mdns/entry.h"

#include <chrono>
#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "discovery_mdns/platform/internal/internal_dns_sd.h"
#include "discovery_mdns/system/system_dns_sd.h"
#include "logging/log.h"
#include "time/backend.h"

namespace zelto::discovery_mdns {

namespace {

constexpr std::string_view kLogTarget = "zelto_discovery_mdns";
// Fixed: a back-end that keeps failing is retried at this pace for as long as the task lives.
constexpr auto kRestartPause = std::chrono::seconds(5);

}  // namespace

runtime::Task<void> run_mdns_discovery_common(BackendFactory new_backend, DiscoveryInputs inputs,
                                              mdns_metrics::PlatformKind platform) {
  // There is no limit on restarts and no growing pause here: the way out is a run that returns
  // false, or the end of the task.
  for (;;) {
    BackendCalls calls = new_backend();
    // The loop consumes what it is given, so `inputs` itself must stay whole for the run after a
    // restart.
    DiscoveryInputs copy = inputs;
    runtime::Task<bool> run = run_discovery_loop(std::move(calls), std::move(copy), platform);
    const bool restart = co_await std::move(run);
    if (!restart) co_return;
    ZLOG_INFO(kLogTarget, "Restarting mDNS subsystem with fresh platform");
    mdns_metrics::MDNS_SUBSYSTEM_RESTARTS_COUNTER.increment(1);
    auto pause = time::delay_for(kRestartPause);
    (void)co_await pause.wait();
  }
}

mdns_metrics::PlatformKind backend_choice(std::string_view value) noexcept {
  // The match is exact and case-sensitive: "INTERNAL" gives Internal, while "internal", an empty
  // value or a misspelt one gives Bonjour.
  return value == "INTERNAL" ? mdns_metrics::PlatformKind::Internal : mdns_metrics::PlatformKind::Bonjour;
}

mdns_metrics::PlatformKind backend_on_this_host(mdns_metrics::PlatformKind choice) noexcept {
#if defined(__linux__)
  (void)choice;
  // On Linux both choices end here, so a configured Bonjour comes back as Internal and the caller
  // sees that the two differ.
  return mdns_metrics::PlatformKind::Internal;
#else
  return choice;
#endif
}

runtime::Task<void> run_mdns_discovery(service_registry::ServiceRegistry registry, transports::AppName app_name,
                                       transports::LocalDiscoveryAnnounce local_announce,
                                       transport_tcp::SharedTransportManager manager, ConditionSender conditions,
                                       runtime::watch::Receiver<TcpServerAddress> tcp_server_addr,
                                       std::optional<runtime::watch::Receiver<UdpServerInfoValue>> udp_server_info) {
  const auto params = registry.get<configuration::ParameterStore>();
  // Both values are read before the wrapper starts, so a later change of either has no effect on
  // this task, not even when its loop restarts.
  const std::string configured = params->get<std::string>("transports_dns_sd_backend");
  std::string service_name = params->get<std::string>("transports_mdns_service_name");
  const mdns_metrics::PlatformKind chosen = backend_choice(configured);
  const mdns_metrics::PlatformKind platform = backend_on_this_host(chosen);
  // True when the host overruled the choice; a configured "INTERNAL" passes through unchanged and
  // logs nothing.
  if (platform != chosen) {
    ZLOG_INFO(kLogTarget, "DNS-SD system service unavailable on this host; using the internal back-end",
              logging::field("transports_dns_sd_backend", configured));
  }

  // Must come before the inputs are built, because their initialisers move `registry` and
  // `service_name` away.
  PeerConstructor construct = lan_peer_constructor(registry, service_name);
  DiscoveryInputs inputs{.registry = std::move(registry),
                         .app_name = std::move(app_name),
                         .service_name = std::move(service_name),
                         .local_announce = std::move(local_announce),
                         .restriction = std::nullopt,
                         .manager = std::move(manager),
                         .conditions = std::move(conditions),
                         .tcp_server_addr = std::move(tcp_server_addr),
                         .udp_server_info = std::move(udp_server_info),
                         .browse_switch = "transports_dns_sd_browse_enabled",
                         .registration_switch = "transports_dns_sd_registration_enabled",
                         .registration_gate = [] { return true; },
                         .peer_constructor = std::move(construct),
                         .is_awdl = false};
  // The factory must match `platform`, which the loop uses to label its failure metrics.
  BackendFactory factory = platform == mdns_metrics::PlatformKind::Internal
                               ? backend_factory<platform::internal::InternalDnsSd>()
                               : backend_factory<system::SystemDnsSd>();
  runtime::Task<void> run = run_mdns_discovery_common(std::move(factory), std::move(inputs), platform);
  co_await std::move(run);
}

}  // namespace zelto::discovery_mdns
