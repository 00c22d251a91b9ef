/*
 * Checks the builder from the outside: what it passes to set-up, what the ended task reports, and
 * when the transport's own data is destroyed. The registry and repository are real objects opened
 * by the fixture, while the link is an in-memory one and two tests replace the set-up with a fake.
 * No set-up here succeeds, so the paths covered are refusal, shutdown during set-up and a link
 * that ends early. Tests that create a repository shut it down at the end, after the connection's
 * task has finished.
 */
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

// Fills the acceptor slot that the repository options ask for. It can return null because no
// connection in these tests gets as far as opening a protocol.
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
  // Shared with the test, so the count can still be read after this object is gone.
  std::shared_ptr<int> gone;
};

// Members are built in declaration order and destroyed in reverse. The instance is opened from the
// runtime and the directory, so it must stay declared after both.
struct Fixture {
  runtime::Runtime rt = runtime::testing::make_runtime(2);
  test_support::TempDir dir{"phy-builder"};
  transports::testing::Instance instance =
      transports::testing::open_instance(rt, transports::testing::unit_test_identity("app"), dir.path(), "alpha");

  std::shared_ptr<multiplexer::VirtualConnRepo> repo() {
    // The options are filled by position, so a field added or moved in VirtRepoOptions shifts the
    // meaning of these values.
    multiplexer::VirtRepoOptions o{rt.handle(),
                                   *instance.registry.get<transports::ProtocolVersionChooser>(),
                                   std::make_unique<NoProtocol>(),
                                   nullptr,
                                   nullptr,
                                   std::make_shared<int>(0),
                                   nullptr,
                                   std::nullopt,
                                   std::nullopt,
                                   nullptr};
    return std::make_shared<multiplexer::VirtualConnRepo>(std::move(o));
  }
  // Sets the peer key but no transport key, so a link from here carries no attestation unless the
  // test adds one.
  transports::SecuredConnection secured() {
    transports::SecuredConnection s{transports::TransportIO(std::make_unique<transports::testing::MemoryIO>()), {}, {}};
    s.context.remote_peer_key = base::PeerPubkey::from_bytes(std::vector<std::uint8_t>(33, 7));
    return s;
  }
  // The close is given at construction: assigning over a task would leak the one it replaces.
  PhyConnData data(std::shared_ptr<int> gone,
                   runtime::Task<void> close_signal = transports::completed_close_signal()) {
    // Values are picked to be recognisable later: id 3, the Client role, a keepalive of 1s, and
    // the closing pair 5 and true, which must come back as PhyConnInfo{5, true}.
    return PhyConnData{transports::ConnectionId{3},
                       transports::ConnectionRole::Client,
                       transports::TransportSettings{1s, false, false, 3, 5, true},
                       {},
                       {},
                       std::make_unique<Extra>(gone),
                       std::move(close_signal)};
  }
};

// The registry is filled in, so the absent repository is what makes the builder return nullopt.
TEST(PhyConnBuilder, BuildsNothingWithoutARepository) {
  Fixture f;
  PhyBuilderDeps deps;
  deps.registry = f.instance.registry;
  auto build = make_phy_conn_builder(std::move(deps));
  EXPECT_FALSE(build(f.secured(), f.data(std::make_shared<int>(0))).has_value());
}

TEST(PhyConnBuilder, AttestsOnlyALinkWithATransportKey) {
  transports::LegacySecurityContext context;
  EXPECT_EQ(attestation_type_of(context), multiplexer::physical::kNoAttestation);
  context.transport_public_key = std::vector<std::uint8_t>{1, 2, 3};
  // The 3 is the TlsKeyAttestation value, not the length of the key: the one-byte key in a later
  // test also gives 3.
  EXPECT_EQ(attestation_type_of(context), 3);
}

namespace physical = multiplexer::physical;

// A set-up that fails at once. The error is taken by value, so it lives in the coroutine's frame.
runtime::Task<physical::SetupResult> refuse(physical::PhyError error) { co_return std::unexpected(std::move(error)); }
runtime::Task<void> count_close(std::shared_ptr<int> closes) {
  ++*closes;
  co_return;
}
runtime::Task<physical::SetupResult> wait_forever() {
  // Both ends of the channel stay in this frame and nothing is ever sent, so the wait lasts until
  // the task is dropped from outside.
  auto [keep, rx] = runtime::mpsc::unbounded_channel<int>();
  (void)co_await rx.recv();
  co_return std::unexpected(physical::PhyError(physical::PhyError::Kind::NoSuitableVirtualConn));
}

