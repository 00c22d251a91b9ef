// What DNS-SD discovery reports ("zelto.discovery.mdns.*"), and the accounting that keeps its five
// current-state gauges exact while discovery loops start, restart, overlap and end.
//
// A database instance runs one LAN loop and an AWDL loop per AWDL transport, and a restart makes a
// new loop while the old one may still be unwinding. Each interface type therefore has one slot in
// the instance's `MdnsMetricGenerations`: the newest loop of that type owns it (by generation) and
// its contributions are the slot's values; an older loop's late updates change nothing. The
// registry is process-wide, so the gauges are the sum over the instances of the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "metrics/handles.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"

namespace zelto::discovery_mdns::mdns_metrics {

using zelto::metrics::HistogramConfig;
using zelto::metrics::MetricInfo;
using zelto::metrics::MetricsCounter;
using zelto::metrics::MetricsGauge;
using zelto::metrics::MetricsHistogram;

inline constexpr std::string_view kModule = "zelto_discovery_mdns::metrics";
inline constexpr HistogramConfig HISTOGRAM_CONFIG{zelto::metrics::ExponentialBuckets{0.99, 2.0, 18}, 1024};

#define ZELTO_MDNS_METRIC_INFO(ident, name, description)                                        \
  inline constinit MetricInfo ident{zelto::metrics::kStatic, name, description, kModule,        \
                                    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count}

ZELTO_MDNS_METRIC_INFO(ACTIVE_PEERS_INFO, "zelto.discovery.mdns.active_peers",
                       "Sum of per-Zelto unique remote announce identities with a handed-off DNS-SD service");
ZELTO_MDNS_METRIC_INFO(BROWSE_ENABLED_INFO, "zelto.discovery.mdns.browse_enabled",
                       "Number of mDNS discovery loops currently enabled to browse");
ZELTO_MDNS_METRIC_INFO(REGISTRATION_ENABLED_INFO, "zelto.discovery.mdns.registration_enabled",
                       "Number of mDNS discovery loops currently enabled to register services");
ZELTO_MDNS_METRIC_INFO(ACTIVE_BROWSE_SESSIONS_INFO, "zelto.discovery.mdns.active_browse_sessions",
                       "Number of active browse sessions");
ZELTO_MDNS_METRIC_INFO(ACTIVE_REGISTRATIONS_INFO, "zelto.discovery.mdns.active_registrations",
                       "Number of active service registrations");
ZELTO_MDNS_METRIC_INFO(ADVERTISED_INTERFACES_INFO, "zelto.discovery.mdns.advertised_interfaces_count",
                       "Number of network interfaces being advertised on");
ZELTO_MDNS_METRIC_INFO(SERVICES_HANDED_OFF_INFO, "zelto.discovery.mdns.services_handed_off",
                       "Successful DNS-SD service handoff events delivered to a transport");
ZELTO_MDNS_METRIC_INFO(SERVICES_DISAPPEARED_INFO, "zelto.discovery.mdns.services_disappeared",
                       "Matched DNS-SD service withdrawals delivered to every accepting transport interface");
ZELTO_MDNS_METRIC_INFO(ADDRESSES_PER_SERVICE_INFO, "zelto.discovery.mdns.addresses_per_service_count",
                       "Distribution of connectable IP addresses per DNS-SD service event handed to a transport");
ZELTO_MDNS_METRIC_INFO(BROWSE_FAILURES_INFO, "zelto.discovery.mdns.browse_failures", "Browse session failures");
ZELTO_MDNS_METRIC_INFO(REGISTRATION_FAILURES_INFO, "zelto.discovery.mdns.registration_failures",
                       "Service registration failures");
ZELTO_MDNS_METRIC_INFO(UNEXPECTED_STREAM_CLOSURES_INFO, "zelto.discovery.mdns.unexpected_stream_closures",
                       "Unexpected browse or registration stream closures");
ZELTO_MDNS_METRIC_INFO(INTERFACE_CHANGE_REREGISTRATIONS_INFO, "zelto.discovery.mdns.interface_change_reregistrations",
                       "Service re-registrations triggered by detected interface address changes");
ZELTO_MDNS_METRIC_INFO(INVALID_ANNOUNCES_INFO, "zelto.discovery.mdns.invalid_announces",
                       "Invalid or unparseable announce strings received");
ZELTO_MDNS_METRIC_INFO(SELF_DISCOVERY_DETECTED_INFO, "zelto.discovery.mdns.self_discovery_detected",
                       "Tracks when a peer discovers its own mDNS advertisement");
ZELTO_MDNS_METRIC_INFO(SERVICES_WITHOUT_ADDRESSES_INFO, "zelto.discovery.mdns.services_without_addresses",
                       "Services discovered with no IP addresses (no A/AAAA records)");
ZELTO_MDNS_METRIC_INFO(LINK_LOCAL_ONLY_PEERS_INFO, "zelto.discovery.mdns.link_local_only_peers",
                       "Unconnectable peers advertising only link-local addresses on an unknown interface (0)");
ZELTO_MDNS_METRIC_INFO(WATCHDOG_RESTARTS_INFO, "zelto.discovery.mdns.watchdog_restarts",
                       "Automatic restarts triggered by the watchdog after failures");
ZELTO_MDNS_METRIC_INFO(SUBSYSTEM_RESTARTS_INFO, "zelto.discovery.mdns.subsystem_restarts",
                       "Full mDNS subsystem restarts triggered by defunct connections");
ZELTO_MDNS_METRIC_INFO(DEFUNCT_CONNECTION_INFO, "zelto.discovery.mdns.defunct_connection",
                       "DefunctConnection errors from the DNS-SD daemon requiring subsystem restart");
ZELTO_MDNS_METRIC_INFO(PERMISSION_FAILURES_INFO, "zelto.discovery.mdns.mdns_permission_failures",
                       "mDNS permission or capability failures");
ZELTO_MDNS_METRIC_INFO(NAME_CONFLICTS_INFO, "zelto.discovery.mdns.name_conflicts",
                       "mDNS name conflicts forcing the daemon to change its advertised name");
ZELTO_MDNS_METRIC_INFO(INTERFACE_ENUMERATION_FAILURES_INFO, "zelto.discovery.mdns.interface_enumeration_failures",
                       "Failures to enumerate network interfaces");

#undef ZELTO_MDNS_METRIC_INFO

inline constinit MetricsGauge ACTIVE_PEERS_GAUGE{ACTIVE_PEERS_INFO};
inline constinit MetricsHistogram ADDRESSES_PER_SERVICE_HIST{ADDRESSES_PER_SERVICE_INFO, HISTOGRAM_CONFIG};
inline constinit MetricsCounter BROWSE_FAILURES_COUNTER{BROWSE_FAILURES_INFO};
inline constinit MetricsCounter REGISTRATION_FAILURES_COUNTER{REGISTRATION_FAILURES_INFO};
inline constinit MetricsCounter UNEXPECTED_STREAM_CLOSURES_COUNTER{UNEXPECTED_STREAM_CLOSURES_INFO};
inline constinit MetricsCounter INTERFACE_CHANGE_REREGISTRATIONS_COUNTER{INTERFACE_CHANGE_REREGISTRATIONS_INFO};
inline constinit MetricsCounter INVALID_ANNOUNCES_COUNTER{INVALID_ANNOUNCES_INFO};
inline constinit MetricsCounter SELF_DISCOVERY_DETECTED_COUNTER{SELF_DISCOVERY_DETECTED_INFO};
inline constinit MetricsCounter SERVICES_WITHOUT_ADDRESSES_COUNTER{SERVICES_WITHOUT_ADDRESSES_INFO};
inline constinit MetricsCounter LINK_LOCAL_ONLY_PEERS_COUNTER{LINK_LOCAL_ONLY_PEERS_INFO};
inline constinit MetricsCounter WATCHDOG_RESTARTS_COUNTER{WATCHDOG_RESTARTS_INFO};
inline constinit MetricsCounter MDNS_SUBSYSTEM_RESTARTS_COUNTER{SUBSYSTEM_RESTARTS_INFO};
inline constinit MetricsCounter MDNS_DEFUNCT_CONNECTION_COUNTER{DEFUNCT_CONNECTION_INFO};
inline constinit MetricsCounter MDNS_PERMISSION_FAILURES_COUNTER{PERMISSION_FAILURES_INFO};
inline constinit MetricsCounter NAME_CONFLICTS_COUNTER{NAME_CONFLICTS_INFO};
inline constinit MetricsCounter INTERFACE_ENUMERATION_FAILURES_COUNTER{INTERFACE_ENUMERATION_FAILURES_INFO};

// Label values: "lan"/"awdl", "tcp"/"udp", "browse"/"register", "bonjour"/"internal".
enum class InterfaceType : std::uint8_t { Lan = 0, Awdl = 1 };
enum class ServiceType : std::uint8_t { Tcp = 0, Udp = 1 };
enum class StreamType : std::uint8_t { Browse, Register };
enum class PlatformKind : std::uint8_t { Bonjour, Internal };

std::string_view label(InterfaceType t) noexcept;
std::string_view label(ServiceType t) noexcept;
std::string_view label(StreamType t) noexcept;
std::string_view label(PlatformKind t) noexcept;

// The five gauges one loop contributes to, in slot order.
enum class CurrentStateMetric : std::uint8_t {
  BrowseEnabled = 0,
  RegistrationEnabled = 1,
  ActiveBrowseSessions = 2,
  ActiveRegistrations = 3,
  AdvertisedInterfaces = 4,
};
inline constexpr std::size_t kCurrentStateMetrics = 5;

// The handles over labelled keys that per-service events and the gauges use, each built once per
// process on first use.
const MetricsGauge& current_state_gauge(InterfaceType interface_type, CurrentStateMetric metric);
// Moves the gauge by `new_value` − `old_value`.
void adjust_current_state(InterfaceType interface_type, CurrentStateMetric metric, std::uint64_t old_value,
                          std::uint64_t new_value);
void record_service_handoff(InterfaceType interface_type, ServiceType service_type);
void record_service_withdrawal(InterfaceType interface_type, ServiceType service_type);
void record_addresses_per_service(InterfaceType interface_type, std::uint64_t count);

// The anomaly and failure counters, whose labelled key is built at the event (they are rare).
// Labels are appended in the order of the parameters, which is part of the key.
void count_browse_failure(PlatformKind platform, ServiceType service_type, InterfaceType interface_type);
void count_registration_failure(PlatformKind platform, ServiceType service_type, InterfaceType interface_type);
void count_unexpected_stream_closure(StreamType stream_type, ServiceType service_type, InterfaceType interface_type);
void count_interface_change_reregistration(ServiceType service_type, InterfaceType interface_type);
void count_invalid_announce(InterfaceType interface_type);
void count_self_discovery(InterfaceType interface_type);
void count_service_without_addresses(InterfaceType interface_type);
void count_link_local_only_peer(InterfaceType interface_type);

// What the owner of one interface type's gauges has added to them.
struct StateSlot {
  std::uint64_t loop_generation = 0;
  std::array<std::uint64_t, kCurrentStateMetrics> values{};
};

// One per database instance, in its service registry; the last reference gives back every
// contribution of the instance.
class MdnsMetricGenerations {
 public:
  static constexpr std::string_view kServiceName = "zelto_discovery_mdns::MdnsMetricGenerations";

