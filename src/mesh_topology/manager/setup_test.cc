// Two managers finalize the two ends of one loopback connection: both are secured and handed to
// their physical-connection builders, and the accepting side takes a place of its limit.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "mesh_topology/manager/manager.h"
#include "runtime/test_util.h"
#include "test_support/temp_dir.h"
#include "transports/connect/test_support.h"
#include "transports/tls/test_tcp.h"

namespace zelto::mesh_topology::manager {
namespace {

using transports::ConnectionId;
using transports::ConnectionRole;
using transports::PeerConnection;

struct Handed {
  std::mutex mu;
  std::vector<PhyConnData> data;
  std::vector<base::PeerPubkey> remote_keys;
};

runtime::Task<DisconnectOutcome> ends_at_once() { co_return DisconnectOutcome{}; }

std::shared_ptr<const PhyConnBuilder> recording_builder(std::shared_ptr<Handed> handed) {
  return std::make_shared<const PhyConnBuilder>(
      [handed](transports::SecuredConnection secured, PhyConnData data) -> std::optional<RunningConnection> {
        std::lock_guard lk(handed->mu);
        handed->remote_keys.push_back(secured.context.remote_peer_key);
        handed->data.push_back(std::move(data));
        return RunningConnection{std::make_shared<int>(0), ends_at_once()};
      });
}

TEST(ConnectionSetup, BothEndsOfALoopbackConnectionAreSecuredAndHandedToTheirBuilders) {
  auto rt = runtime::testing::make_runtime();
  test_support::TempDir da, db;
  auto a = transports::testing::open_instance(rt, transports::testing::unit_test_identity("mesh.example"), da.path(), "a");
  auto b = transports::testing::open_instance(rt, transports::testing::unit_test_identity("mesh.example"), db.path(), "b");
  auto handed_a = std::make_shared<Handed>();
  auto handed_b = std::make_shared<Handed>();
  {
    TransportConnectionManager ma(transports::TransportId{1}, LegacyTransport::Tcp, a.announce, a.registry, {});
    TransportConnectionManager mb(transports::TransportId{2}, LegacyTransport::Tcp, b.announce, b.registry, {});
    ma.set_phy_conn_builder(recording_builder(handed_a));
    mb.set_phy_conn_builder(recording_builder(handed_b));
    transports::TransportSettings settings;
    settings.keepalive_interval = std::chrono::seconds(5);
    settings.origin = 3;
    auto [c, s] = rt.handle().block_on(transports::tls::testing::tcp_pair());
    mb.on_connection_ready(PeerConnection::raw_stream(ConnectionId{21}, ConnectionRole::Server, std::move(s), settings));
    ma.on_connection_ready(PeerConnection::raw_stream(ConnectionId{12}, ConnectionRole::Client, std::move(c), settings));
    auto fa = rt.handle().block_on(ma.finalizing_tasks()->join_next());
    auto fb = rt.handle().block_on(mb.finalizing_tasks()->join_next());
    ASSERT_TRUE(fa && fa->has_value() && fb && fb->has_value());
    ASSERT_TRUE((*fa)->result.has_value()) << (*fa)->result.error().message();
    ASSERT_TRUE((*fb)->result.has_value()) << (*fb)->result.error().message();
    EXPECT_EQ((*fa)->id, ConnectionId{12});
    EXPECT_EQ((*fb)->id, ConnectionId{21});
    // Only the accepting side is admitted against the transport's limit.
    EXPECT_FALSE((*fa)->result->token.has_value());
    EXPECT_TRUE((*fb)->result->token.has_value());
    ASSERT_TRUE((*fa)->result->context.remote_announce.has_value());
    EXPECT_EQ((*fa)->result->context.remote_announce->device_name, "b");
    ASSERT_EQ(handed_a->data.size(), 1u);
    ASSERT_EQ(handed_b->data.size(), 1u);
    EXPECT_EQ(handed_a->data[0].id, ConnectionId{12});
    EXPECT_EQ(handed_a->data[0].role, ConnectionRole::Client);
    EXPECT_EQ(handed_b->data[0].role, ConnectionRole::Server);
    EXPECT_EQ(handed_b->data[0].settings, settings);
    // Each side's builder learned the other's key.
    EXPECT_EQ(handed_b->remote_keys[0], (*fb)->result->context.remote_peer_key);
    EXPECT_EQ(handed_a->remote_keys[0], (*fa)->result->context.remote_peer_key);
    EXPECT_NE(handed_a->remote_keys[0], handed_b->remote_keys[0]);
  }
}

}  // namespace
}  // namespace zelto::mesh_topology::manager