TEST(PhyConnBuilder, HandsSetUpTheLinkAndReportsTheEnd) {
  Fixture f;
  auto repo = f.repo();
  // Shared because the set-up factory is moved into the builder, yet the test has to read what it
  // recorded.
  auto seen = std::make_shared<std::optional<physical::SetupContext>>();
  PhyBuilderDeps deps;
  deps.registry = f.instance.registry;
  deps.repo = repo;
  deps.make_setup = [seen](physical::SetupContext ctx) -> physical::SetupFn {
    *seen = ctx;
    return [](std::shared_ptr<multiplexer::FramedIO>) {
      return refuse(physical::PhyError(physical::PhyError::Kind::ProtocolVersionMismatch));
    };
  };
  auto joined = std::make_shared<int>(0);
  deps.on_joined = [joined](transports::ConnectionId, const base::PeerPubkey&) { ++*joined; };
  auto build = make_phy_conn_builder(std::move(deps));
  auto gone = std::make_shared<int>(0);
  auto closes = std::make_shared<int>(0);
  auto data = f.data(gone, count_close(closes));
  // Copied before data is moved away. The copy shares its state with the one inside data, so the
  // value set next reaches the connection.
  auto reason = data.disconnect_reason;
  reason.set(1);  // the transport saw the peer drop the link
  auto secured = f.secured();
  secured.context.transport_public_key = std::vector<std::uint8_t>{9};
  auto running = build(std::move(secured), std::move(data));
  ASSERT_TRUE(running.has_value());
  // Already filled although the task has not been run: the factory is called while building, and
  // only the set-up it returns belongs to the task.
  ASSERT_TRUE(seen->has_value());
  const auto& ctx = **seen;
  EXPECT_EQ(ctx.id, multiplexer::PhyId{3});
  EXPECT_EQ(ctx.role, transports::ConnectionRole::Client);
  EXPECT_EQ(ctx.transport, transports::LegacyTransport::Tcp);
  EXPECT_EQ(ctx.attestation_type, 3);
  EXPECT_EQ(ctx.keepalive, time::Duration(1s));
  EXPECT_EQ(ctx.conn_info, (multiplexer::PhyConnInfo{5, true}));
  EXPECT_EQ(ctx.repo, repo);
  // The data has moved into the waiting task by now. A count of 1 here would mean that the builder
  // dropped it early.
  EXPECT_EQ(*gone, 0);
  auto out = f.rt.handle().block_on(std::move(running->ended));
  // The version mismatch makes the failure permanent, while the reason comes from the value set on
  // the shared cell: the two fields are independent.
  EXPECT_TRUE(out.is_permanent_failure);
  EXPECT_EQ(out.reason, DisconnectReason::PeerTerminated);
  EXPECT_EQ(*gone, 1);  // the transport's data went with the task, not before it
  EXPECT_EQ(*closes, 1);  // the transport's own close was awaited
  EXPECT_EQ(*joined, 0);  // a refused set-up joined no virtual connection
  (void)f.rt.handle().block_on(repo->shutdown());
}

// Set-up never finishes here, so the release of the handle is the one thing that can end the task.
// If shutdown were not noticed during set-up, the join below would hang rather than fail.
TEST(PhyConnBuilder, ReleasingTheHandleEndsTheConnectionInOrder) {
  Fixture f;
  auto repo = f.repo();
  PhyBuilderDeps deps;
  deps.registry = f.instance.registry;
  deps.repo = repo;
  deps.make_setup = [](physical::SetupContext) -> physical::SetupFn {
    return [](std::shared_ptr<multiplexer::FramedIO>) { return wait_forever(); };
  };
  auto build = make_phy_conn_builder(std::move(deps));
  auto data = f.data(std::make_shared<int>(0));
  // Another copy with shared state, kept to see the flag after data has been moved into the
  // builder.
  auto closed_locally = data.closed_locally;
  auto running = build(f.secured(), std::move(data));
  ASSERT_TRUE(running.has_value());
  // Spawned rather than run with block_on, because this thread must be free to release the handle
  // while the task waits.
  auto task = f.rt.handle().spawn("physical_connection", std::move(running->ended));
  // Drops the sole owner of the physical handle, and with it the shutdown sender.
  running->handle.reset();
  auto out = task.blocking_join();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->is_permanent_failure);
  EXPECT_EQ(out->reason, DisconnectReason::Unknown);
  EXPECT_TRUE(closed_locally.is_raised());
  (void)f.rt.handle().block_on(repo->shutdown());
}

TEST(PhyConnBuilder, TheEstablishedSetUpEndsOnALinkThatCloses) {
  Fixture f;
  auto repo = f.repo();
  PhyBuilderDeps deps;
  deps.registry = f.instance.registry;
  deps.repo = repo;
  // With make_setup left empty the builder falls back to the established set-up, and with
  // on_joined empty it uses that set-up unwrapped.
  auto build = make_phy_conn_builder(std::move(deps));
  auto running = build(f.secured(), f.data(std::make_shared<int>(0)));
  ASSERT_TRUE(running.has_value());
  // The memory link ends before any handshake: set-up fails, the task closes and reports.
  auto out = f.rt.handle().block_on(std::move(running->ended));
  // Unlike the refused version above, a link that merely ends is not a permanent failure. Nothing
  // set the disconnect reason either, so it stays Unknown.
  EXPECT_FALSE(out.is_permanent_failure);
  EXPECT_EQ(out.reason, DisconnectReason::Unknown);
  (void)f.rt.handle().block_on(repo->shutdown());
}

}  // namespace
}  // namespace zelto::mesh_topology::manager