  MdnsMetricGenerations();
  MdnsMetricGenerations(MdnsMetricGenerations&&) noexcept = default;
  MdnsMetricGenerations& operator=(MdnsMetricGenerations&&) = delete;
  ~MdnsMetricGenerations();

  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  friend class MdnsLoopMetrics;
  struct State {
    std::mutex mutex;
    std::array<StateSlot, 2> slots;  // LAN, AWDL
  };
  std::unique_ptr<State> state_;
};

// One per run of a discovery loop, used only on the loop's task. Every operation of an object
// that a newer loop of its interface type has superseded is ignored.
class MdnsLoopMetrics {
 public:
  // Takes the slot over: the previous owner's contributions are removed and the five gauges are
  // made known to the registry.
  MdnsLoopMetrics(service_registry::ServiceRegistry& services, bool is_awdl);
  MdnsLoopMetrics(const MdnsLoopMetrics&) = delete;
  MdnsLoopMetrics& operator=(const MdnsLoopMetrics&) = delete;
  // Gives back what it contributed, while it still owns the slot.
  ~MdnsLoopMetrics();

  void set_browse_enabled(bool enabled);
  void set_registration_enabled(bool enabled);
  void set_active_browse_sessions(std::uint64_t count);
  // Stored even by a superseded object; then published.
  void update_registration_state(bool tcp_registered, bool udp_registered);
  // The registration count, and the number of distinct interfaces of the registered services.
  void publish_registration_state();
  // The interfaces the TCP or UDP registration advertises on; publish after changing them.
  std::set<std::uint32_t>& advertised_interfaces(ServiceType service_type) {
    return advertised_interfaces_[static_cast<std::size_t>(service_type)];
  }
  InterfaceType interface_type() const noexcept { return interface_type_; }

 private:
  void set_value(CurrentStateMetric metric, std::uint64_t value);
  StateSlot& slot();

  std::array<std::set<std::uint32_t>, 2> advertised_interfaces_;
  std::uint64_t loop_generation_ = 0;
  std::shared_ptr<MdnsMetricGenerations> generations_;
  bool tcp_registered_ = false;
  bool udp_registered_ = false;
  InterfaceType interface_type_;
};

}  // namespace zelto::discovery_mdns::mdns_metrics
