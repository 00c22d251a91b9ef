/*
 * Drives the per-loop mDNS gauges and the event counters and reads the results back from an
 * installed metrics registry. The fixture builds a fresh metrics registry and a fresh service
 * registry for each test. A loop object takes the service registry and a flag that picks its
 * label, true for awdl and false for lan; its setters, its replacement by a newer loop and its end
 * all show up in the gauges. The last two tests call free counting functions, which need no loop
 * object.
 */
#include "discovery_mdns/metrics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "metrics/test_registry.h"
#include "metrics/test_support.h"

namespace zelto::discovery_mdns::mdns_metrics {
namespace {

using zelto::metrics::testing::InstalledRegistry;
using zelto::metrics::testing::MetricsCapture;

constexpr std::string_view kBrowseEnabled = "zelto.discovery.mdns.browse_enabled";
constexpr std::string_view kRegistrationEnabled = "zelto.discovery.mdns.registration_enabled";
constexpr std::string_view kBrowseSessions = "zelto.discovery.mdns.active_browse_sessions";
constexpr std::string_view kRegistrations = "zelto.discovery.mdns.active_registrations";
constexpr std::string_view kAdvertised = "zelto.discovery.mdns.advertised_interfaces_count";
// The gauges a loop makes known as soon as it exists; tests walk this list so that a new, replaced
// or ended loop is checked on all of them.
constexpr std::string_view kStateGauges[] = {kBrowseEnabled, kRegistrationEnabled, kBrowseSessions, kRegistrations,
                                             kAdvertised};

const InstalledRegistry::Labels kLan = {{"interface_type", "lan"}};
const InstalledRegistry::Labels kAwdl = {{"interface_type", "awdl"}};

class LoopMetricsTest : public ::testing::Test {
 protected:
  // A gauge that is not known reads as -1, so a comparison with 0 fails for a missing gauge
  // instead of passing by accident.
  double lan(std::string_view name) const { return registry.gauge(name, kLan).value_or(-1); }
  double awdl(std::string_view name) const { return registry.gauge(name, kAwdl).value_or(-1); }

