// Two instances on one LAN that know nothing of each other's addresses: both listen on every
// interface with multicast discovery on, each hears the other's advertisement and they replicate.
// The LAN is a veth pair inside network namespaces the test makes (discovery skips loopback), so
// nothing leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_support/netns.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace lan_test {

using namespace std::chrono_literals;

TEST(LanMulticast, TwoInstancesFindEachOtherAndReplicateWithNoAddressConfigured) {
  ZELTO_RUN_IN_NETNS();
  test_support::VethLink link("lan0", "lan1", "10.78.0.1", "10.78.0.2");
  ASSERT_EQ(link.error(), "");
  Instances two(Finding::LanMulticast);
  auto from_a = two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'a', 'v': 1})");
  ASSERT_TRUE(from_a.has_value()) << from_a.error();
  auto from_b = two.execute(true, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'b', 'v': 2})");
  ASSERT_TRUE(from_b.has_value()) << from_b.error();
  EXPECT_TRUE(two.wait_until([&] { return two.document_count(false) == 2 && two.document_count(true) == 2; }, 60s))
      << two.transports_diagnostics(false) << "\n" << two.transports_diagnostics(true);
}

}  // namespace lan_test
}  // namespace zelto::two_peers
