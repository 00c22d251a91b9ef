#include "discovery_mdns/active_peers.h"

#include <gtest/gtest.h>

#include <optional>

#include "metrics/test_registry.h"

namespace zelto::discovery_mdns {
namespace {

using transports::RemoteDiscoveryAnnounce;

constexpr std::string_view kGauge = "zelto.discovery.mdns.active_peers";

RemoteDiscoveryAnnounce announce(std::string raw, std::uint32_t network) {
  RemoteDiscoveryAnnounce a;
  a.raw = std::move(raw);
  a.network_id = transports::NetworkId{network};
  return a;
}

class ActivePeersTest : public ::testing::Test {
 protected:
  // An absent gauge reads as -1, so expecting 0 also shows that the gauge exists.
  double gauge() const { return registry.gauge(kGauge).value_or(-1); }
  // Declared before `services`, so it is destroyed after it.
  zelto::metrics::testing::InstalledRegistry registry;
  service_registry::ServiceRegistry services;
  const RemoteDiscoveryAnnounce a = announce("a", 1);
  const RemoteDiscoveryAnnounce b = announce("b", 2);
};

TEST_F(ActivePeersTest, APeerCountsOnceWhileAnyOfItsServicesIsHandedOff) {
  auto lan = std::make_optional<ActivePeerRefs>(services);
  EXPECT_EQ(gauge(), 0);  // known from the start
  lan->add_service(a);
  lan->add_service(a);
  lan->remove_service(a);
  EXPECT_EQ(lan->count(a), 1u);
  EXPECT_EQ(gauge(), 1);
  // An announce differing only in its network id is another peer.
  lan->add_service(announce("a", 7));
  EXPECT_EQ(gauge(), 2);
  lan->remove_service(announce("a", 7));
  lan->remove_service(b);  // not counted here: nothing changes
  EXPECT_EQ(gauge(), 1);

  // The same peer seen by the LAN and an AWDL loop.
  auto awdl = std::make_optional<ActivePeerRefs>(services);
  awdl->add_service(a);
  awdl->add_service(b);
  EXPECT_EQ(gauge(), 2);
  // Each loop holds one service of `a` here, so dropping the LAN loop takes its count from 2 to 1
  // and the peer stays on the gauge.
  lan.reset();
  EXPECT_EQ(gauge(), 2);
  awdl->remove_service(a);
  EXPECT_EQ(gauge(), 1);
  awdl.reset();
  EXPECT_EQ(gauge(), 0);
}

TEST_F(ActivePeersTest, RegistryRemovalIsClampedAndIgnoresStrangers) {
  ActivePeerRefs refs(services);
  refs.add_service(a);
  refs.add_service(a);
  auto shared = services.get<ActivePeerRegistry>();
  EXPECT_EQ(shared->count(a), 2u);
  shared->remove(b, 5);
  EXPECT_EQ(gauge(), 1);
  shared->remove(a, 1);
  EXPECT_EQ(shared->count(a), 1u);
  EXPECT_EQ(gauge(), 1);
  // Taking 10 from a count of 1 stops at 0 instead of wrapping the unsigned value, and the gauge
  // falls by one peer, not by ten.
  shared->remove(a, 10);
  EXPECT_EQ(shared->count(a), 0u);
  EXPECT_EQ(gauge(), 0);
}

TEST_F(ActivePeersTest, AnInstanceGoingAwayTakesItsPeersOffTheGauge) {
  {
    service_registry::ServiceRegistry other;
    ActivePeerRefs theirs(other);
    theirs.add_service(a);
    ActivePeerRefs mine(services);
    mine.add_service(a);
    EXPECT_EQ(gauge(), 2);  // the gauge is process-wide; each instance counts its own
  }
  EXPECT_EQ(gauge(), 0);
}

}  // namespace
}  // namespace zelto::discovery_mdns