  // Declared before the service registry, so it is built first and destroyed last; loops local to
  // a test are gone before either of them.
  InstalledRegistry registry;
  service_registry::ServiceRegistry services;
};

TEST_F(LoopMetricsTest, ANewLoopMakesItsFiveGaugesKnownAtZero) {
  for (auto name : kStateGauges) EXPECT_FALSE(registry.gauge(name, kAwdl).has_value()) << name;
  MdnsLoopMetrics loop(services, true);
  for (auto name : kStateGauges) {
    EXPECT_EQ(awdl(name), 0) << name;
    // An awdl loop must not bring the lan label into being: the gauge stays absent there, which is
    // different from being 0.
    EXPECT_FALSE(registry.gauge(name, kLan).has_value()) << name;
  }
}

TEST_F(LoopMetricsTest, SettersMoveTheGaugeOnlyOnAChange) {
  MdnsLoopMetrics loop(services, false);
  // Made after the loop, so the counts below are about the setter calls and not about the zeros a
  // new loop publishes.
  MetricsCapture capture;
  loop.set_browse_enabled(true);
  loop.set_browse_enabled(true);
  loop.set_active_browse_sessions(2);
  loop.set_active_browse_sessions(2);
  loop.set_active_browse_sessions(1);
  // Registration is already off in a new loop, so this call is no change and must leave no trace
  // in the capture.
  loop.set_registration_enabled(false);
  // The brace directly after the name ties the match to labelled entries of this gauge, not to a
  // longer name that begins the same way.
  EXPECT_EQ(capture.matching(std::string(kBrowseEnabled) + "{").size(), 1u);
  // The three calls 2, 2, 1 hold two changes, 0 to 2 and 2 to 1.
  EXPECT_EQ(capture.matching(std::string(kBrowseSessions) + "{").size(), 2u);
  EXPECT_TRUE(capture.matching(std::string(kRegistrationEnabled) + "{").empty());
  EXPECT_EQ(lan(kBrowseEnabled), 1);
  EXPECT_EQ(lan(kBrowseSessions), 1);
  // The plain name carries the total over the label values.
  EXPECT_EQ(registry.gauge(kBrowseSessions), 1);
}

TEST_F(LoopMetricsTest, RegistrationsAndTheInterfacesTheyAdvertise) {
  MdnsLoopMetrics loop(services, false);
  // Interface 5 is in both sets: with both services registered the union {3, 5, 7} gives 3 and not
  // 4, with one of them 2.
  loop.advertised_interfaces(ServiceType::Tcp) = {3, 5};
  loop.advertised_interfaces(ServiceType::Udp) = {5, 7};
  struct Step {
    bool tcp, udp;
    double registrations, interfaces;
  };
  // An interface that both services advertise counts once; sets of services not registered
  // count nothing.
  for (const Step s : {Step{true, true, 2, 3}, Step{true, false, 1, 2}, Step{false, true, 1, 2},
                       Step{false, false, 0, 0}, Step{true, true, 2, 3}}) {
    // The interface sets are filled once, before the steps. The last step comes after one with
    // nothing registered and must reach 3 again, so unregistering may hide a set but not clear it.
    loop.update_registration_state(s.tcp, s.udp);
    EXPECT_EQ(lan(kRegistrations), s.registrations) << s.tcp << s.udp;
    EXPECT_EQ(lan(kAdvertised), s.interfaces) << s.tcp << s.udp;
  }
  loop.advertised_interfaces(ServiceType::Udp) = {9};
  // Takes no flags: both services still count as registered from the last step, and {3, 5} with
  // {9} makes three interfaces.
  loop.publish_registration_state();
  EXPECT_EQ(lan(kAdvertised), 3);
}

TEST_F(LoopMetricsTest, ANewerLoopOfTheSameTypeSupersedesTheOlder) {
  // Held in an optional so that the test can end each loop at a chosen point with reset().
  auto first = std::make_optional<MdnsLoopMetrics>(services, false);
  first->set_browse_enabled(true);
  first->set_active_browse_sessions(2);
  first->update_registration_state(true, false);
  EXPECT_EQ(lan(kBrowseSessions), 2);

  auto second = std::make_optional<MdnsLoopMetrics>(services, false);
  // Building the second loop alone puts the lan slot back to 0, though the first one is still
  // alive and had left browse at 1, sessions at 2 and registrations at 1.
  for (auto name : kStateGauges) EXPECT_EQ(lan(name), 0) << name;
  second->set_active_browse_sessions(1);
  // The superseded loop's late updates and its end change nothing.
  first->set_browse_enabled(false);
  first->set_active_browse_sessions(0);
  // Would show 2 registrations if the superseded loop still reached the slot; the check below
  // expects 0.
  first->update_registration_state(true, true);
  first.reset();
  EXPECT_EQ(lan(kBrowseSessions), 1);
  EXPECT_EQ(lan(kRegistrations), 0);

  // The loop that holds the slot does reset it when it ends: sessions go from 1 to 0. The gauges
  // stay known, since an absent one would read as -1.
  second.reset();
  for (auto name : kStateGauges) EXPECT_EQ(lan(name), 0) << name;
}

TEST_F(LoopMetricsTest, LanAndAwdlLoopsKeepSeparateSlots) {
  MdnsLoopMetrics lan_loop(services, false);
  // Same service registry but the other label, so this loop does not supersede the lan one as a
  // second lan loop would.
  auto awdl_loop = std::make_optional<MdnsLoopMetrics>(services, true);
  lan_loop.set_browse_enabled(true);
  awdl_loop->set_browse_enabled(true);
  awdl_loop->set_active_browse_sessions(2);
  EXPECT_EQ(lan(kBrowseEnabled), 1);
  EXPECT_EQ(awdl(kBrowseEnabled), 1);
  // Without labels the registry gives the sum over both label values, 1 + 1.
  EXPECT_EQ(registry.gauge(kBrowseEnabled), 2);
  awdl_loop.reset();
  EXPECT_EQ(lan(kBrowseEnabled), 1);
  EXPECT_EQ(awdl(kBrowseEnabled), 0);
  EXPECT_EQ(awdl(kBrowseSessions), 0);
}

TEST_F(LoopMetricsTest, InstancesOfOneProcessAddUp) {
  MdnsLoopMetrics mine(services, false);
  mine.set_browse_enabled(true);
  {
    // Superseding works per service registry. Two lan loops on different registries both stay in
    // force, and their values add up under the one lan label: 1 + 1 = 2.
    service_registry::ServiceRegistry other_services;
    MdnsLoopMetrics other(other_services, false);
    other.set_browse_enabled(true);
    EXPECT_EQ(lan(kBrowseEnabled), 2);
  }
  // Leaving the block destroyed the inner loop, then its registry; only its share is taken off, so
  // the sum falls to 1 and not to 0.
  EXPECT_EQ(lan(kBrowseEnabled), 1);
}

TEST_F(LoopMetricsTest, EventKeysCarryTheirLabelsInOrderAndFoldIntoThePlainName) {
  count_browse_failure(PlatformKind::Bonjour, ServiceType::Tcp, InterfaceType::Lan);
  count_unexpected_stream_closure(StreamType::Register, ServiceType::Udp, InterfaceType::Awdl);
  count_interface_change_reregistration(ServiceType::Udp, InterfaceType::Lan);
  count_self_discovery(InterfaceType::Awdl);
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.browse_failures",
                             {{"platform", "bonjour"}, {"service_type", "tcp"}, {"interface_type", "lan"}}),
            1u);
  // The label order is part of the key: the same three labels in reverse name a counter that was
  // never made. A lookup has to use the order the counting function uses.
  EXPECT_FALSE(registry
                   .counter("zelto.discovery.mdns.browse_failures",
                            {{"interface_type", "lan"}, {"service_type", "tcp"}, {"platform", "bonjour"}})
                   .has_value());
  // The labelled count also goes into the plain name, so a total can be read without knowing the
  // labels.
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.browse_failures"), 1u);
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.unexpected_stream_closures",
                             {{"stream_type", "register"}, {"service_type", "udp"}, {"interface_type", "awdl"}}),
            1u);
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.interface_change_reregistrations",
                             {{"service_type", "udp"}, {"interface_type", "lan"}}),
            1u);
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.self_discovery_detected", kAwdl), 1u);
}

