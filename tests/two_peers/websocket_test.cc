// Two instances over WebSocket on loopback: A serves sync WebSockets on its HTTP listener, B
// connects to A's URL, and documents written on either side reach the other.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/identity_source.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace websocket_test {

using namespace std::chrono_literals;

TEST(WebSocketSync, TwoInstancesReplicateOverAWebSocket) {
  Instances two(Finding::WebSocket);
  auto from_a = two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'a', 'v': 1})");
  ASSERT_TRUE(from_a.has_value()) << from_a.error();
  auto from_b = two.execute(true, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'b', 'v': 2})");
  ASSERT_TRUE(from_b.has_value()) << from_b.error();
  EXPECT_TRUE(two.wait_until([&] { return two.document_count(false) == 2 && two.document_count(true) == 2; }, 60s))
      << two.transports_diagnostics(false) << "\n" << two.transports_diagnostics(true);
}

// The online road from login to sync: B logs in to A's local authentication server over A's
// HTTP listener, and the web token and in-band certificate it gets there carry it through A's
// check when it connects to A's sync WebSocket.
TEST(WebSocketSync, AnOnlineIdentityLogsInToItsPeerThenReplicatesWithIt) {
  Instances two(Finding::OnlineWebSocket);
  auto from_a = two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'a', 'v': 1})");
  ASSERT_TRUE(from_a.has_value()) << from_a.error();
  auto from_b = two.execute(true, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': 'b', 'v': 2})");
  ASSERT_TRUE(from_b.has_value()) << from_b.error();
  EXPECT_TRUE(two.wait_until([&] { return two.document_count(false) == 2 && two.document_count(true) == 2; }, 60s))
      << two.transports_diagnostics(false) << "\n" << two.transports_diagnostics(true);

  auto identity = two.core(true).registry().get<auth::identity_source::IdentitySource>();
  ASSERT_TRUE(identity);
  EXPECT_EQ((*identity)->identity_type(), auth::identity_source::IdentityType::OnlinePlayground);
  const auto web = *(*identity)->web().borrow();
  ASSERT_TRUE(web.has_value());
  EXPECT_FALSE(web->config.access_token.empty());
  EXPECT_TRUE((*identity)->in_band().borrow()->has_value());
}

}  // namespace websocket_test
}  // namespace zelto::two_peers
