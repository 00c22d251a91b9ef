#include "mesh_topology/manager/phy_builder.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/test_util.h"
#include "test_support/temp_dir.h"
#include "transports/connect/test_support.h"
#include "transports/model/test_io.h"

namespace zelto::mesh_topology::manager {
namespace {

using namespace std::chrono_literals;

class NoProtocol final : public multiplexer::VirtAcceptor {
 public:
  runtime::Task<std::unique_ptr<multiplexer::VirtProtocol>> accept(std::string, multiplexer::ProtocolVersion,
                                                                   multiplexer::RawProtocolFlags) override {
    co_return nullptr;
  }
};

// Counts its own destruction: the transport's data must outlive the connection's task.
struct Extra final : transports::PeerConnectionExtra {
  explicit Extra(std::shared_ptr<int> gone) : gone(std::move(gone)) {}
  ~Extra() override { ++*gone; }
  std::shared_ptr<int> gone;
};

struct Fixture {
  runtime::Runtime rt = runtime::testing::make_runtime(2);
  test_support::TempDir dir{"phy-builder"};
  transports::testing::Instance instance =
      transports::testing::open_instance(rt, transports::testing::unit_test_identity("app"), dir.path(), "alpha");

  std::shared_ptr<multiplexer::VirtualConnRepo> repo() {
    multiplexer::VirtRepoOptions o{rt.handle(), *instance.registry.get<transports::ProtocolVersionChooser>(),
                                   std::make_unique<NoProtocol>(), nullptr, nullptr, std::make_shared<int>(0)};
    return std::make_shared<multiplexer::VirtualConnRepo>(std::move(o));
  }
  transports::SecuredConnection secured() {
    transports::SecuredConnection s{transports::TransportIO(std::make_unique<transports::testing::MemoryIO>()), {}, {}};
    s.context.remote_peer_key = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 7));
    return s;
  }
  PhyConnData data(std::shared_ptr<int> gone) {
    return PhyConnData{transports::ConnectionId{3}, transports::ConnectionRole::Client,
                       transports::TransportSettings{1s, false, false, 3}, {}, {}, std::make_unique<Extra>(gone)};
  }
};

TEST(PhyConnBuilder, BuildsNothingWithoutARepository) {
  Fixture f;
  auto build = make_phy_conn_builder(PhyBuilderDeps{f.instance.registry, nullptr});
  EXPECT_FALSE(build(f.secured(), f.data(std::make_shared<int>(0))).has_value());
}

TEST(PhyConnBuilder, AttestsOnlyALinkWithATransportKey) {
  transports::LegacySecurityContext context;
  EXPECT_EQ(attestation_type_of(context), multiplexer::physical::kNoAttestation);
  context.transport_public_key = std::vector<std::uint8_t>{1, 2, 3};
  EXPECT_EQ(attestation_type_of(context), 3);
}

TEST(PhyConnBuilder, RunsTheConnectionAndReportsItsEnd) {
  Fixture f;
  auto repo = f.repo();
  auto build = make_phy_conn_builder(PhyBuilderDeps{f.instance.registry, repo});
  auto gone = std::make_shared<int>(0);
  auto data = f.data(gone);
  auto reason = data.disconnect_reason;
  reason.set(1);  // the transport saw the peer drop the link
  auto running = build(f.secured(), std::move(data));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(*gone, 0);
  // The stream ends at once, so set-up fails and the task reports.
  auto out = f.rt.handle().block_on(std::move(running->ended));
  EXPECT_EQ(out.reason, DisconnectReason::PeerTerminated);
  EXPECT_EQ(*gone, 1);
  (void)f.rt.handle().block_on(repo->shutdown());
}

}  // namespace
}  // namespace zelto::mesh_topology::manager