TEST_F(LoopMetricsTest, HandOffsWithdrawalsAndTheAddressHistogram) {
  record_service_handoff(InterfaceType::Lan, ServiceType::Tcp);
  // The 3 is the recorded value, the number of addresses. The checks at the end look at how many
  // samples were taken, one for this call, and not at the values.
  record_addresses_per_service(InterfaceType::Lan, 3);
  record_service_handoff(InterfaceType::Awdl, ServiceType::Udp);
  record_addresses_per_service(InterfaceType::Awdl, 1);
  record_service_withdrawal(InterfaceType::Lan, ServiceType::Tcp);
  const std::string_view handed = "zelto.discovery.mdns.services_handed_off";
  EXPECT_EQ(registry.counter(handed, {{"interface_type", "lan"}, {"service_type", "tcp"}}), 1u);
  EXPECT_EQ(registry.counter(handed, {{"interface_type", "awdl"}, {"service_type", "udp"}}), 1u);
  // One hand-off on lan for tcp and one on awdl for udp fold into 2.
  EXPECT_EQ(registry.counter(handed), 2u);
  EXPECT_EQ(registry.counter("zelto.discovery.mdns.services_disappeared",
                             {{"interface_type", "lan"}, {"service_type", "tcp"}}),
            1u);
  const std::string_view hist = "zelto.discovery.mdns.addresses_per_service_count";
  EXPECT_EQ(registry.histogram_count(hist, kLan), 1u);
  EXPECT_EQ(registry.histogram_count(hist, kAwdl), 1u);
  EXPECT_EQ(registry.histogram_count(hist), 2u);
}

}  // namespace
}  // namespace zelto::discovery_mdns::mdns_metrics
