/*
 * Turns discovery events and loop state into labelled metrics. Events take one of two paths:
 * handoffs, withdrawals and address counts index tables of ready-made handles, while failures and
 * anomalies build their labels on the spot. Loop state goes through set_value, which compares the
 * new value with the one stored in the shared StateSlot and moves the gauge by the difference,
 * under the State mutex. A loop must construct its MdnsLoopMetrics first, since that claims the
 * slot and its generation number; destruction takes the contributions back.
 */
#include "discovery_mdns/metrics.h"

#include <string>
#include <vector>

#include "metrics/histogram.h"

namespace zelto::discovery_mdns::mdns_metrics {

// Carries the same metric name and HISTOGRAM_CONFIG as ADDRESSES_PER_SERVICE_HIST in the header,
// so a change to either belongs in both places.
ZELTO_HISTOGRAM_META(kAddressesPerServiceMeta, HISTOGRAM_CONFIG, "zelto.discovery.mdns.addresses_per_service_count");

namespace {

using zelto::metrics::Label;

constexpr std::array<InterfaceType, 2> kInterfaceTypes = {InterfaceType::Lan, InterfaceType::Awdl};
constexpr std::array<ServiceType, 2> kServiceTypes = {ServiceType::Tcp, ServiceType::Udp};

// The plain declarations of the five current-state gauges, in slot order.
constexpr std::array<const MetricInfo*, kCurrentStateMetrics> kStateInfos = {
    &BROWSE_ENABLED_INFO, &REGISTRATION_ENABLED_INFO, &ACTIVE_BROWSE_SESSIONS_INFO, &ACTIVE_REGISTRATIONS_INFO,
    &ADVERTISED_INTERFACES_INFO};

Label interface_label(InterfaceType t) { return Label("interface_type", std::string(label(t))); }

template <class Handle>
using PerInterface = std::array<Handle, kInterfaceTypes.size()>;

// Per interface type, then per service type: the two service counters.
using ServiceCounters = PerInterface<std::array<MetricsCounter, kServiceTypes.size()>>;

// Rows follow InterfaceType and columns ServiceType, because the record functions index the table
// with the raw enum values: an AWDL UDP event lands in [1][1]. Reordering the initialisers would
// silently count under the wrong labels. The interface label comes first here, whereas the failure
// counters put it last.
ServiceCounters service_counters(const MetricInfo& info) {
  const MetricsCounter declared(info);
  auto make = [&](InterfaceType i, ServiceType s) {
    return declared.with_labels({interface_label(i), Label("service_type", std::string(label(s)))});
  };
  return {{{make(InterfaceType::Lan, ServiceType::Tcp), make(InterfaceType::Lan, ServiceType::Udp)},
           {make(InterfaceType::Awdl, ServiceType::Tcp), make(InterfaceType::Awdl, ServiceType::Udp)}}};
}

const ServiceCounters& handed_off() {
  static const ServiceCounters table = service_counters(SERVICES_HANDED_OFF_INFO);
  return table;
}

const ServiceCounters& disappeared() {
  static const ServiceCounters table = service_counters(SERVICES_DISAPPEARED_INFO);
  return table;
}

const PerInterface<MetricsHistogram>& addresses_per_service() {
  static const PerInterface<MetricsHistogram> table = {
      ADDRESSES_PER_SERVICE_HIST.with_labels({interface_label(InterfaceType::Lan)}),
      ADDRESSES_PER_SERVICE_HIST.with_labels({interface_label(InterfaceType::Awdl)})};
  return table;
}

using StateGauges = PerInterface<std::array<MetricsGauge, kCurrentStateMetrics>>;

// Indexed by interface type, then by CurrentStateMetric. The make(0) to make(4) list, kStateInfos,
// the enum and kCurrentStateMetrics have to grow together; raising only the constant would leave a
// null entry at the end of kStateInfos.
const StateGauges& state_gauges() {
  static const StateGauges table = [] {
    auto row = [](InterfaceType t) {
      auto make = [t](std::size_t m) { return MetricsGauge(*kStateInfos[m]).with_labels({interface_label(t)}); };
      return std::array<MetricsGauge, kCurrentStateMetrics>{make(0), make(1), make(2), make(3), make(4)};
    };
    return StateGauges{row(InterfaceType::Lan), row(InterfaceType::Awdl)};
  }();
  return table;
}

// Builds the labelled handle anew on each call, so nothing is cached between events.
void count_with(const MetricsCounter& declared, std::vector<Label> labels) {
  declared.with_labels(std::move(labels)).increment(1);
}

// Relies on Lan being 0 and Awdl being 1, which also fixes the order of the two slots in State.
constexpr std::size_t index_of(InterfaceType t) noexcept { return static_cast<std::size_t>(t); }

// Gives back every contribution recorded in `slot`.
void clear_slot(InterfaceType t, StateSlot& slot) {
  // Zeroes the values but leaves loop_generation alone, so a superseded loop still fails its
  // ownership check afterwards. Metrics already at zero cost no gauge call, as
  // adjust_current_state returns early. Callers hold the State mutex, except the destructor of
  // MdnsMetricGenerations.
  for (std::size_t m = 0; m < kCurrentStateMetrics; ++m) {
    const std::uint64_t old = slot.values[m];
    slot.values[m] = 0;
    adjust_current_state(t, static_cast<CurrentStateMetric>(m), old, 0);
  }
}

}  // namespace

// In these four overloads a value other than the one tested falls through to the second string.
// The views point at string literals, so they stay valid for the life of the process.
std::string_view label(InterfaceType t) noexcept { return t == InterfaceType::Awdl ? "awdl" : "lan"; }
std::string_view label(ServiceType t) noexcept { return t == ServiceType::Udp ? "udp" : "tcp"; }
std::string_view label(StreamType t) noexcept { return t == StreamType::Register ? "register" : "browse"; }
std::string_view label(PlatformKind t) noexcept { return t == PlatformKind::Internal ? "internal" : "bonjour"; }

const MetricsGauge& current_state_gauge(InterfaceType interface_type, CurrentStateMetric metric) {
  return state_gauges()[index_of(interface_type)][static_cast<std::size_t>(metric)];
}

void adjust_current_state(InterfaceType interface_type, CurrentStateMetric metric, std::uint64_t old_value,
                          std::uint64_t new_value) {
  if (old_value == new_value) return;
  const MetricsGauge& gauge = current_state_gauge(interface_type, metric);
  // The values are unsigned, so the smaller is always subtracted from the larger: 2 to 5
  // increments by 3, and 5 to 2 decrements by 3, where a plain new minus old would wrap to a huge
  // number.
  if (new_value > old_value) {
    gauge.increment(static_cast<double>(new_value - old_value));
  } else {
    gauge.decrement(static_cast<double>(old_value - new_value));
  }
}

void record_service_handoff(InterfaceType interface_type, ServiceType service_type) {
  handed_off()[index_of(interface_type)][static_cast<std::size_t>(service_type)].increment(1);
}

void record_service_withdrawal(InterfaceType interface_type, ServiceType service_type) {
  disappeared()[index_of(interface_type)][static_cast<std::size_t>(service_type)].increment(1);
}

void record_addresses_per_service(InterfaceType interface_type, std::uint64_t count) {
  addresses_per_service()[index_of(interface_type)].record(static_cast<double>(count));
}

void count_browse_failure(PlatformKind platform, ServiceType service_type, InterfaceType interface_type) {
  count_with(BROWSE_FAILURES_COUNTER, {Label("platform", std::string(label(platform))),
                                       Label("service_type", std::string(label(service_type))),
                                       interface_label(interface_type)});
}

void count_registration_failure(PlatformKind platform, ServiceType service_type, InterfaceType interface_type) {
  count_with(REGISTRATION_FAILURES_COUNTER, {Label("platform", std::string(label(platform))),
                                             Label("service_type", std::string(label(service_type))),
                                             interface_label(interface_type)});
}

void count_unexpected_stream_closure(StreamType stream_type, ServiceType service_type, InterfaceType interface_type) {
  count_with(UNEXPECTED_STREAM_CLOSURES_COUNTER, {Label("stream_type", std::string(label(stream_type))),
                                                  Label("service_type", std::string(label(service_type))),
                                                  interface_label(interface_type)});
}

void count_interface_change_reregistration(ServiceType service_type, InterfaceType interface_type) {
  count_with(INTERFACE_CHANGE_REREGISTRATIONS_COUNTER,
             {Label("service_type", std::string(label(service_type))), interface_label(interface_type)});
}

void count_invalid_announce(InterfaceType t) { count_with(INVALID_ANNOUNCES_COUNTER, {interface_label(t)}); }
void count_self_discovery(InterfaceType t) { count_with(SELF_DISCOVERY_DETECTED_COUNTER, {interface_label(t)}); }
void count_service_without_addresses(InterfaceType t) {
  count_with(SERVICES_WITHOUT_ADDRESSES_COUNTER, {interface_label(t)});
}
void count_link_local_only_peer(InterfaceType t) { count_with(LINK_LOCAL_ONLY_PEERS_COUNTER, {interface_label(t)}); }

MdnsMetricGenerations::MdnsMetricGenerations() : state_(std::make_unique<State>()) {}

MdnsMetricGenerations::~MdnsMetricGenerations() {
  // The defaulted move leaves the source with a null state_, so a moved-from object gives nothing
  // back and the contributions are returned once, by the final holder.
  if (!state_) return;
  // Nothing else can reach the slots any more: no lock.
  for (InterfaceType t : kInterfaceTypes) clear_slot(t, state_->slots[index_of(t)]);
}

MdnsLoopMetrics::MdnsLoopMetrics(service_registry::ServiceRegistry& services, bool is_awdl)
    : generations_(services.get_or_register_with<MdnsMetricGenerations>([] { return MdnsMetricGenerations(); })),
      interface_type_(is_awdl ? InterfaceType::Awdl : InterfaceType::Lan) {
  // Held for the whole takeover, so an older loop's update lands either before the clear, and is
  // removed by it, or after it, and is ignored. The mutex is not recursive, which is why the body
  // works on the slot directly and does not call set_value.
  std::lock_guard lock(generations_->state_->mutex);
  StateSlot& s = slot();
  // The first loop of a type gets 1, since slots start at 0. If a second starts while the first is
  // unwinding, the slot moves to 2 and the first, still holding 1, no longer matches.
  ++s.loop_generation;
  clear_slot(interface_type_, s);
  for (std::size_t m = 0; m < kCurrentStateMetrics; ++m) {
    // Adding zero leaves the value unchanged, including what other instances in the process have
    // contributed.
    current_state_gauge(interface_type_, static_cast<CurrentStateMetric>(m)).increment(0.0);
  }
  loop_generation_ = s.loop_generation;
}

MdnsLoopMetrics::~MdnsLoopMetrics() {
  std::lock_guard lock(generations_->state_->mutex);
  StateSlot& s = slot();
  // Without this check, an old loop ending late would wipe the values of its successor. The lock
  // is released before the generations_ member is destroyed, so the mutex still exists at unlock
  // even if this was the last reference.
  if (s.loop_generation == loop_generation_) clear_slot(interface_type_, s);
}

StateSlot& MdnsLoopMetrics::slot() { return generations_->state_->slots[index_of(interface_type_)]; }

void MdnsLoopMetrics::set_value(CurrentStateMetric metric, std::uint64_t value) {
  std::lock_guard lock(generations_->state_->mutex);
  StateSlot& s = slot();
  auto& stored = s.values[static_cast<std::size_t>(metric)];
  // Ownership and the stored value are tested under the same lock that covers the gauge change, so
  // slot and gauge move together. Repeating a value is harmless: only a difference reaches the
  // gauge.
  if (s.loop_generation != loop_generation_ || stored == value) return;
  const std::uint64_t old = stored;
  stored = value;
  adjust_current_state(interface_type_, metric, old, value);
}

void MdnsLoopMetrics::set_browse_enabled(bool enabled) { set_value(CurrentStateMetric::BrowseEnabled, enabled ? 1 : 0); }

void MdnsLoopMetrics::set_registration_enabled(bool enabled) {
  set_value(CurrentStateMetric::RegistrationEnabled, enabled ? 1 : 0);
}

void MdnsLoopMetrics::set_active_browse_sessions(std::uint64_t count) {
  set_value(CurrentStateMetric::ActiveBrowseSessions, count);
}

// Both flags are replaced together, so pass the current state of each service, not just the one
// that changed.
void MdnsLoopMetrics::update_registration_state(bool tcp_registered, bool udp_registered) {
  tcp_registered_ = tcp_registered;
  udp_registered_ = udp_registered;
  publish_registration_state();
}

// Takes the lock once per set_value call, so it must not be called with the mutex held. With both
// services registered, TCP on interfaces {1, 2} and UDP on {2, 3}, it stores 2 registrations and 3
// interfaces, as the shared one counts once.
void MdnsLoopMetrics::publish_registration_state() {
  set_value(CurrentStateMetric::ActiveRegistrations,
            std::uint64_t{tcp_registered_ ? 1u : 0u} + std::uint64_t{udp_registered_ ? 1u : 0u});
  // The union is built outside the lock; ownership is checked again when the count is stored.
  std::set<std::uint32_t> advertised;
  // Copied, because the UDP interfaces are merged into it and the TCP set must stay as it was. The
  // set of an unregistered service is kept but not counted, so with neither registered the result
  // is 0.
  if (tcp_registered_) advertised = advertised_interfaces(ServiceType::Tcp);
  if (udp_registered_) {
    const auto& udp = advertised_interfaces(ServiceType::Udp);
    advertised.insert(udp.begin(), udp.end());
  }
  set_value(CurrentStateMetric::AdvertisedInterfaces, advertised.size());
}

}  // namespace zelto::discovery_mdns::mdns_metrics
